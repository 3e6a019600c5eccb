// The helper's bridges of a mounted project to the app, over a real Link: saves ("saved" and
// "upload_done"), locks ("need_lock", "need_locks", "release_locks") and the drive's events.
#include <gtest/gtest.h>

#include <future>

#include "base/overload.h"
#include "drive/drivefs/tests/fixture.h"
#include "drive/helper/app_locks.h"
#include "drive/helper/fs_events.h"
#include "drive/helper/saves.h"

namespace tundro::drivefs::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// The app's side of the link: every event line the helper writes.
class Lines {
  public:
    // The returned function keeps a pointer to this object, so a Lines must outlive whatever
    // writes through it. It may be called from an upload's or a lock request's thread while the
    // test reads.
    helper::EventWriter writer() {
        return [this](const json& e) {
            {
                const std::scoped_lock l(m_);
                lines_.push_back(e);
            }
            // Notified with the mutex released, so a woken wait() can take it at once.
            cv_.notify_all();
        };
    }
    // The n-th line (from 1) named `event`, waiting for it up to 10 s.
    json wait(const std::string& event, std::size_t n = 1) {
        // Lines are kept after they are read, so an earlier one can be asked for again. On a
        // timeout the result is a null json, not an error: calling value() on it throws, which
        // ends the test there.
        std::unique_lock l(m_);
        json found;
        cv_.wait_for(l, 10s, [&] {
            std::size_t seen = 0;
            for (const auto& e : lines_) {
                // The count starts over at every wake-up and only moves on a matching name: with
                // "saved", "need_lock", "saved" in the list, n = 2 finds the third line.
                if (e.value("event", "") == event && ++seen == n) {
                    found = e;
                    return true;
                }
            }
            return false;
        });
        return found;
    }
    // A copy of what has been written so far, without waiting: for calls that write their lines
    // before they return.
    std::vector<json> all() const {
        const std::scoped_lock l(m_);
        return lines_;
    }

  private:
    mutable std::mutex m_;
    std::condition_variable cv_;
    std::vector<json> lines_;
};

// Each test gets a fresh fixture, so its line numbers start at 1 and its clock has no limits armed
// yet.
class Bridges : public ::testing::Test {
  protected:
    // Declared before the link, which is built from the writer and the clock: members are made in
    // this order and destroyed in reverse, so the link's own hold on the writer ends first.
    Lines lines_;
    std::shared_ptr<helper::ManualClock> clock_ = std::make_shared<helper::ManualClock>();
    std::shared_ptr<helper::Link> link_ = std::make_shared<helper::Link>(lines_.writer(), clock_);
};

// Only the id and the replaced version vary; the other values are the ones that the full "saved"
// line is compared with below.
UploadRequest request(std::string id, std::optional<Replaces> r = std::nullopt) {
    return UploadRequest{std::move(id), "p1", "Cuts/a.mov", "/staging/outbox/x", std::move(r), 42};
}

TEST_F(Bridges, SavedEventsAndTheirAnswers) {
    struct Case {
        json answer;
        std::string want;  // "sent asset/version", "retry msg", "fail msg", "locked by"
    };
    // Only a boolean true counts for "ok" and "retry"; the strings "true" and "yes" end in a
    // failure with the default message. A missing version_id takes the asset's id, so the second
    // case gives "a1/a1". The code "locked" wins over "retry", and without "by" the name is empty,
    // which leaves "locked " with its trailing space.
    const std::vector<Case> cases = {
        {{{"ok", true}, {"asset_id", "a1"}, {"version_id", "v1"}}, "sent a1/v1"},
        {{{"ok", true}, {"asset_id", "a1"}}, "sent a1/a1"},
        {{{"ok", "true"}}, "fail ORVEL didn't take it"},
        {{{"ok", false}, {"error", "quota"}, {"retry", true}}, "retry quota"},
        {{{"ok", false}, {"retry", "yes"}}, "fail ORVEL didn't take it"},
        {{{"code", "locked"}}, "locked "},
        {{{"code", "locked"}, {"by", "ana"}, {"retry", true}}, "locked ana"},
        {{{"code", "other"}, {"error", "no"}, {"retry", true}}, "retry no"},
    };
    helper::AppHook hook("p1", link_, {{"Cuts/a.mov", "file-7"}});
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        SCOPED_TRACE(c.answer.dump());
        const auto id = "save-" + std::to_string(i);
        // upload() returns only once its outcome is known, so it runs on a thread of its own while
        // the test plays the app.
        auto result = std::async(
            std::launch::async, [&] { return hook.upload(request(id), [](std::uint64_t) {}, {}); });
        // One link serves all the cases, so case i is the line i + 1; the id check below catches a
        // mix-up.
        const auto line = lines_.wait("saved", i + 1);
        ASSERT_EQ(line.value("id", ""), id);
        // Repeated until the link takes it, so the test does not depend on the upload being ready
        // for an answer the moment its line is visible.
        while (!link_->upload_answer(id, c.answer))
            std::this_thread::sleep_for(1ms);
        const auto r = result.get();
        std::string got;
        if (r) {
            got = "sent " + r->asset_id + "/" + r->version_id;
        } else {
            // Each kind of error gets its own prefix, so a right message under the wrong kind
            // still fails the comparison.
            got = std::visit(
                base::Overload{[](const UploadError::Retry& e) { return "retry " + e.message; },
                               [](const UploadError::Fail& e) { return "fail " + e.message; },
                               [](const UploadError::Locked& e) { return "locked " + e.by; }},
                r.error().value);
        }
        EXPECT_EQ(got, c.want);
    }
    const auto first = lines_.wait("saved");
    // The whole object is compared, so an added field fails too. "replaces" is present as null
    // even though the hook knows a file id for this path: the request replaces nothing.
    EXPECT_EQ(first, (json{{"event", "saved"},
                           {"id", "save-0"},
                           {"project_id", "p1"},
                           {"rel_path", "Cuts/a.mov"},
                           {"path", "/staging/outbox/x"},
                           {"size", 42},
                           {"replaces", nullptr}}));
}

TEST_F(Bridges, ReplacesCarriesTheFileIdWhenKnown) {
    helper::AppHook hook("p1", link_, {{"Cuts/a.mov", "file-7"}});
    // Both requests save to "Cuts/a.mov", but the second replaces "Gone/b.mov" and gets a null
    // file_id: the id is looked up by the replaced path, not by the saved one. An unknown asset_id
    // is likewise sent as null.
    const std::vector<std::pair<Replaces, json>> cases = {
        {{"Cuts/a.mov", "t1", std::nullopt},
         {{"path", "Cuts/a.mov"}, {"version", "t1"}, {"asset_id", nullptr}, {"file_id", "file-7"}}},
        {{"Gone/b.mov", "v2", "a9"},
         {{"path", "Gone/b.mov"}, {"version", "v2"}, {"asset_id", "a9"}, {"file_id", nullptr}}},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto id = "r" + std::to_string(i);
        auto result = std::async(std::launch::async, [&] {
            return hook.upload(request(id, cases[i].first), [](std::uint64_t) {}, {});
        });
        EXPECT_EQ(lines_.wait("saved", i + 1)["replaces"], cases[i].second);
        while (!link_->upload_answer(id, {{"ok", true}}))
            std::this_thread::sleep_for(1ms);
        result.get();
    }
}

TEST_F(Bridges, ASecondReportOfTheSameSaveEndsTheFirst) {
    helper::AppHook hook("p1", link_, {});
    auto first = std::async(std::launch::async,
                            [&] { return hook.upload(request("same"), [](std::uint64_t) {}, {}); });
    // The first report must be out before the second starts, or the two could swap roles.
    lines_.wait("saved", 1);
    auto second = std::async(
        std::launch::async, [&] { return hook.upload(request("same"), [](std::uint64_t) {}, {}); });
    // No answer was given and the clock has not moved, so only the second report can have ended
    // this one. It ends as a retry, not as a final failure.
    const auto r1 = first.get();
    ASSERT_FALSE(r1);
    EXPECT_EQ(std::get<UploadError::Retry>(r1.error().value).message, "ORVEL Tundro didn't answer");
    lines_.wait("saved", 2);
    // One answer for the shared id is enough, and it goes to the upload that still waits.
    ASSERT_TRUE(link_->upload_answer("same", {{"ok", true}, {"asset_id", "a"}}));
    EXPECT_TRUE(second.get());
}

// The req of the n-th line named `event`.
std::uint64_t req_of(Lines& lines, const std::string& event, std::size_t n = 1) {
    // Gives 0 for a line that carries no req.
    return lines.wait(event, n).value("req", std::uint64_t{0});
}

TEST_F(Bridges, LockTakesAndListings) {
    helper::AppLocks locks("p1", link_);
    struct Take {
        json answer;
        Taken::Kind want;
    };
    const json lock = {{"entry_id", "f1"}, {"user_name", "ana"}};
    // A refusal counts as held by another only with a lock that has an entry_id. Without the lock,
    // without its entry_id, or with an "ok" that is not a boolean, the take stays undecided.
    const std::vector<Take> takes = {
        {{{"ok", true}}, Taken::Kind::granted},
        {{{"ok", false}, {"code", "locked"}, {"lock", lock}}, Taken::Kind::held_by_other},
        {{{"ok", false}, {"code", "locked"}, {"lock", {{"user_name", "ana"}}}},
         Taken::Kind::undecided},
        {{{"ok", false}, {"code", "locked"}}, Taken::Kind::undecided},
        {{{"ok", "true"}}, Taken::Kind::undecided},
    };
    for (std::size_t i = 0; i < takes.size(); ++i) {
        SCOPED_TRACE(takes[i].answer.dump());
        auto taken = std::async(std::launch::async, [&] { return locks.take("f1", {}); });
        // Answers are matched by the req number of the line, so each round reads its own line, i +
        // 1.
        ASSERT_TRUE(link_->answer(req_of(lines_, "need_lock", i + 1), takes[i].answer));
        const auto t = taken.get();
        EXPECT_EQ(t.kind, takes[i].want);
        if (t.kind == Taken::Kind::held_by_other) {
            EXPECT_EQ(t.lock.user_name, "ana");
        }
    }
    EXPECT_EQ(lines_.wait("need_lock")["file_id"], "f1");

    struct List {
        json answer;
        // None stands for a listing that failed, which must stay distinct from 0, a listing
        // without locks.
        std::optional<std::size_t> want;
    };
    // An empty answer means no locks, and a null error is no error, but any other value there,
    // even false, fails the listing. One malformed lock fails it whole: the last case gives none,
    // not the one good lock.
    const std::vector<List> lists = {
        {json::object(), 0},
        {{{"error", nullptr}, {"locks", {lock, lock}}}, 2},
        {{{"error", "offline"}, {"locks", {lock}}}, std::nullopt},
        {{{"error", false}}, std::nullopt},
        {{{"locks", "x"}}, std::nullopt},
        {{{"locks", {lock, {{"user_name", "no id"}}}}}, std::nullopt},
    };
    for (std::size_t i = 0; i < lists.size(); ++i) {
        SCOPED_TRACE(lists[i].answer.dump());
        auto listed = std::async(std::launch::async, [&] { return locks.list({}); });
        ASSERT_TRUE(link_->answer(req_of(lines_, "need_locks", i + 1), lists[i].answer));
        const auto l = listed.get();
        EXPECT_EQ(l.has_value(), lists[i].want.has_value());
        if (l && lists[i].want) {
            EXPECT_EQ(l->size(), *lists[i].want);
        }
    }
    // Unanswered for 20 s: none.
    auto silent = std::async(std::launch::async, [&] { return locks.list({}); });
    // Read before the time runs out, so that the same request can be answered late below.
    const auto req = req_of(lines_, "need_locks", lists.size() + 1);
    // Every wait for an answer arms a limit on the link's clock; this one is the last.
    ASSERT_TRUE(clock_->wait_armed(takes.size() + lists.size() + 1, 10s));
    // The count above is 5 takes, 6 listings and this one, 12 in all. Moving the clock before the
    // limit is armed would leave the wait counting from the later time.
    clock_->advance(20s);
    EXPECT_FALSE(silent.get());
    // A request that timed out is forgotten, so its late answer is turned away.
    EXPECT_FALSE(link_->answer(req, json::object()));
}

TEST_F(Bridges, ReleasesGoInChunksOf200) {
    helper::AppLocks locks("p1", link_);
    // Writes no line at all: the count of three below would be four otherwise.
    locks.release({});
    std::vector<std::string> ids;
    for (int i = 0; i < 450; ++i)
        ids.push_back("f" + std::to_string(i));
    locks.release(ids);
    const auto all = lines_.all();
    ASSERT_EQ(all.size(), 3u);
    std::vector<std::size_t> sizes;
    for (const auto& l : all) {
        EXPECT_EQ(l["event"], "release_locks");
        EXPECT_EQ(l["project_id"], "p1");
        // A release expects no answer, so it has no number to answer to.
        EXPECT_FALSE(l.contains("req"));
        sizes.push_back(l["file_ids"].size());
    }
    // 450 ids make two full chunks and a rest of 50; the last id checked below shows that the tail
    // is kept in order.
    EXPECT_EQ(sizes, (std::vector<std::size_t>{200, 200, 50}));
    EXPECT_EQ(all[2]["file_ids"].back(), "f449");
}

TEST_F(Bridges, TakeAbandonedAtTheGateLeavesNoRequest) {
    LockClocks c;
    // The lock table and the link share one manual clock, so a single advance moves the limits of
    // both.
    c.clock = clock_;
    const auto table =
        Locks::create(std::make_shared<helper::AppLocks>("p1", link_), helper::LockTimings{}, c);
    PathGate gate({{"a.mov", "fa"}}, table);
    auto change = std::async(std::launch::async, [&] { return gate.before_change("a.mov"); });
    const auto req = req_of(lines_, "need_lock");
    ASSERT_TRUE(clock_->wait_armed(1, 10s));
    // Far short of the 20 s after which an unanswered listing gives up on the link: here the gate
    // stops waiting first.
    clock_->advance(2s);
    EXPECT_TRUE(change.get());                         // goes ahead, unconfirmed
    EXPECT_FALSE(link_->answer(req, {{"ok", true}}));  // nobody waits any more
}

TEST_F(Bridges, DriveEventsBecomeLinesAndKicks) {
    std::vector<std::string> kicks;
    std::mutex m;
    helper::AppEvents events(link_, [&](const std::string& p) {
        const std::scoped_lock l(m);
        kicks.push_back(p);
    });
    // These five only change the state of uploads: each asks for a kick and none writes a line.
    events.emit(upload::Queued{false, 1, "p1", "id", "a.mov"});
    events.emit(upload::Progress{1, 2, "p1", "id", "a.mov"});
    events.emit(upload::Sent{"p1", "id", "a.mov", "a", "v"});
    events.emit(upload::Retrying{2, "p1", "id", "a.mov", "m"});
    events.emit(upload::Health{"p1", "offline", "x"});
    EXPECT_TRUE(lines_.all().empty());
    EXPECT_EQ(kicks.size(), 5u);

    // A failed upload has no event name of its own for the app: it becomes "refused" with the op
    // "upload" and the failure's message as the reason.
    events.emit(upload::Failed{"p1", "id", "a.mov", "too big"});
    events.emit(upload::Refused{std::nullopt, "p1", "b.mov", "delete", "no"});
    events.emit(upload::Refused{"ana", "p1", "c.mov", "write", "locked"});
    events.emit(upload::Conflict{"p1", "d.mov", "d (copy).mov", "ana"});
    events.emit(upload::RemovedLocally{"p1", "e.mov"});
    const auto all = lines_.all();
    ASSERT_EQ(all.size(), 5u);
    EXPECT_EQ(all[0], (json{{"event", "refused"},
                            {"project_id", "p1"},
                            {"path", "a.mov"},
                            {"op", "upload"},
                            {"reason", "too big"}}));
    // Without a holder the key is left out, not sent as null as "replaces" is in a "saved" line.
    EXPECT_FALSE(all[1].contains("by"));
    EXPECT_EQ(all[2]["by"], "ana");
    EXPECT_EQ(all[3], (json{{"event", "conflict"},
                            {"project_id", "p1"},
                            {"path", "d.mov"},
                            {"new_path", "d (copy).mov"},
                            {"by", "ana"}}));
    EXPECT_EQ(all[4],
              (json{{"event", "removed_locally"}, {"project_id", "p1"}, {"path", "e.mov"}}));
    // The five from before plus two: refusals and local removals write their line without a kick.
    EXPECT_EQ(kicks.size(), 7u);  // failed and conflict kick after their lines
}

}  // namespace
}  // namespace tundro::drivefs::testing
