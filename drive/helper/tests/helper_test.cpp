/*
 * Feeds JSON operations to a Helper and checks the events it writes and the calls it makes on its
 * store and mounts. Both are fakes that record into logs shared with the fixture, so the records
 * can still be read after the helper and its fakes are gone. The logs are locked because some
 * operations run as tasks of the helper. What an operation answers directly is read right after
 * the call; what a task does is read once the helper has been destroyed, which waits for its
 * tasks.
 */
#include "drive/helper/helper.h"

#include <gtest/gtest.h>

#include <set>

#include "drive/helper/events.h"
#include "drive/helper/listing.h"
#include "testkit/scratch.h"
#include "testkit/support.h"

namespace tundro::helper {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

struct StoreLog {
    // Root and limit of each store that was opened, in order; a refused folder is not recorded.
    std::vector<std::pair<std::filesystem::path, std::optional<std::uint64_t>>> opened;
    // One entry for each set_cap call, where none stands for a cap to be derived. The limit a
    // store is opened with goes to `opened` instead.
    std::vector<std::optional<std::uint64_t>> caps;
    std::set<std::string> kept;
    std::vector<std::string> forgotten;
    // Makes set_kept fail and leave `kept` as it was.
    bool fail_keep = false;
};

// A store with fixed numbers: 10 bytes used, and a cap of 777 when no limit was given. A 777 in a
// cache event therefore shows that the limit was absent, while a limit of 0 is reported as 0.
class FakeStore : public CacheStore {
  public:
    FakeStore(std::shared_ptr<base::Guarded<StoreLog>> log, std::optional<std::uint64_t> limit)
        : log_(std::move(log)), limit_(limit) {}
    void set_cap(std::optional<std::uint64_t> limit) override {
        limit_ = limit;
        log_->lock()->caps.push_back(limit);
    }
    std::uint64_t used() const override { return 10; }
    std::uint64_t cap() const override { return limit_.value_or(777); }
    bool over_cap() const override { return false; }
    std::expected<void, std::string> clear() override { return {}; }
    void forget(const std::string& p) override {
        // Held to the end of the function, so the record and the dropped keep mark appear
        // together.
        auto l = log_->lock();
        l->forgotten.push_back(p);
        l->kept.erase(p);
    }
    std::expected<void, std::string> set_kept(const std::string& p, bool on) override {
        auto l = log_->lock();
        if (l->fail_keep) return std::unexpected(std::string("disk full"));
        if (on) {
            l->kept.insert(p);
        } else {
            l->kept.erase(p);
        }
        return {};
    }
    bool is_kept(const std::string& p) const override { return log_->lock()->kept.contains(p); }

  private:
    std::shared_ptr<base::Guarded<StoreLog>> log_;
    std::optional<std::uint64_t> limit_;
};

struct MountsLog {
    std::vector<MountOp> mounts;
    std::vector<UnmountOp> unmounts;
    std::vector<std::string> pins;
    // Set by the tests: mount and unmount of the fake only record the operation and don't change
    // this list.
    std::vector<std::string> mounted;
};

class FakeMounts : public Mounts {
  public:
    explicit FakeMounts(std::shared_ptr<base::Guarded<MountsLog>> log) : log_(std::move(log)) {}
    void mount(const MountOp& op, std::stop_token) override { log_->lock()->mounts.push_back(op); }
    void unmount(const UnmountOp& op, std::stop_token) override {
        log_->lock()->unmounts.push_back(op);
    }
    void status(std::optional<std::uint64_t>) override {}
    // False means the project isn't mounted, which leaves the answer to the helper. True means the
    // mounts answer for themselves; the fake sends nothing, so a test then sees no event.
    bool pin(std::optional<std::uint64_t>, const std::string& p, const std::vector<std::string>&,
             bool) override {
        auto l = log_->lock();
        if (std::find(l->mounted.begin(), l->mounted.end(), p) == l->mounted.end()) return false;
        l->pins.push_back(p);
        return true;
    }
    std::vector<std::string> mounted() override { return log_->lock()->mounted; }
    void upkeep(std::stop_token) override {}

  private:
    std::shared_ptr<base::Guarded<MountsLog>> log_;
};

class HelperTest : public ::testing::Test {
  protected:
    testkit::TempDir dir;
    std::shared_ptr<base::Guarded<StoreLog>> store_log =
        std::make_shared<base::Guarded<StoreLog>>();
    std::shared_ptr<base::Guarded<MountsLog>> mounts_log =
        std::make_shared<base::Guarded<MountsLog>>();
    base::Guarded<std::vector<json>> events;
    // Declared last so that it is destroyed first: its callbacks use the event list and the logs
    // above, and its tasks may do so until it has ended.
    std::unique_ptr<Helper> helper = std::make_unique<Helper>(Helper::Parts{
        [this](const json& e) { events.lock()->push_back(e); }, HelperOptions::defaults(),
        [this](const std::filesystem::path& root,
               const StoreOptions& o) -> std::expected<std::shared_ptr<CacheStore>, std::string> {
            // A folder with "unusable" in its path plays one that the system refuses.
            if (root.string().find("unusable") != std::string::npos) {
                return std::unexpected(std::string("Permission denied"));
            }
            store_log->lock()->opened.emplace_back(root, o.limit);
            return std::make_shared<FakeStore>(store_log, o.limit);
        },
        [this](Helper&) { return std::make_unique<FakeMounts>(mounts_log); }});

    // Returns only the events written by the time the call comes back, after dropping older ones.
    // An operation that answers from a task needs op_and_tasks.
    std::vector<json> op(const std::string& line) {
        events.lock()->clear();
        helper->op(json::parse(line));
        return *events.lock();
    }
    // Events once the tasks the operation started have ended.
    std::vector<json> op_and_tasks(const std::string& line) {
        // Older events are not cleared here, so a test that compares the result clears them first.
        helper->op(json::parse(line));
        // Destroying the helper is what waits for the tasks. No operation can follow in the same
        // test unless a new helper is made.
        helper.reset();
        return *events.lock();
    }
    std::string cache_dir() const { return (dir / "cache").string(); }
    // Sends no limit, so the store's cap is 777 in the tests that begin with this.
    void start() { op(R"({"op":"start","req":1,"cache_dir":")" + cache_dir() + R"("})"); }
};

json error(std::optional<std::uint64_t> req, std::optional<std::string> project, const char* code,
           const char* message) {
    return error_event(req, project, code, message);
}

TEST_F(HelperTest, StartOpensTheStoreAndAnswersStartedThenCache) {
    const auto out = op(R"({"op":"start","req":4,"version":1,"org_id":"o","cache_dir":")" +
                        cache_dir() + R"(","cache_limit_bytes":500,"user_name":"Ann"})");
    ASSERT_EQ(out.size(), 2U);
    EXPECT_EQ(out[0], (json{{"event", "started"}, {"req", 4}, {"version", 1}}));
    // Only "started" carries the request number; the cache event that follows has none. Its 500 is
    // the given limit, read back from the store as the cap.
    EXPECT_EQ(out[1], cache_event(std::nullopt, cache_dir(), 10, 500, false));
    EXPECT_EQ(store_log->lock()->opened.at(0).first, dir / "cache" / "chunks");
    EXPECT_EQ(helper->user_name(), "Ann");
    EXPECT_EQ(helper->tree_file("p").value(), tree_file_in(dir / "cache", "p"));
}

TEST_F(HelperTest, StartRefusals) {
    EXPECT_EQ(op(R"({"op":"start","req":2})"),
              std::vector{error(2, {}, "bad_start", "start needs cache_dir")});
    // A negative req counts as absent, so the error goes out without one, and a cache_dir that
    // isn't a string counts as missing.
    EXPECT_EQ(op(R"({"op":"start","req":-1,"cache_dir":5})"),
              std::vector{error({}, {}, "bad_start", "start needs cache_dir")});
    EXPECT_EQ(op(R"({"op":"start","req":3,"user_name":"Bo","cache_dir":")" +
                 (dir / "unusable").string() + R"("})"),
              std::vector{error(3, {}, "cache",
                                "The drive's cache folder can't be used: Permission denied")});
    EXPECT_FALSE(helper->store());
    EXPECT_EQ(helper->user_name(), "Bo");  // read before the store was tried
    // A refused start leaves the helper ready for another one, here in a folder that works.
    start();
    EXPECT_TRUE(helper->store());
}

TEST_F(HelperTest, StartLimitsThatMeanNoLimit) {
    // Only a positive whole number is a limit in "start". A zero means none here, whereas
    // "set_cache" takes zero as a real cap.
    const char* limits[] = {"-1", "1.5", "\"100\"", "0", "null"};
    for (const char* limit : limits) {
        store_log->lock()->opened.clear();
        helper = nullptr;
        // Each limit needs a new helper: a second start in the same folder would only change the
        // cap and never reach the opener, and `opened` would stay empty.
        helper = std::make_unique<Helper>(
            Helper::Parts{[](const json&) {}, HelperOptions::defaults(),
                          [this](const std::filesystem::path& root, const StoreOptions& o)
                              -> std::expected<std::shared_ptr<CacheStore>, std::string> {
                              store_log->lock()->opened.emplace_back(root, o.limit);
                              return std::make_shared<FakeStore>(store_log, o.limit);
                          },
                          [this](Helper&) { return std::make_unique<FakeMounts>(mounts_log); }});
        op(R"({"op":"start","cache_dir":"/c","cache_limit_bytes":)" + std::string(limit) + "}");
        EXPECT_EQ(store_log->lock()->opened.at(0).second, std::nullopt) << limit;
    }
}

TEST_F(HelperTest, ASecondStartInTheSameFolderOnlyChangesTheCap) {
    op(R"({"op":"start","cache_dir":")" + cache_dir() +
       R"(","cache_limit_bytes":5,"user_name":"Ann"})");
    // The trailing slash doesn't make it another folder, so the store stays open. The missing
    // limit still counts: the cap goes from 5 back to derived, which is the single entry in
    // `caps`.
    const auto out = op(R"({"op":"start","req":2,"cache_dir":")" + cache_dir() + R"(/"})");
    EXPECT_EQ(store_log->lock()->opened.size(), 1U);
    EXPECT_EQ(store_log->lock()->caps, std::vector<std::optional<std::uint64_t>>{std::nullopt});
    ASSERT_EQ(out.size(), 2U);
    EXPECT_EQ(out[0]["event"], "started");
    EXPECT_EQ(helper->user_name(), "Ann");  // a start without a name keeps the last one
}

TEST_F(HelperTest, OperationsBeforeStart) {
    EXPECT_EQ(op(R"({"op":"mount","req":1,"project_id":"p"})"),
              std::vector{error(1, "p", "not_started", "The drive hasn't started.")});
    EXPECT_EQ(op(R"({"op":"pin","req":2,"project_id":"p","ids":[],"on":true})"),
              std::vector{error(2, "p", "not_started", "The drive hasn't started.")});
    EXPECT_EQ(op(R"({"op":"set_cache","req":3,"limit_bytes":1})"),
              std::vector{error(3, {}, "not_started", "The drive hasn't started.")});
    EXPECT_EQ(op(R"({"op":"clear_cache","req":4})"),
              std::vector{error(4, {}, "not_started", "The drive hasn't started.")});
    // "status" is the exception: before a start it is silently accepted, with no error.
    EXPECT_TRUE(op(R"({"op":"status","req":5})").empty());
    EXPECT_TRUE(mounts_log->lock()->mounts.empty());
}

TEST_F(HelperTest, MountNeedsAProjectAndHandsItsFieldsOn) {
    start();
    EXPECT_EQ(op(R"({"op":"mount","req":1})"),
              std::vector{error(1, {}, "bad_mount", "mount needs project_id")});
    // An empty project id is refused like a missing one.
    EXPECT_EQ(op(R"({"op":"mount","req":2,"project_id":""})"),
              std::vector{error(2, {}, "bad_mount", "mount needs project_id")});
    // The mount runs as a task, so the log is complete only after the helper has ended.
    op_and_tasks(R"({"op":"mount","req":3,"project_id":"p","name":"P","at":"/h/x","port":70000})");
    const auto mounts = mounts_log->lock()->mounts;
    ASSERT_EQ(mounts.size(), 1U);
    // The port keeps its low 16 bits: 70000 - 65536 = 4464.
    EXPECT_EQ(mounts[0], (MountOp{3, "p", "P", "/h/x", std::uint16_t{70000 & 0xffff}}));
}

TEST_F(HelperTest, UnmountTakesForceOnlyAsTrue) {
    // The text "yes" is not the JSON value true, so this unmount is not forced. In the next one
    // the missing project_id is handed on as an empty string.
    helper->op(json::parse(R"({"op":"unmount","req":1,"project_id":"p","force":"yes"})"));
    helper->op(json::parse(R"({"op":"unmount","req":2,"force":true})"));
    helper.reset();
    auto unmounts = mounts_log->lock()->unmounts;
    // The two unmounts are separate tasks and may be recorded in either order, so they are sorted
    // by request number before comparing.
    std::sort(unmounts.begin(), unmounts.end(), [](auto& a, auto& b) { return a.req < b.req; });
    EXPECT_EQ(unmounts, (std::vector<UnmountOp>{{1, "p", false, UnmountReason::ejected},
                                                {2, "", true, UnmountReason::ejected}}));
}

TEST_F(HelperTest, PinKeepsTheWholeProjectAndAnswersForAnUnmountedOne) {
    start();
    const auto out = op(R"({"op":"pin","req":7,"project_id":"p","ids":[1,2],"on":true})");
    EXPECT_TRUE(store_log->lock()->kept.contains("p"));  // ids that are not strings: everything
    // Nobody has the project mounted, so the helper builds the status itself: the pin is in force,
    // with no changes pending and nothing cached.
    const json status{{"event", "status"},    {"req", 7},       {"project_id", "p"},
                      {"state", "unmounted"}, {"pinned", true}, {"pending_changes", 0},
                      {"cached_bytes", 0}};
    EXPECT_EQ(out, std::vector{status});
    op(R"({"op":"pin","req":8,"project_id":"p","ids":["f1"],"on":false})");
    EXPECT_TRUE(store_log->lock()->kept.contains("p"));  // named files leave the keep list alone

    // For a mounted project the pin is passed to the mounts, and the helper adds no status of its
    // own.
    mounts_log->lock()->mounted = {"m"};
    EXPECT_TRUE(op(R"({"op":"pin","req":9,"project_id":"m","on":true})").empty());
    EXPECT_EQ(mounts_log->lock()->pins, std::vector<std::string>{"m"});

    // When the mark can't be stored, the request ends in an error that carries the store's text,
    // even though the project is mounted.
    store_log->lock()->fail_keep = true;
    EXPECT_EQ(op(R"({"op":"pin","req":10,"project_id":"m","on":true})"),
              std::vector{error(10, "m", "cache", "Couldn't keep it offline: disk full")});
}

TEST_F(HelperTest, SetCacheLimitsMovesAndRefusals) {
    start();
    mounts_log->lock()->mounted = {"m"};
    // Zero is passed on as a limit, so the event shows a cap of 0 and not the 777 of an absent
    // one.
    EXPECT_EQ(op(R"({"op":"set_cache","req":2,"limit_bytes":0})"),
              std::vector{cache_event(2, cache_dir(), 10, 0, false)});
    // One request with two parts: the limit is applied before the move is refused, so a "busy"
    // error doesn't mean that nothing changed.
    EXPECT_EQ(op(R"({"op":"set_cache","req":3,"limit_bytes":9,"dir":"/elsewhere"})"),
              std::vector{error(3, {}, "busy",
                                "Eject every Live project before you move the drive's cache.")});
    EXPECT_EQ(store_log->lock()->caps.back(), 9U);  // the limit still changed
    // The same folder written with a slash is not a move, so it is allowed while a project is
    // mounted. With no limit_bytes the cap of 9 stays.
    EXPECT_EQ(op(R"({"op":"set_cache","req":4,"dir":")" + cache_dir() + R"(/"})"),
              std::vector{cache_event(4, cache_dir(), 10, 9, false)});

    mounts_log->lock()->mounted.clear();
    // The store for the new folder is opened before the old one is given up; after this failure
    // the helper still works and the limit of 9 is kept.
    EXPECT_EQ(op(R"({"op":"set_cache","req":5,"dir":"/x/unusable"})"),
              std::vector{error(5, {}, "cache",
                                "That folder can't hold the drive's cache: Permission denied")});
    EXPECT_EQ(op(R"({"op":"set_cache","req":6,"dir":"/moved"})"),
              std::vector{cache_event(6, "/moved", 10, 9, false)});
    // The moved store is opened with the limit in force, not with the one from "start".
    EXPECT_EQ(store_log->lock()->opened.back(),
              (std::pair<std::filesystem::path, std::optional<std::uint64_t>>{"/moved/chunks", 9}));
}

TEST_F(HelperTest, ClearCacheAnswersWithACacheEventFromItsTask) {
    start();
    // Drops the events of start(), which op_and_tasks would otherwise return along with the
    // answer.
    events.lock()->clear();
    EXPECT_EQ(op_and_tasks(R"({"op":"clear_cache","req":3})"),
              std::vector{cache_event(3, cache_dir(), 10, 777, false)});
}

// A project that left the drive: its cache and saved listing go, unless it was mounted again.
TEST_F(HelperTest, ClearCacheOfOneProjectForgetsItUnlessItIsMounted) {
    start();
    // The listing's path depends on the cache folder, so it is asked for after the start. The file
    // is written by hand, as the fake mounts save none.
    const auto tree = helper->tree_file("p").value();
    std::filesystem::create_directories(tree.parent_path());
    testkit::write_file(tree, "{}");
    mounts_log->lock()->mounted = {"p"};
    // The request is answered as usual although nothing is dropped, so the app can't tell from the
    // event that the project was spared.
    EXPECT_EQ(op(R"({"op":"clear_cache","req":3,"project_id":"p"})"),
              std::vector{cache_event(3, cache_dir(), 10, 777, false)});
    EXPECT_TRUE(store_log->lock()->forgotten.empty());
    EXPECT_TRUE(std::filesystem::exists(tree));

    mounts_log->lock()->mounted.clear();
    events.lock()->clear();
    // With the project no longer mounted, the store forgets it and the listing is removed in a
    // task, so both are checked after the helper has ended.
    EXPECT_EQ(op_and_tasks(R"({"op":"clear_cache","req":4,"project_id":"p"})"),
              std::vector{cache_event(4, cache_dir(), 10, 777, false)});
    EXPECT_EQ(store_log->lock()->forgotten, std::vector<std::string>{"p"});
    EXPECT_FALSE(std::filesystem::exists(tree));
}

TEST_F(HelperTest, UnknownNamesAreQuotedAndAnswersReachTheirRequest) {
    EXPECT_EQ(op(R"({"op":"a\"b","req":7})"),
              std::vector{error(7, {}, "unknown_op", R"(unknown op "a\"b")")});
    // An op that isn't a string is reported as an empty name.
    EXPECT_EQ(op(R"({"op":7})"), std::vector{error({}, {}, "unknown_op", R"(unknown op "")")});
    // The first request of this link gets number 1, which the answer below has to name. The answer
    // without a req must not reach it, so next() returns the second one.
    auto request = helper->link().ask({{"event", "need_locks"}});
    EXPECT_TRUE(op(R"({"op":"locks","locks":[]})").empty());  // no req: dropped
    op(R"({"op":"locks","req":1,"locks":[]})");
    EXPECT_EQ(request.next({}, 1s).value()["op"], "locks");
    // An answer to a number nobody asked for causes no error event.
    EXPECT_TRUE(op(R"({"op":"upload_started","req":9})").empty());
}

TEST_F(HelperTest, StopEndsTheHelperAndShutdownUnmountsEveryProject) {
    mounts_log->lock()->mounted = {"a", "b"};
    // Works without a start. The operation itself only requests the stop; the unmounts come from
    // shutdown(), which the owner of the helper has to call.
    EXPECT_TRUE(op(R"({"op":"quit"})").empty());
    EXPECT_TRUE(helper->shutdown_token().stop_requested());
    helper->shutdown();
    // One forced unmount for each mounted project, in the order of the list, without a request
    // number because no request asked for it.
    EXPECT_EQ(mounts_log->lock()->unmounts,
              (std::vector<UnmountOp>{{std::nullopt, "a", true, UnmountReason::quit},
                                      {std::nullopt, "b", true, UnmountReason::quit}}));
}

TEST(SameFolder, ComparesComponents) {
    // Repeated slashes, "." parts and a slash at the end make no difference. A parent folder is
    // not the same as its child, nor a relative path the same as an absolute one.
    EXPECT_TRUE(same_folder("/x/", "/x"));
    EXPECT_TRUE(same_folder("/x//y/./", "/x/y"));
    EXPECT_FALSE(same_folder("/x", "/x/y"));
    EXPECT_FALSE(same_folder("x", "/x"));
}

}  // namespace
}  // namespace tundro::helper
