// The upload queue: order, retries with a doubling delay on a clock moved by hand, and what
// becomes of the snapshot after each result.
#include <gtest/gtest.h>

#include <fstream>

#include "drive/drivefs/tests/fixture.h"
#include "testkit/support.h"

namespace tundro::drivefs::testing {
namespace {

using namespace std::chrono_literals;

// Results come from a scripted hook and time from a clock moved by hand, so a test decides when
// each upload ends and when a retry is due. m_ guards outcomes_, which the receiver fills while
// the test reads it.
class Queue : public ::testing::Test {
  protected:
    void SetUp() override {
        UploaderOptions o;
        o.clock = clock_;
        uploader_ = Uploader::create(hook_, events_, o);
    }
    UploadRequest snapshot(const std::string& id) {
        const auto p = dir_.path() / id;
        // The temporary stream is closed at the end of this statement, so all 5 bytes, the size
        // given in the request, are in the file before it is queued.
        std::ofstream(p) << "bytes";
        return UploadRequest{id, "p1", id + ".mov", p, std::nullopt, 5};
    }
    // `durable`: what the receiver answers, whether the outcome is on disk.
    void collect_outcomes(bool durable = true) {
        uploader_->on_outcome([this, durable](const std::string& id, Outcome o) {
            const std::scoped_lock l(m_);
            outcomes_.emplace_back(id, std::move(o));
            return durable;
        });
    }
    std::vector<std::pair<std::string, Outcome>> outcomes() {
        // Each check takes and releases the lock by itself, so the receiver can get in between.
        // The lock must be free again before the one below, as std::mutex is not recursive.
        EXPECT_TRUE(eventually([&] {
            const std::scoped_lock l(m_);
            return !outcomes_.empty();
        }));
        const std::scoped_lock l(m_);
        return outcomes_;
    }

    testkit::TempDir dir_;
    std::shared_ptr<helper::ManualClock> clock_ = std::make_shared<helper::ManualClock>();
    std::shared_ptr<ScriptedHook> hook_ = std::make_shared<ScriptedHook>();
    std::shared_ptr<RecordingEvents> events_ = std::make_shared<RecordingEvents>();
    std::shared_ptr<Uploader> uploader_;
    std::mutex m_;
    std::vector<std::pair<std::string, Outcome>> outcomes_;
};

TEST_F(Queue, OneAtATimeInOrder) {
    uploader_->queue(snapshot("a"));
    uploader_->queue(snapshot("b"));
    EXPECT_EQ(events_->all<upload::Queued>().size(), 2u);
    EXPECT_EQ(hook_->wait_requests(1).size(), 1u);
    // Gives the uploader time to start b too early, which the next check would then see.
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(hook_->wait_requests(1).size(), 1u);  // b waits for a
    // The upload in progress still counts: a is being sent and b is waiting.
    EXPECT_EQ(uploader_->length(), 2u);
    hook_->then(sent("x", "v"));
    EXPECT_EQ(hook_->wait_requests(2).back().id, "b");
    hook_->then(sent("y", "v"));
    events_->wait_for<upload::Sent>(2);
}

TEST_F(Queue, RetriesWithDoublingDelay) {
    collect_outcomes();
    const auto r = snapshot("a");
    uploader_->queue(r);
    for (std::size_t i = 0; i < 3; ++i) {
        hook_->wait_requests(i + 1);
        hook_->then(std::unexpected(UploadError{UploadError::Retry{"busy"}}));
        const auto retrying = events_->wait_for<upload::Retrying>(i + 1);
        // The uploader must already be waiting on the clock before it is advanced. A wait begun
        // after the jump would count its delay from the new time and never end.
        ASSERT_TRUE(clock_->wait_armed(i + 1, 10s));
        clock_->advance(std::chrono::seconds(retrying.back().delay));
    }
    // The first try and three retries make four requests; only the last one produces an outcome.
    hook_->wait_requests(4);
    hook_->then(sent("asset", "v1"));
    const auto o = outcomes();
    ASSERT_EQ(o.size(), 1u);
    EXPECT_TRUE(std::holds_alternative<Outcome::Sent>(o[0].second.value));
    std::vector<std::uint64_t> delays;
    for (const auto& e : events_->all<upload::Retrying>())
        delays.push_back(e.delay);
    EXPECT_EQ(delays, (std::vector<std::uint64_t>{2, 4, 8}));
    EXPECT_EQ(events_->all<upload::Sent>().size(), 1u);
    // The file may be removed a little after the outcome is delivered, so this polls.
    EXPECT_TRUE(eventually([&] { return !std::filesystem::exists(r.path); }));
}

TEST_F(Queue, FinalResults) {
    struct Case {
        ScriptedHook::Result result;
        bool callback;
        bool snapshot_kept;
        bool durable = true;  // the outcome reached the disk
    };
    // The snapshot is deleted once its outcome is settled, with two exceptions. A Locked result
    // hands the file to the receiver, which then owns it; with no receiver it is deleted. An
    // outcome that the receiver could not put on disk also keeps it, whether the upload was sent
    // or failed.
    const std::vector<Case> cases = {
        {std::unexpected(UploadError{UploadError::Fail{"no"}}), true, false},
        {std::unexpected(UploadError{UploadError::Locked{"ana"}}), true, true},
        {std::unexpected(UploadError{UploadError::Locked{"ana"}}), false, false},
        // Kept for the next run, which sends it again under the same id.
        {std::unexpected(UploadError{UploadError::Fail{"no"}}), true, true, false},
        {sent("a", "v1"), true, true, false},
        {sent("a", "v1"), true, false},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(i);
        if (cases[i].callback) collect_outcomes(cases[i].durable);
        const auto r = snapshot("s" + std::to_string(i));
        uploader_->queue(r);
        // The hook is shared by all cases, so its request count keeps growing: case i waits for i
        // + 1.
        hook_->wait_requests(i + 1);
        hook_->then(cases[i].result);
        if (cases[i].callback) {
            const auto o = outcomes();
            if (const auto* l = std::get_if<Outcome::Locked>(&o.back().second.value)) {
                EXPECT_EQ(l->by, "ana");
                EXPECT_EQ(l->file, r.path);
                EXPECT_EQ(l->size, 5u);
            }
        } else {
            // Without a receiver there is no outcome to wait for, so an empty queue marks the end.
            EXPECT_TRUE(eventually([&] { return uploader_->length() == 0; }));
        }
        EXPECT_TRUE(
            eventually([&] { return std::filesystem::exists(r.path) == cases[i].snapshot_kept; }));
        // The receiver is removed before the next case, since the third must run with none.
        uploader_->on_outcome({});
        const std::scoped_lock l(m_);
        outcomes_.clear();
    }
    // The two Fail cases each report an event, including the one whose outcome did not reach the
    // disk.
    EXPECT_EQ(events_->all<upload::Failed>().size(), 2u);  // Locked reports no event
}

}  // namespace
}  // namespace tundro::drivefs::testing
