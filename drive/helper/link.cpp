/*
 * Pairs what the helper asks with answers that arrive later. ask() numbers an event, enters an
 * answers queue in a table and returns a Request that reads from it; expect_save() enters a slot
 * under a save id. The tables hold weak pointers, so the asker keeps its waiter alive, and a
 * Request removes its entry when destroyed. Requests share this state with the Link and can
 * outlive it.
 */
#include "drive/helper/link.h"

#include <utility>

namespace tundro::helper {

using nlohmann::json;

namespace {

// Puts a waiter under `key` and closes the one it replaces, outside the lock.
template <typename Table, typename Key, typename Waiter>
void register_waiter(base::Guarded<Table>& table, const Key& key, std::shared_ptr<Waiter> waiter) {
    std::shared_ptr<Waiter> replaced;
    {
        auto t = table.lock();
        auto& entry = (*t)[key];
        replaced = entry.lock();
        entry = std::move(waiter);
    }
    if (replaced) replaced->close();
}

}  // namespace

// What requests share with the link: the writer, the counter and both waiting tables.
struct Request::Shared {
    EventWriter writer;
    std::shared_ptr<Clock> clock;
    // Starts at 1, which leaves 0 for a moved-from Request.
    std::atomic<std::uint64_t> next{1};
    // A dropped answers queue counts as nobody waiting.
    base::Guarded<std::map<std::uint64_t, std::weak_ptr<Answers>>> waiting;
    base::Guarded<std::map<std::string, std::weak_ptr<SaveSlot>, std::less<>>> saves;

    void forget(std::uint64_t number) {
        std::shared_ptr<Answers> gone;
        {
            auto w = waiting.lock();
            const auto it = w->find(number);
            if (it == w->end()) return;
            // A strong reference is taken under the lock so that the queue can be closed after its
            // release. A second call finds no entry and does nothing.
            gone = it->second.lock();
            w->erase(it);
        }
        if (gone) gone->close();
    }
};

Request::Request(std::shared_ptr<Shared> link, std::uint64_t number,
                 std::shared_ptr<Answers> answers)
    : link_(std::move(link)), number_(number), answers_(std::move(answers)) {}

Request::Request(Request&& other) noexcept
    : link_(std::move(other.link_)),
      number_(std::exchange(other.number_, 0)),
      answers_(std::move(other.answers_)) {}

Request& Request::operator=(Request&& other) noexcept {
    if (this != &other) {
        // The request held until now is given up first; its number would otherwise stay in the
        // table with nobody to remove it.
        forget();
        link_ = std::move(other.link_);
        number_ = std::exchange(other.number_, 0);
        answers_ = std::move(other.answers_);
    }
    return *this;
}

Request::~Request() {
    forget();
}

void Request::forget() {
    if (link_) link_->forget(number_);
    link_.reset();
}

std::expected<json, WaitEnd> Request::next(std::stop_token stop, std::chrono::milliseconds limit) {
    if (!answers_) return std::unexpected(WaitEnd::closed);
    const Deadline deadline =
        link_ ? link_->clock->after(limit, stop) : real_clock()->after(limit, stop);
    if (auto answer = answers_->pop(deadline.token())) return std::move(*answer);
    // An empty pop has three causes, told apart in this order: a closed queue, a passed limit,
    // then the caller's stop. A closed queue wins even if the limit has passed too.
    if (answers_->closed()) return std::unexpected(WaitEnd::closed);
    if (deadline.passed()) return std::unexpected(WaitEnd::timed_out);
    return std::unexpected(WaitEnd::cancelled);
}

Link::Link(EventWriter writer, std::shared_ptr<Clock> clock)
    : shared_(std::make_shared<Request::Shared>()), clock_(std::move(clock)) {
    shared_->writer = std::move(writer);
    shared_->clock = clock_;
}

void Link::emit(const json& event) const {
    shared_->writer(event);
}

Request Link::ask(json event) {
    const std::uint64_t number = shared_->next.fetch_add(1);
    event["req"] = number;
    auto answers = std::make_shared<Answers>();
    register_waiter(shared_->waiting, number, answers);
    // Registered before it is written, so the answer can never come first.
    shared_->writer(event);
    return Request(shared_, number, std::move(answers));
}

bool Link::answer(std::uint64_t number, json answer) {
    auto w = shared_->waiting.lock();
    const auto it = w->find(number);
    if (it == w->end()) return false;
    // The entry stays after an answer, so one request can receive several, read by repeated next()
    // calls.
    const auto answers = it->second.lock();
    return answers && answers->push(std::move(answer));
}

void Link::forget(std::uint64_t number) {
    shared_->forget(number);
}

std::shared_ptr<SaveSlot> Link::expect_save(const std::string& id) {
    auto slot = std::make_shared<SaveSlot>();
    register_waiter(shared_->saves, id, slot);
    return slot;
}

bool Link::upload_answer(const std::string& id, json answer) {
    std::shared_ptr<SaveSlot> slot;
    {
        auto s = shared_->saves.lock();
        const auto it = s->find(id);
        if (it == s->end()) return false;
        slot = it->second.lock();
        // Removed with its first answer, so a second one for the same id returns false unless
        // expect_save() has entered a new slot.
        s->erase(it);
    }
    return slot && slot->set(std::move(answer));
}

}  // namespace tundro::helper
