// The mount step inside a real helper core, with a scripted app that answers listings, file
// addresses (from the stand-in) and lock lists; a stand-in drive over an in-memory file system;
// mount tools that only keep a table; and a hand-moved clock.
#pragma once

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/guarded.h"
#include "base/sync.h"
#include "drive/cache/app_link.h"
#include "drive/helper/clock.h"
#include "drive/helper/helper.h"
#include "drive/mounts/mounts.h"
#include "nfs/testing/memory_fs.h"
#include "testkit/support.h"

namespace tundro::mounts::testing {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

// A lock table that records when it was polled and ticked.
class FakeLocks : public LockTable {
  public:
    // Given the helper's own clock by the fixture, so recorded times are in hand-moved time and
    // can be compared exactly.
    explicit FakeLocks(std::shared_ptr<helper::Clock> clock) : clock_(std::move(clock)) {}
    void poll(std::stop_token) override {
        polls.lock()->push_back(clock_->now());
        // The guard lives until the call returns, so the callback runs with on_poll locked and
        // must not lock it again. It may call set_others, which takes another lock. The poll is
        // recorded first, so the callback finds itself counted in poll_count().
        if (auto change = on_poll.lock(); *change) (*change)(*this);
    }
    // Times add up from tick to tick, while last_busy holds just the set given last.
    void tick(const std::set<std::string>& busy, std::stop_token) override {
        ticks.lock()->push_back(clock_->now());
        *last_busy.lock() = busy;
    }
    std::uint64_t version() const override { return version_; }
    bool wait_wake(std::stop_token stop) override { return wake.wait(stop); }
    void release_all() override { ++releases; }
    std::vector<protocol::Lock> others() const override { return *others_.lock(); }

    void set_others(std::vector<protocol::Lock> locks) {
        *others_.lock() = std::move(locks);
        // Raised after the list is stored: whoever sees the new version then reads the new list,
        // not the old one.
        ++version_;
    }
    std::size_t poll_count() const { return polls.lock()->size(); }

    base::Guarded<std::vector<std::chrono::nanoseconds>> polls;
    base::Guarded<std::vector<std::chrono::nanoseconds>> ticks;
    base::Guarded<std::set<std::string>> last_busy;
    base::Guarded<std::function<void(FakeLocks&)>> on_poll;
    base::Notify wake;
    std::atomic<int> releases{0};

  private:
    std::shared_ptr<helper::Clock> clock_;
    base::Guarded<std::vector<protocol::Lock>> others_;
    std::atomic<std::uint64_t> version_{0};
};

// A drive over an in-memory file system holding the listing's files (their bytes are a
// pattern), with a pending count the test sets.
class TestDrive : public Drive {
  public:
    // The whole tree is built here from the layout, so later changes to the scripted listing don't
    // reach a drive already made. Directories come first, which also gives empty ones a place.
    TestDrive(const DriveParts& parts, std::shared_ptr<helper::Clock> clock)
        : fs_(std::make_shared<nfs::testing::MemoryFs>()), locks_(std::move(clock)) {
        for (const auto& dir : parts.layout.dirs)
            folder(dir);
        for (const auto& f : parts.layout.files) {
            // For "Clips/f0.mov" the slash is at 5: the parent is "Clips" and the name starts at
            // 6. A path with no slash goes into the root under its full name.
            const auto slash = f.path.rfind('/');
            const auto parent =
                slash == std::string::npos ? fs_->root_dir() : folder(f.path.substr(0, slash));
            fs_->add_file(parent, f.path.substr(slash == std::string::npos ? 0 : slash + 1),
                          std::string(f.size, 'x'));
        }
    }
    std::shared_ptr<nfs::FileSystem> file_system() override { return fs_; }
    std::uint64_t pending() const override { return pending_count; }
    std::set<std::string> busy_originals() const override { return *busy.lock(); }
    LockTable& locks() override { return locks_; }
    FakeLocks& fake_locks() { return locks_; }

    std::atomic<std::uint64_t> pending_count{0};
    base::Guarded<std::set<std::string>> busy;

  private:
    // Walks the path from the root one name at a time, making what is missing, and returns the
    // last folder's id. For "Clips/Day 1" it takes "Clips" (0 to 5), moves to 6, takes "Day 1" and
    // ends. Folders found are reused, so files sharing a parent land in one folder.
    nfs::fileid3 folder(const std::string& path) {
        nfs::fileid3 at = fs_->root_dir();
        std::size_t start = 0;
        while (start <= path.size()) {
            const auto slash = path.find('/', start);
            const auto name =
                path.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
            if (auto found = fs_->lookup(at, name)) {
                at = *found;
            } else {
                at = fs_->add_dir(at, name);
            }
            if (slash == std::string::npos) break;
            start = slash + 1;
        }
        return at;
    }

    // Shared with whoever called file_system(), so it can outlive the drive; locks_ is handed out
    // by reference and can't.
    std::shared_ptr<nfs::testing::MemoryFs> fs_;
    FakeLocks locks_;
};

// Mount tools that keep a table of mounted folders.
class FakeTools {
  public:
    // The functions point back at this object, which must outlive whatever holds them. The fixture
    // declares tools_ before helper_ for that.
    Tools tools() {
        Tools t;
        t.is_mounted = [this](const fs::path& folder) { return table.lock()->contains(folder); };
        t.lost = [this](const fs::path& folder) { return lost.lock()->contains(folder); };
        t.mount = [this](const fs::path& folder, std::uint16_t port,
                         const helper::MountOpts&) -> std::expected<void, std::string> {
            // Counted before the outcome is known, so failed mounts are included and last_port is
            // set for them too.
            ++mounts;
            last_port = port;
            // Fails before anything changes: no folder is created and the table stays as it was.
            if (!mount_fails.lock()->empty()) return std::unexpected(*mount_fails.lock());
            std::error_code ec;
            // Made on the real disk, unlike the mount itself, which is just a table entry.
            fs::create_directories(folder, ec);
            table.lock()->insert(folder);
            return {};
        };
        t.unmount = [this](const fs::path& folder, bool force) -> std::expected<void, std::string> {
            ++unmounts;
            forced.lock()->push_back(force);
            // A folder that isn't mounted unmounts with success, even while unmount_fails is set.
            if (!table.lock()->contains(folder)) return {};
            if (!unmount_fails.lock()->empty()) return std::unexpected(*unmount_fails.lock());
            table.lock()->erase(folder);
            // Cleared along with the table entry, or the folder would still count as lost when
            // mounted again.
            lost.lock()->erase(folder);
            return {};
        };
        return t;
    }
    base::Guarded<std::set<fs::path>> table;
    base::Guarded<std::set<fs::path>> lost;    // mounted folders whose mount process died
    base::Guarded<std::vector<bool>> forced;   // the force flag of each unmount
    base::Guarded<std::string> mount_fails;    // not empty: every mount fails with it
    base::Guarded<std::string> unmount_fails;  // likewise for unmounts
    std::atomic<int> mounts{0};
    std::atomic<int> unmounts{0};
    std::atomic<std::uint16_t> last_port{0};
};

// Everything written to standard error while it lives.
class StderrCapture {
  public:
    // Works on descriptor 2 itself, so it catches output from C and C++ code and from each thread.
    // The file is named by process id alone, so only one capture may live at a time in a process.
    StderrCapture()
        : file_(fs::temp_directory_path() / ("mounts-stderr-" + std::to_string(::getpid()))) {
        saved_ = ::dup(2);
        const int fd = ::open(file_.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0600);
        ::dup2(fd, 2);
        ::close(fd);
    }
    // Standard error is put back before the file goes, so later output reaches its usual place.
    ~StderrCapture() {
        ::dup2(saved_, 2);
        ::close(saved_);
        std::error_code ignored;
        fs::remove(file_, ignored);
    }
    // Opens the file afresh on each call, so it can be polled while others are still writing.
    std::string text() const {
        std::ifstream in(file_);
        return {std::istreambuf_iterator<char>(in), {}};
    }

  private:
    fs::path file_;
    int saved_ = -1;
};

// One test's helper with the mount step, over a scripted app.
class MountsTest : public testkit::StandinTest {
  protected:
    // Builds the pieces in the order they depend on each other and returns once the helper has
    // said "started". Each event goes two ways: into events_ for the test to look at and into
    // lines_ for the scripted app to answer.
    void SetUp() override {
        testkit::StandinTest::SetUp();
        // Not under /tmp: mount folders there are refused.
        root_ = fs::path("/var/tmp") /
                fmt::format("tundro-mounts-{}-{}", ::getpid(),
                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(root_);
        fs::create_directories(home());
        // May start before the helper exists: it waits on lines_, which the helper's events fill.
        app_ = std::jthread([this](std::stop_token stop) { answer_app(stop); });
        helper::HelperOptions options;
        options.home = home();
        adjust(options);
        helper_ = std::make_unique<helper::Helper>(helper::Helper::Parts{
            [this](const json& event) {
                {
                    // Held for the append alone, so a test woken by the notify can take the mutex
                    // at once.
                    std::scoped_lock l(events_mutex_);
                    events_.push_back(event);
                }
                events_cv_.notify_all();
                (void)lines_.push(event);
            },
            options, cache::open_helper_store,
            [this](helper::Helper& h) {
                auto m = std::make_unique<ProjectMounts>(
                    h,
                    [this](DriveParts parts) -> std::expected<std::shared_ptr<Drive>, std::string> {
                        // Read without a lock when a drive is made, so a test sets it before
                        // sending the mount op.
                        if (!drive_fails.empty()) return std::unexpected(drive_fails);
                        auto d = std::make_shared<TestDrive>(parts, clock_);
                        made_.lock()->push_back(parts);
                        // In order of making, and a project mounted again adds another entry:
                        // drive(0) is the first drive and drive(1) the one after it.
                        drives_.lock()->push_back(d);
                        return d;
                    },
                    tools_.tools(),
                    MountsOptions{cache::Config{}, clock_, [this] { return wall(); }});
                // Owned by the helper, so the pointer is good only until helper_ is reset.
                mounts_ = m.get();
                return m;
            },
            clock_});
        op({{"op", "start"}, {"req", 1}, {"cache_dir", cache_dir().string()}});
        ASSERT_TRUE(next("started"));
    }
    void TearDown() override {
        // Assigning an empty thread stops and joins the old one. Upkeep goes first because it runs
        // inside mounts_, which the helper owns; the app goes next because it calls helper_->op().
        // Only then can the helper be destroyed.
        upkeep_ = {};
        app_ = {};
        helper_.reset();
        std::error_code ignored;
        fs::remove_all(root_, ignored);
    }
    // Called with the home already set and before the helper is built, so an override can change
    // any option.
    virtual void adjust(helper::HelperOptions&) {}

    fs::path home() const { return root_ / "home"; }
    fs::path cache_dir() const { return root_ / "cache"; }
    fs::path folder_of(const std::string& name) const { return home() / "ORVEL" / name; }

    void op(const json& value) { helper_->op(value); }
    void mount(const std::string& id, const std::string& name, json extra = json::object()) {
        // The start op took number 1, so mounts count from 2. A test that picks its own numbers
        // must keep clear of these, or it can't tell the replies apart.
        json o{{"op", "mount"}, {"req", ++req_}, {"project_id", id}, {"name", name}};
        // Keys in `extra` replace those above, so a test can also override the number or the name.
        o.update(extra);
        op(o);
    }

    // A project of generated files: sizes in bytes, at "Clips/f<i>.mov".
    void project(const std::string& id, std::vector<std::uint64_t> sizes) {
        // Ids are made from the project and position: "p1" with two sizes gives "p1-f0" and
        // "p1-f1". Calling this again for the same project replaces its listing, which the helper
        // sees when it next asks for the tree.
        json files = json::array();
        for (std::size_t i = 0; i < sizes.size(); ++i) {
            const auto file_id = id + "-f" + std::to_string(i);
            standin().store().put_generated(file_id, sizes[i], 7 + i);
            files.push_back({{"id", file_id},
                             {"folder_id", "d1"},
                             {"name", "f" + std::to_string(i) + ".mov"},
                             {"size", sizes[i]},
                             {"version", "v1"}});
        }
        (*trees_.lock())[id] = json{
            {"folders", json::array({{{"id", "d1"}, {"parent_id", nullptr}, {"name", "Clips"}}})},
            {"files", files}};
    }

    // The next event with that name (and, when given, matching `pred`), events before it
    // passed over.
    std::optional<json> next(std::string_view name, std::function<bool(const json&)> pred = {},
                             std::chrono::milliseconds limit = 10s) {
        // `pred` runs with this mutex held, so it must not call next(), rest() or all_events().
        std::unique_lock l(events_mutex_);
        std::optional<json> found;
        events_cv_.wait_for(l, limit, [&] {
            // The cursor keeps its place between wakeups and calls, so each event is looked at
            // once. With A, B, A recorded, next("B") leaves it at 2 and next("A") then finds the
            // third event, not the first. After a timeout the events seen so far are passed over
            // as well.
            for (; cursor_ < events_.size(); ++cursor_) {
                const auto& e = events_[cursor_];
                if (e.value("event", "") == name && (!pred || pred(e))) {
                    found = e;
                    // The return skips the loop's own step; without this the same event would be
                    // found again.
                    ++cursor_;
                    return true;
                }
            }
            return false;
        });
        return found;
    }
    // Events not yet passed over, after waiting `settle`.
    std::vector<json> rest(std::chrono::milliseconds settle = 200ms) {
        // Slept without the mutex, so that events can still be recorded meanwhile.
        std::this_thread::sleep_for(settle);
        std::scoped_lock l(events_mutex_);
        std::vector<json> out(events_.begin() + static_cast<std::ptrdiff_t>(cursor_),
                              events_.end());
        cursor_ = events_.size();
        return out;
    }
    // Ignores the cursor and leaves it alone, for checks on the full history.
    std::vector<json> all_events() {
        std::scoped_lock l(events_mutex_);
        return events_;
    }

    std::shared_ptr<TestDrive> drive(std::size_t i = 0) {
        // Null until that many drives have been made, so a test waits for the mount first.
        const auto d = drives_.lock();
        return i < d->size() ? (*d)[i] : nullptr;
    }
    std::chrono::system_clock::time_point wall() const {
        // Follows the hand-moved clock plus wall_shift. Changing the shift makes the date jump
        // while the helper's timers stay where they are.
        return std::chrono::system_clock::time_point(
            std::chrono::duration_cast<std::chrono::system_clock::duration>(clock_->now() +
                                                                            wall_shift.load()));
    }
    // Runs the upkeep loop until the test ends.
    void run_upkeep() {
        upkeep_ = std::jthread([this](std::stop_token stop) { mounts_->upkeep(stop); });
    }
    // Moves the clock on once `count` limits in all have been armed.
    void advance_after(std::size_t count, std::chrono::nanoseconds by) {
        // A failed ASSERT leaves just this function: the clock stays put, the failure is recorded
        // and the calling test goes on.
        ASSERT_TRUE(clock_->wait_armed(count, 10s));
        clock_->advance(by);
    }

    // Moves the clock on by `step` until the event comes (a step taken before the wait was armed
    // is lost, so steps repeat).
    std::optional<json> advance_until(std::string_view name, std::function<bool(const json&)> pred,
                                      std::chrono::nanoseconds step, int most = 40) {
        // Each round waits up to 100 ms of real time, so 40 rounds take about 4 seconds at most.
        // Steps repeat, so the clock may end up well past the moment the event was due; don't
        // check exact times after this.
        for (int i = 0; i < most; ++i) {
            clock_->advance(step);
            if (auto e = next(name, pred, 100ms)) return e;
        }
        return std::nullopt;
    }
    // Waits in real time until `pred` holds.
    static bool eventually(const std::function<bool()>& pred) {
        // Up to 1000 looks 10 ms apart, about 10 seconds plus the time `pred` takes, with a last
        // look after the final sleep. `pred` runs many times, so it must bear repeating.
        for (int i = 0; i < 1000; ++i) {
            if (pred()) return true;
            std::this_thread::sleep_for(10ms);
        }
        return pred();
    }

    std::atomic<bool> silent_app{false};  // the app answers no listing
    std::string drive_fails;
    // Fifty years of 365 days, which is 438000 hours.
    std::atomic<std::chrono::nanoseconds> wall_shift{std::chrono::hours(24 * 365 * 50)};
    std::shared_ptr<helper::ManualClock> clock_ = std::make_shared<helper::ManualClock>();
    FakeTools tools_;
    ProjectMounts* mounts_ = nullptr;
    std::unique_ptr<helper::Helper> helper_;
    base::Guarded<std::vector<DriveParts>> made_;

  private:
    void answer_app(std::stop_token stop) {
        while (auto e = lines_.pop(stop)) {
            const auto name = e->value("event", "");
            // Events without a number ask for nothing. Of those with one, just need_tree and
            // need_url are answered.
            if (!e->contains("req") || !(*e)["req"].is_number()) continue;
            const auto req = (*e)["req"].get<std::uint64_t>();
            if (name == "need_tree" && !silent_app) {
                json answer{{"op", "tree"}, {"req", req}, {"done", true}};
                const auto trees = trees_.lock();
                // A project the test never set up gets a finished answer with no folders or files,
                // rather than silence.
                if (const auto t = trees->find((*e)["project_id"].get<std::string>());
                    t != trees->end()) {
                    answer.update(t->second);
                }
                helper_->op(answer);
            } else if (name == "need_url") {
                // Signed anew for each request, so no address is kept from one to the next.
                helper_->op(json{{"op", "url"},
                                 {"req", req},
                                 {"url", standin().sign((*e)["file_id"].get<std::string>())}});
            }
        }
    }

    fs::path root_;
    std::uint64_t req_ = 1;
    // Separate from events_, so the app's reading never moves the test's cursor.
    base::Queue<json> lines_;
    std::mutex events_mutex_;
    std::condition_variable events_cv_;
    std::vector<json> events_;
    // Guarded by events_mutex_, like the events it points into.
    std::size_t cursor_ = 0;
    base::Guarded<std::map<std::string, json>> trees_;
    base::Guarded<std::vector<std::shared_ptr<TestDrive>>> drives_;
    // The threads are declared last and so destroyed first: they are joined before the members
    // they use go away, even if TearDown didn't run.
    std::jthread app_;
    std::jthread upkeep_;
};

}  // namespace tundro::mounts::testing
