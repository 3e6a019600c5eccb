// Addresses granted by the app: the address cache and its 60 s margin, refreshes after 401/403,
// the app's refusals, and the wait for an answer.
#include <gtest/gtest.h>

#include <limits>
#include <thread>

#include "drive/cache/app_link.h"
#include "drive/cache/tests/fixture.h"

namespace tundro::cache {
namespace {

using Kind = FetchError::Kind;

// Runs a real AppRemote against the standin server, with FakeApp answering its requests for
// addresses. Time is now_, in seconds, and moves only when a test adds to it; the wait for an
// answer is real but cut to 200 ms, so tests with a silent app end soon.
class AppRemoteTest : public testkit::StandinTest {
  protected:
    void SetUp() override {
        StandinTest::SetUp();
        standin().store().put_generated("f0", 3 * kBlock, 5);
        app_ = std::make_shared<testing::FakeApp>(standin());
    }
    // Each call gives a remote with no address kept yet, while app_ and stats_ are shared, so
    // their counts run on across the remotes of one test.
    std::shared_ptr<AppRemote> remote(std::vector<std::string> ids = {"f0"},
                                      std::shared_ptr<AppAsker> asker = nullptr) {
        AppRemoteOptions o;
        o.now = [this] { return now_.load(); };
        o.answer_within = std::chrono::milliseconds(200);
        std::vector<FileInfo> infos(ids.size(), FileInfo{"a.mov", "t", 3 * kBlock});
        return std::make_shared<AppRemote>(asker ? asker : app_, "p1", infos, ids, stats_, o);
    }
    static Fetched read(AppRemote& r, std::stop_token stop = {}) {
        return r.fetch(0, 0, 99, stop, [](std::string_view) { return false; });
    }
    std::shared_ptr<testing::FakeApp> app_;
    std::shared_ptr<Stats> stats_ = std::make_shared<Stats>();
    std::atomic<std::int64_t> now_{1'000'000};
};

// An address good for 3600 s is used for 3540: at 3539 the kept one still serves, and one second
// later the app is asked again. That is plain ageing, not a refusal, so refresh is false and
// grant_refreshes stays 0.
TEST_F(AppRemoteTest, AddressKeptUntilSixtySecondsBeforeExpiry) {
    const auto r = remote();
    app_->then({{"op", "url"}, {"url", standin().sign("f0")}, {"expires_in", 3600}});
    ASSERT_TRUE(read(*r));
    now_ += 3539;
    ASSERT_TRUE(read(*r));
    EXPECT_EQ(app_->asked().size(), 1u);
    now_ += 1;
    ASSERT_TRUE(read(*r));
    const auto asked = app_->asked();
    ASSERT_EQ(asked.size(), 2u);
    EXPECT_EQ(
        asked[1],
        (nlohmann::json{
            {"event", "need_url"}, {"project_id", "p1"}, {"file_id", "f0"}, {"refresh", false}}));
    EXPECT_EQ(stats_->grant_refreshes, 0u);
}

// Cast to a signed count, the unsigned maximum would become -1, and the signed maximum would
// overflow once added to now_. Either would make the address look expired at the second read and
// cause another request.
TEST_F(AppRemoteTest, HugeLifetimesKeepTheAddress) {
    // Lifetimes past what a signed count of seconds holds must not wrap into the past.
    for (const auto& lifetime : {nlohmann::json(std::numeric_limits<std::uint64_t>::max()),
                                 nlohmann::json(std::numeric_limits<std::int64_t>::max())}) {
        SCOPED_TRACE(lifetime.dump());
        const auto before = app_->asked().size();
        const auto r = remote();
        app_->then({{"op", "url"}, {"url", standin().sign("f0")}, {"expires_in", lifetime}});
        ASSERT_TRUE(read(*r));
        now_ += 1'000'000'000;
        ASSERT_TRUE(read(*r));
        EXPECT_EQ(app_->asked().size(), before + 1);
    }
}

// Even a million seconds later the first address serves: without a lifetime, age alone doesn't end
// it.
TEST_F(AppRemoteTest, AddressWithoutExpiryKeptUntilRefused) {
    const auto r = remote();
    ASSERT_TRUE(read(*r));
    now_ += 1'000'000;
    ASSERT_TRUE(read(*r));
    EXPECT_EQ(app_->asked().size(), 1u);
}

TEST_F(AppRemoteTest, ConcurrentRefusalsAskForOneRefresh) {
    const auto r = remote();
    const auto first = standin().sign("f0");
    app_->then({{"op", "url"}, {"url", first}});
    ASSERT_TRUE(read(*r));
    // What follows the last slash of the address names the grant, and expiring it makes the server
    // refuse the address all readers share.
    standin().store().expire(first.substr(first.rfind('/') + 1));
    std::vector<std::jthread> readers;
    std::atomic<int> ok{0};
    for (int i = 0; i < 6; ++i) {
        readers.emplace_back([&] { ok += read(*r) ? 1 : 0; });
    }
    // Destroying the jthreads joins them, so the checks below see the finished counts.
    readers.clear();
    EXPECT_EQ(ok, 6);
    const auto asked = app_->asked();
    // One request for the first address and one refresh for all six readers; if each reader asked
    // for itself, there could be seven.
    ASSERT_EQ(asked.size(), 2u);
    EXPECT_EQ(asked[1]["refresh"], true);
    EXPECT_EQ(stats_->grant_refreshes, 1u);
}

// The first 403 is answered with a refresh, and the second, against the new grant, ends the read
// as Refused. A 404 ends it at once.
TEST_F(AppRemoteTest, RefusedTwiceIsSignedOutAndGoneIsFinal) {
    const auto r = remote();
    auto refused = testing::download_answer(403);
    refused.times = 2;
    standin().add_fault(refused);
    auto got = read(*r);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind, Kind::Refused);
    EXPECT_EQ(got.error().text, "refused (403) with a new grant");

    standin().log().clear();
    refused.status = 404;
    // With a single fault queued, a retry would get through and the read would succeed, so the
    // failure shows that none was made.
    refused.times = 1;
    standin().add_fault(refused);
    got = read(*r);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind, Kind::Permanent);
    EXPECT_EQ(got.error().text, "gone (404)");
    EXPECT_EQ(standin().log().find("GET", "/d1/*").size(), 1u);
}

// The code picks the kind and the app's text is passed on; an unknown code counts as Transient. An
// error that isn't text is treated like an empty answer. No refusal leaves an address behind as
// fresh.
TEST_F(AppRemoteTest, RefusalsOfTheApp) {
    struct Case {
        nlohmann::json answer;
        Kind kind;
        std::string text;
    };
    const Case cases[] = {
        {{{"error", "deleted"}, {"code", "gone"}}, Kind::Permanent, "deleted"},
        {{{"error", "down"}, {"code", "offline"}}, Kind::Offline, "down"},
        {{{"error", "who"}, {"code", "signed_out"}}, Kind::Refused, "who"},
        {{{"error", "odd"}, {"code", "else"}}, Kind::Transient, "odd"},
        {{{"error", 5}}, Kind::Transient, "no URL"},
        {nlohmann::json::object(), Kind::Transient, "no URL"},
    };
    for (const auto& c : cases) {
        const auto r = remote();
        app_->then(c.answer);
        const auto got = r->url({}, 0, std::nullopt);
        ASSERT_FALSE(got) << c.answer;
        EXPECT_EQ(got.error().kind, c.kind) << c.answer;
        EXPECT_EQ(got.error().text, c.text) << c.answer;
        EXPECT_FALSE(r->fresh(0));
    }
    // An answer with both an address and an error is an address.
    const auto r = remote();
    app_->then({{"url", "http://x/y"}, {"error", "ignored"}});
    EXPECT_EQ(r->url({}, 0, std::nullopt).value(), "http://x/y");
}

// A held answer runs into the 200 ms limit and is Transient, so worth another try. With stop
// requested before the call, the result is Cancelled instead.
TEST_F(AppRemoteTest, NoAnswerAndCancel) {
    const auto r = remote();
    app_->hold_ = true;
    auto got = r->url({}, 0, std::nullopt);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind, Kind::Transient);
    EXPECT_EQ(got.error().text, "ORVEL Tundro didn't answer");
    std::stop_source stop;
    stop.request_stop();
    got = r->url(stop.get_token(), 0, std::nullopt);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind, Kind::Cancelled);
}

TEST_F(AppRemoteTest, NoFilesProbeAsksNothing) {
    const auto r = remote({});
    EXPECT_TRUE(r->files().empty());
    EXPECT_TRUE(r->probe());
    EXPECT_TRUE(app_->asked().empty());
    EXPECT_TRUE(remote()->probe());
}

// Over the helper's own Link: the request goes out numbered, and an answer that comes after
// the wait ended finds nobody waiting.
TEST_F(AppRemoteTest, OverTheHelperLink) {
    std::mutex m;
    std::vector<nlohmann::json> lines;
    const auto link = std::make_shared<helper::Link>([&](const nlohmann::json& e) {
        const std::scoped_lock l(m);
        lines.push_back(e);
    });
    const auto r = remote({"f0"}, std::make_shared<LinkAsker>(link));
    // Plays the app: polls until a request has been recorded, answers it once under its own number
    // and ends.
    std::jthread app([&] {
        for (;;) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            const std::scoped_lock l(m);
            if (lines.empty()) continue;
            link->answer(lines[0]["req"].get<std::uint64_t>(),
                         {{"op", "url"}, {"req", lines[0]["req"]}, {"url", standin().sign("f0")}});
            return;
        }
    });
    ASSERT_TRUE(read(*r));
    app.join();
    EXPECT_EQ(lines[0]["event"], "need_url");
    EXPECT_EQ(lines[0]["req"], 1);

    // The same link goes on counting, so this request is number 2. The app thread has ended and
    // nobody answers in time; the answer sent afterwards finds no waiter and returns false.
    const auto second = remote({"f0"}, std::make_shared<LinkAsker>(link));
    const auto late = second->url({}, 0, std::nullopt);
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error().text, "ORVEL Tundro didn't answer");
    EXPECT_FALSE(link->answer(2, {{"op", "url"}, {"req", 2}, {"url", "http://x/y"}}));
}

}  // namespace
}  // namespace tundro::cache
