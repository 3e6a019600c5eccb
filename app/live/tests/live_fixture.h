// A drive with a recording helper, settings in memory, a fake clock and, when a test asks, the
// stand-in as its service.
#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "app/live/drive.h"
#include "engine/drive/channel.h"
#include "engine/drive/ops.h"

namespace tundro::live::testing {

using json = nlohmann::json;
using namespace std::chrono_literals;

// SetUp puts this into the main state, so a test begins with a workspace open.
inline constexpr const char* kWorkspace = "ws-1";

// A shell command's exit status, or -1 when it did not exit.
inline int run(const std::string& command) {
    const int status = std::system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Records every operation as its JSON line; can refuse starts or every send, and answer
// unmounts as the helper does.
class FakeHelper final : public drive::DriveHelper {
  public:
    // How an unmount is answered: not at all, with unmounted, or with the busy refusal.
    enum class Unmounts { silent, unmounted, busy };
    // Tests compare the error that reaches the caller of set_live with this sentence, word for
    // word.
    static constexpr const char* kBusy =
        "The project is in use. Close the files open on it, then eject again.";

    // Both ends of the channel are kept here: the receiver until take_events hands it out, the
    // sender for emit and for the answers to unmounts.
    FakeHelper() {
        auto [tx, rx] = drive::make_channel<drive::DriveEvent>();
        tx_.emplace(std::move(tx));
        rx_.emplace(std::move(rx));
    }
    bool installed() const override { return installed_; }
    std::expected<void, drive::DriveError> send(drive::Op op) override {
        const bool start = op.is_start();
        const std::scoped_lock lock(mu_);
        // Refusals are decided before anything is recorded, so a refused operation never shows in
        // ops() and a refused start leaves the process number alone. After fail_starts(2) the
        // first two starts fail and the third passes, while other operations go through.
        if (fail_all_ || (start && failing_starts_ > 0)) {
            if (start && failing_starts_ > 0) --failing_starts_;
            ++refused_;
            changed_.notify_all();
            return std::unexpected(drive::DriveError::Failed{});
        }
        // A start runs a new process, unless it reached one that had just ended.
        if (start && stale_starts_ > 0) {
            --stale_starts_;
        } else if (start) {
            ++process_;
        }
        // Kept as the parsed form of the line itself, so tests can check field names and that an
        // absent value is left out.
        ops_.push_back(json::parse(drive::op_line(op)));
        changed_.notify_all();
        // The answer repeats the request's number and is in the channel before send returns, so
        // the drive may handle it before the sender goes on. A silent unmount still counts as
        // sent; the caller just gets no event.
        if (const auto* off = std::get_if<drive::Op::Unmount>(&op.value); off && tx_) {
            if (unmounts == Unmounts::unmounted) {
                // Carries no reason, so the drive drops the project's status as it does after an
                // eject.
                tx_->push(drive::DriveEvent::Unmounted{off->req, off->project_id, std::nullopt,
                                                       std::nullopt});
            } else if (unmounts == Unmounts::busy) {
                tx_->push(drive::DriveEvent::Error{off->req, off->project_id, "busy", kBusy});
            }
        }
        return {};
    }
    std::optional<drive::EventReceiver> take_events() override {
        const std::scoped_lock lock(mu_);
        // Leaves an empty optional behind: the receiver can be taken once, and a second call gets
        // nothing.
        return std::exchange(rx_, std::nullopt);
    }
    void shutdown() override { ++shutdowns; }
    // Is 0 until the first accepted start. A test puts it into an Exited event to name the process
    // that ended.
    std::uint64_t process() const override { return process_; }

    // Must not be called after close_events, which leaves no sender to push to.
    void emit(drive::DriveEvent event) { tx_->push(std::move(event)); }
    // After this, unmounts are still recorded but no longer answered.
    void close_events() { tx_.reset(); }

    std::vector<json> ops() const {
        const std::scoped_lock lock(mu_);
        return ops_;
    }
    std::vector<json> ops_named(std::string_view name) const {
        std::vector<json> out;
        // The lock is taken inside ops(), which returns a copy. Holding mu_ here as well would
        // deadlock, as the mutex is not recursive.
        for (auto& op : ops()) {
            if (op["op"] == name) out.push_back(op);
        }
        return out;
    }
    std::size_t count(std::string_view name) const { return ops_named(name).size(); }
    // Waits until `name` was sent `n` times.
    bool wait_for(std::string_view name, std::size_t n, std::chrono::seconds limit = 30s) const {
        std::unique_lock lock(mu_);
        // Counts in ops_ directly, since count() would lock mu_ again. It is satisfied by n or
        // more sent since the last clear(), and gives false when the limit runs out.
        return changed_.wait_for(lock, limit, [&] {
            return std::ranges::count_if(ops_, [&](const json& op) { return op["op"] == name; }) >=
                   static_cast<std::ptrdiff_t>(n);
        });
    }
    bool wait_refused(std::size_t n, std::chrono::seconds limit = 30s) const {
        std::unique_lock lock(mu_);
        // The number of refusals runs over the helper's whole life; clear() does not reset it.
        return changed_.wait_for(lock, limit, [&] { return refused_ >= n; });
    }
    void fail_starts(int n) {
        const std::scoped_lock lock(mu_);
        failing_starts_ = n;
    }
    // The next `n` starts are taken by the process that ran before: its number stays.
    void stale_starts(int n) {
        const std::scoped_lock lock(mu_);
        stale_starts_ = n;
    }
    void fail_all(bool on) {
        const std::scoped_lock lock(mu_);
        fail_all_ = on;
    }
    void clear() {
        const std::scoped_lock lock(mu_);
        // Forgets the recorded operations only. The process number, the refusals and any failures
        // still to come stay as they are.
        ops_.clear();
    }

    // These four are atomic because tests read or set them directly, without mu_, while the
    // drive's tasks may be using the helper.
    std::atomic<bool> installed_{true};
    std::atomic<Unmounts> unmounts{Unmounts::silent};
    std::atomic<std::uint64_t> process_{0};
    std::atomic<int> shutdowns{0};

  private:
    mutable std::mutex mu_;
    mutable std::condition_variable changed_;
    std::vector<json> ops_;
    std::size_t refused_ = 0;
    int failing_starts_ = 0;
    int stale_starts_ = 0;
    bool fail_all_ = false;
    std::optional<drive::EventSender> tx_;
    std::optional<drive::EventReceiver> rx_;
};

// Time that moves by sleeps and advance() alone, so code that waits through the clock finishes at
// once and remaining times come out exact.
class FakeClock final : public core::Clock {
  public:
    core::Instant now() const override { return core::Instant{} + std::chrono::milliseconds(ms_); }
    void sleep(std::chrono::milliseconds d) const override {
        if (real_sleeps) std::this_thread::sleep_for(d);
        ms_ += d.count();
        slept_ += d.count();
    }
    // Whole seconds from a fixed start, 2027-01-15T08:00:00Z: after 1500 ms of sleeps it is one
    // second later. Tests with absolute expiry times depend on this start.
    std::int64_t unix_now() const override { return 1'800'000'000 + ms_ / 1000; }
    // Moves the time without counting as sleep, so slept_ms() shows just what the code under test
    // waited.
    void advance(std::chrono::milliseconds d) { ms_ += d.count(); }
    std::int64_t slept_ms() const { return slept_; }

    // Sleeps take their time too (a real process's end needs it), while now() still moves
    // only by them.
    std::atomic<bool> real_sleeps{false};

  private:
    // Mutable because now() and sleep() are const in the clock's interface.
    mutable std::atomic<std::int64_t> ms_{0};
    mutable std::atomic<std::int64_t> slept_{0};
};

// Settings, names and the log in memory.
struct HostState {
    // Guards the settings, the logs, the write count and the names. The counters touched from the
    // drive's tasks without it are atomic.
    mutable std::mutex mu;
    // The transparent comparison lets get() look up a string_view without building a string.
    std::map<std::string, std::string, std::less<>> settings;
    std::vector<std::string> logs;
    // Counts writes that come through the host's set_setting. A test that calls set() itself does
    // not raise it.
    std::size_t setting_writes = 0;
    Names names;
    std::atomic<int> wakes{0};
    std::atomic<bool> running{false};
    std::atomic<int> refreshes{0};
    std::optional<std::string> home = "/home/tester";

    std::vector<std::string> log_lines() const {
        const std::scoped_lock lock(mu);
        return logs;
    }
    std::size_t logged(std::string_view line) const {
        const auto lines = log_lines();
        // Matches whole lines, not parts of them.
        return static_cast<std::size_t>(std::ranges::count(lines, line));
    }
    void set(std::string key, std::string value) {
        const std::scoped_lock lock(mu);
        settings[std::move(key)] = std::move(value);
    }
    std::optional<std::string> get(std::string_view key) const {
        const std::scoped_lock lock(mu);
        const auto it = settings.find(key);
        if (it == settings.end()) return std::nullopt;
        return it->second;
    }
};

class DriveTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The process id and a running number keep tests apart, in one process or in several at
        // once. The folder is removed first in case an earlier process with the same id left one.
        data_ = std::filesystem::path(::testing::TempDir()) /
                fmt::format("live-{}-{}", ::getpid(), counter()++);
        std::filesystem::remove_all(data_);
        std::filesystem::create_directories(data_);
        main.lock()->workspace = kWorkspace;
    }
    void TearDown() override {
        if (drive_) {
            // The tasks are stopped and waited for before the drive and its folder go, since they
            // may still use both. A test that never called drive() has nothing to stop.
            drive_->host().tasks->stop();
            drive_->host().tasks->wait_idle(30s);
        }
        drive_.reset();
        std::error_code ec;
        std::filesystem::remove_all(data_, ec);
    }

    // Refuses by default; a fixture with a service overrides it.
    virtual std::expected<SendApi, std::string> api() { return std::unexpected("no service"); }

    Host host() {
        Host h;
        h.data_dir = data_;
        // The callbacks hold their own reference to the state, so it lives as long as they do, and
        // a change a test makes to it later is seen by a drive that already exists.
        h.setting = [s = state](std::string_view key) { return s->get(key); };
        h.set_setting = [s = state](std::string_view key, std::string_view value) {
            const std::scoped_lock lock(s->mu);
            s->settings[std::string(key)] = std::string(value);
            ++s->setting_writes;
        };
        // The one callback bound to the fixture itself, so that an override of api() is used. It
        // must not run once the fixture is gone, which is why TearDown waits for the tasks.
        h.send_api = [this] { return api(); };
        h.names = [s = state](std::string_view) {
            const std::scoped_lock lock(s->mu);
            return s->names;
        };
        h.transfers_running = [s = state] { return s->running.load(); };
        h.refresh_projects = [s = state] { ++s->refreshes; };
        h.wake = [s = state] { ++s->wakes; };
        h.log = [s = state](std::string_view line) {
            const std::scoped_lock lock(s->mu);
            s->logs.emplace_back(line);
        };
        h.home = [s = state] { return s->home; };
        h.clock = clock;
        return h;
    }

    // The drive with the fake helper installed (its event task running).
    Drive& drive() {
        // Made on the first call, so a test can prepare state and settings before the drive
        // exists. Later calls return the same drive.
        if (!drive_) {
            drive_ = Drive::create(main, host());
            drive_->use_drive(helper, nullptr);
        }
        return *drive_;
    }

    // The workspace's Live projects as a loaded summary.
    void live(std::vector<std::pair<std::string, std::string>> projects) {
        // Replaces the whole summary: a project that is not listed here is not Live for the drive.
        library::LiveSummary summary;
        for (auto& [id, title] : projects) {
            library::LiveProject p;
            p.project_id = id;
            p.title = title;
            summary.projects.push_back(std::move(p));
        }
        main.lock()->live = std::move(summary);
    }

    static std::atomic<int>& counter() {
        // A static inside the function gives the header one counter for all tests of the process.
        static std::atomic<int> n{0};
        return n;
    }

    projects::MainLock main;
    std::shared_ptr<HostState> state = std::make_shared<HostState>();
    std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
    std::shared_ptr<FakeHelper> helper = std::make_shared<FakeHelper>();
    std::filesystem::path data_;
    // Empty until drive() makes one or a derived fixture sets its own.
    std::shared_ptr<Drive> drive_;
};

}  // namespace tundro::live::testing
