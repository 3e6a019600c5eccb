/*
 * Tests how a Link numbers the requests it writes and brings each answer to its waiter. Answers
 * may be queued before anybody waits, so many tests run on one thread. Where a wait has to block,
 * it runs on a second thread, and the test acts only after the wait has armed its limit on a
 * hand-moved clock. Save answers are tested apart, since they go by save id and not by number.
 */
#include "drive/helper/link.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace tundro::helper {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// A link whose events are kept and whose time moves by hand.
class LinkTest : public ::testing::Test {
  protected:
    // Declared before the link, as is `written`, because the link's initializer takes the clock
    // and its callback writes to the list.
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    base::Guarded<std::vector<json>> written;
    Link link{[this](const json& e) { written.lock()->push_back(e); }, clock};

    // Waits for the next answer on a thread of its own, after the limit is armed.
    template <typename F>
    std::jthread waiting(F f, std::size_t armed = 1) {
        // The caller keeps the returned thread in an inner block. Leaving the block joins it, so
        // the result can be read afterwards without a lock.
        std::jthread t(std::move(f));
        EXPECT_TRUE(clock->wait_armed(armed, 5s));
        return t;
    }
};

TEST_F(LinkTest, NumbersStartAtOneAcrossKindsAndReplaceAnyReq) {
    auto a = link.ask({{"event", "need_tree"}, {"project_id", "p"}});
    // The link's own number replaces the 99 in the event, so a caller can't choose one.
    auto b = link.ask({{"event", "need_url"}, {"req", 99}});
    auto c = link.ask({{"event", "need_lock"}});
    EXPECT_EQ(a.number(), 1U);
    EXPECT_EQ(b.number(), 2U);
    EXPECT_EQ(c.number(), 3U);
    const auto w = written.lock();
    ASSERT_EQ(w->size(), 3U);
    EXPECT_EQ((*w)[0], (json{{"event", "need_tree"}, {"project_id", "p"}, {"req", 1}}));
    EXPECT_EQ((*w)[1]["req"], 2);
}

TEST_F(LinkTest, EveryAnswerOfOneNumberReachesItsWaiterInOrderUntilForgotten) {
    auto request = link.ask({{"event", "need_tree"}});
    // Both parts arrive before anyone waits. They are queued and handed out one for each next(),
    // in order.
    EXPECT_TRUE(link.answer(1, {{"op", "tree"}, {"part", 1}}));
    EXPECT_TRUE(link.answer(1, {{"op", "tree"}, {"part", 2}}));
    EXPECT_EQ(request.next({}, 1s).value()["part"], 1);
    EXPECT_EQ(request.next({}, 1s).value()["part"], 2);
    request.forget();
    EXPECT_FALSE(link.answer(1, {{"op", "tree"}}));
    EXPECT_FALSE(link.answer(7, {{"op", "url"}}));  // never asked
}

TEST_F(LinkTest, ADroppedRequestGivesItsNumberBack) {
    { auto request = link.ask({{"event", "need_url"}}); }
    // Leaving the scope has the same effect as forget(): the answer finds no waiter.
    EXPECT_FALSE(link.answer(1, {{"op", "url"}}));
}

TEST_F(LinkTest, SilencePastTheLimitEndsTheWaitAndALateAnswerFindsNobody) {
    auto request = link.ask({{"event", "need_url"}});
    std::expected<json, WaitEnd> got;
    {
        auto t = waiting([&] { got = request.next({}, 20s); });
        // 19 of the 20 seconds must leave the wait armed; the last one ends it.
        clock->advance(19s);
        EXPECT_EQ(clock->armed(), 1U);  // still waiting
        clock->advance(1s);
    }
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), WaitEnd::timed_out);
    // The time-out ends only the wait. The number is given back here, and after that a late answer
    // is turned away.
    request.forget();
    EXPECT_FALSE(link.answer(1, {{"op", "url"}, {"url", "late"}}));
}

TEST_F(LinkTest, AStopEndsTheWaitAsCancelled) {
    auto request = link.ask({{"event", "need_locks"}});
    std::stop_source stop;
    std::expected<json, WaitEnd> got;
    {
        // The clock never moves in this test, so the stop is the only thing that can end the wait.
        auto t = waiting([&] { got = request.next(stop.get_token(), 20s); });
        stop.request_stop();
    }
    EXPECT_EQ(got.error(), WaitEnd::cancelled);
}

TEST_F(LinkTest, AnAnswerWakesAWaiter) {
    auto request = link.ask({{"event", "need_url"}});
    std::expected<json, WaitEnd> got;
    {
        auto t = waiting([&] { got = request.next({}, 20s); });
        EXPECT_TRUE(link.answer(1, {{"op", "url"}, {"url", "u"}}));
    }
    EXPECT_EQ(got.value()["url"], "u");
}

TEST_F(LinkTest, SavesTakeOneAnswerAndALaterWaiterReplacesTheFirst) {
    auto first = link.expect_save("s1");
    // Only one waiter can hold a save id. The first is closed at once and so doesn't wait forever
    // for an answer that goes to the second.
    auto second = link.expect_save("s1");
    EXPECT_TRUE(first->ready());  // closed without a value
    EXPECT_EQ(first->try_take(), std::nullopt);
    EXPECT_TRUE(link.upload_answer("s1", {{"op", "upload_done"}, {"ok", true}}));
    EXPECT_EQ(second->wait({}).value()["ok"], true);
    EXPECT_FALSE(link.upload_answer("s1", {{"op", "upload_done"}}));  // already answered
    EXPECT_FALSE(link.upload_answer("nobody", {{"op", "upload_done"}}));
    { auto gone = link.expect_save("s2"); }
    EXPECT_FALSE(link.upload_answer("s2", {{"op", "upload_done"}}));  // its waiter left
}

TEST(RealClock, ALimitPassesInRealTime) {
    // With no clock passed in, the link measures real time.
    Link link([](const json&) {});
    auto request = link.ask({{"event", "need_url"}});
    EXPECT_EQ(request.next({}, 20ms).error(), WaitEnd::timed_out);
}

}  // namespace
}  // namespace tundro::helper
