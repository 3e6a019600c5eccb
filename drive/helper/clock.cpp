/*
 * Turns time limits into stop tokens, on a table of limits sorted by due time that both clocks
 * use. arm() enters a limit, fire_until() takes out those that are due and stops their tokens, and
 * destroying a Deadline takes its entry out early. ManualClock fires from advance() on the
 * caller's thread, while the real clock has a thread that sleeps until the earliest limit. The
 * table holds only weak references, so a limit lives as long as its Deadline or a firing in
 * progress.
 */
#include "drive/helper/clock.h"

#include <atomic>
#include <map>
#include <optional>
#include <thread>
#include <vector>

namespace tundro::helper {

using Nanos = std::chrono::nanoseconds;

namespace {

// A named type, since the optional stop_callback in Deadline::State has to spell out its
// callback's type.
struct RequestStop {
    std::stop_source* source;
    void operator()() const { source->request_stop(); }
};

}  // namespace

namespace detail {

// Armed limits by due time, in the clock's own nanoseconds.
struct TimerTable {
    using Map = std::multimap<Nanos, std::weak_ptr<Deadline::State>>;

    mutable std::mutex mutex;
    mutable std::condition_variable_any changed;
    Map armed;
    // Only grows, and counts limits that passed at once too, so wait_armed() cannot miss one that
    // has already come and gone.
    std::size_t ever_armed = 0;
    Nanos now{0};

    Deadline arm(std::shared_ptr<TimerTable> self, Nanos due, std::stop_token stop);

    // Fires the limits due at or before `time`; their stops run outside the lock.
    void fire_until(Nanos time);
};

}  // namespace detail

struct Deadline::State {
    std::stop_source source;
    std::atomic<bool> passed{false};
    // Declared after `source`, which its callback points to, so that it is destroyed first.
    std::optional<std::stop_callback<RequestStop>> relay;
    // Weak, so a Deadline can outlive its clock; its destructor then finds no table to clean up.
    std::weak_ptr<detail::TimerTable> timers;
    // Empty once the limit has fired or when it was never entered. Multimap iterators stay valid
    // while other entries are added and erased.
    std::optional<detail::TimerTable::Map::iterator> entry;  // under the timers' mutex
};

Deadline detail::TimerTable::arm(std::shared_ptr<TimerTable> self, Nanos due,
                                 std::stop_token stop) {
    auto state = std::make_shared<Deadline::State>();
    state->timers = self;
    {
        const std::scoped_lock lock(mutex);
        ++ever_armed;
        if (due <= now) {
            // Set before the stop is requested, so whoever the stop wakes already sees passed() as
            // true. Stopping under the lock runs no callbacks here, because nobody has the token
            // yet.
            state->passed = true;
            state->source.request_stop();
        } else {
            state->entry = armed.emplace(due, state);
        }
    }
    changed.notify_all();
    // Done after the lock is released: if `stop` is already stopped, the callback runs right
    // inside this constructor.
    state->relay.emplace(std::move(stop), RequestStop{&state->source});
    return Deadline(std::move(state));
}

void detail::TimerTable::fire_until(Nanos time) {
    std::vector<std::shared_ptr<Deadline::State>> due;
    {
        const std::scoped_lock lock(mutex);
        while (!armed.empty() && armed.begin()->first <= time) {
            if (auto state = armed.begin()->second.lock()) {
                // Cleared under the lock, so the destructor does not erase through an iterator
                // that is about to become invalid.
                state->entry.reset();
                due.push_back(std::move(state));
            }
            armed.erase(armed.begin());
        }
    }
    // The stops run other code, which may drop a Deadline and so need the mutex. The shared
    // pointers in `due` keep each state alive even if its Deadline goes meanwhile.
    for (const auto& state : due) {
        state->passed = true;
        state->source.request_stop();
    }
    changed.notify_all();
}

Deadline::Deadline(std::shared_ptr<State> state) : state_(std::move(state)) {}

Deadline::~Deadline() {
    // A moved-from Deadline has no state and nothing to disarm.
    if (!state_) return;
    // Must happen before the mutex is taken: destroying a stop_callback waits for a callback
    // running on another thread, and that one may itself be waiting for the mutex.
    state_->relay.reset();
    if (auto timers = state_->timers.lock()) {
        {
            const std::scoped_lock lock(timers->mutex);
            if (state_->entry) timers->armed.erase(*state_->entry);
            state_->entry.reset();
        }
        timers->changed.notify_all();
    }
}

std::stop_token Deadline::token() const {
    return state_->source.get_token();
}

bool Deadline::passed() const {
    return state_->passed;
}

ManualClock::ManualClock() : timers_(std::make_shared<detail::TimerTable>()) {}
ManualClock::~ManualClock() = default;

Deadline ManualClock::after(Nanos limit, std::stop_token stop) {
    Nanos due;
    {
        const std::scoped_lock lock(timers_->mutex);
        due = timers_->now + limit;
    }
    // arm() takes the same mutex, so the lock above has to end first.
    return timers_->arm(timers_, due, std::move(stop));
}

Nanos ManualClock::now() const {
    const std::scoped_lock lock(timers_->mutex);
    return timers_->now;
}

void ManualClock::advance(Nanos by) {
    Nanos now;
    {
        const std::scoped_lock lock(timers_->mutex);
        timers_->now += by;
        now = timers_->now;
    }
    // Limits due exactly now fire too: one of 30 s armed at 0 passes on advance(30 s), or on the
    // second of two advances by 15 s.
    timers_->fire_until(now);
}

std::size_t ManualClock::armed() const {
    const std::scoped_lock lock(timers_->mutex);
    return timers_->armed.size();
}

bool ManualClock::wait_armed(std::size_t count, std::chrono::milliseconds real_limit) const {
    std::unique_lock lock(timers_->mutex);
    return timers_->changed.wait_for(lock, real_limit,
                                     [&] { return timers_->ever_armed >= count; });
}

namespace {

// The steady clock: the same timer table, with a thread that fires limits as they fall due.
class RealClock : public Clock {
  public:
    RealClock()
        : timers_(std::make_shared<detail::TimerTable>()),
          thread_([timers = timers_](std::stop_token stop) { run(*timers, stop); }) {}

    Deadline after(Nanos limit, std::stop_token stop) override {
        return timers_->arm(timers_, steady() + limit, std::move(stop));
    }
    Nanos now() const override { return steady(); }

  private:
    static Nanos steady() { return std::chrono::steady_clock::now().time_since_epoch(); }

    static void run(detail::TimerTable& timers, std::stop_token stop) {
        while (!stop.stop_requested()) {
            {
                std::unique_lock lock(timers.mutex);
                // Manual time stays 0 here, so arm() never fires early: due times are steady.
                if (timers.armed.empty()) {
                    // Also returns on a stop; the table may then be empty, fire_until() does
                    // nothing and the loop ends.
                    timers.changed.wait(lock, stop, [&] { return !timers.armed.empty(); });
                } else {
                    const auto due = std::chrono::steady_clock::time_point(
                        std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                            timers.armed.begin()->first));
                    // Copied, because the wait releases the mutex and the entry may be erased
                    // meanwhile. With the first limit due at 50, arming one for 30 wakes the
                    // thread, while one for 70 lets it sleep on.
                    const Nanos first = timers.armed.begin()->first;
                    // Wakes early when an earlier limit is armed.
                    timers.changed.wait_until(lock, stop, due, [&] {
                        return timers.armed.empty() || timers.armed.begin()->first < first;
                    });
                }
            }
            // Outside the block above because fire_until() locks the mutex itself. After an early
            // wake it fires only what is really due, and the loop then waits for the new first
            // limit.
            timers.fire_until(steady());
        }
    }

    std::shared_ptr<detail::TimerTable> timers_;
    std::jthread thread_;
};

}  // namespace

std::shared_ptr<Clock> real_clock() {
    // A function-local static is initialized once even when several threads call at the same time,
    // so they share one timer thread.
    static const std::shared_ptr<Clock> clock = std::make_shared<RealClock>();
    return clock;
}

}  // namespace tundro::helper
