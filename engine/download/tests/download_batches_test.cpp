// Pages of signed files, the asset-list fallback, the service's range limit and refusals; a
// selection of project assets; and the ticker's waiting rule on a fake clock.
#include <gtest/gtest.h>

#include <thread>

#include "engine/download/tests/download_fixture.h"

namespace tundro::download {
namespace {

using namespace testing;
using transfer::FileState;
using transfer::TransferState;

// Ids and names count from 1, r1 with f1 up to rn with fn, and the tests below rely on that when
// they build references and expected paths.
std::vector<FileSeed> tiny_files(int n) {
    std::vector<FileSeed> out;
    for (int i = 1; i <= n; ++i)
        out.push_back({"r" + std::to_string(i), "f" + std::to_string(i), 10});
    return out;
}

// Returns how many files each batch request named, in the order of the service's log. The portal
// serves its actions from one path, so the action in the body picks out the batches. A batch
// without "items" asks for the whole link and is left out, which lets a test count the requests
// for named files alone.
std::vector<std::size_t> batch_item_counts(testkit::Standin& standin) {
    std::vector<std::size_t> out;
    for (const auto& e : standin.log().find("POST", "/functions/v1/client-portal")) {
        const auto body = json::parse(e.body, nullptr, false);
        if (body.value("action", "") == "link-download-batch" && body.contains("items")) {
            out.push_back(body["items"].size());
        }
    }
    return out;
}

// Calls collect directly, so only the listing is exercised and no bytes are downloaded.
TEST_F(DownloadTest, ItemsGoInPagesOfFiveHundred) {
    start(tiny_files(1001));
    auto d = make();
    std::vector<fileref::FileRef> refs;
    for (int i = 1; i <= 1001; ++i)
        refs.emplace_back(fileref::FileRef::Revision{"r" + std::to_string(i)});
    refs.emplace_back(fileref::FileRef::Revision{"unknown"});
    const auto got = d.inner()->collect(BatchRequest{BatchRequest::Items{refs}}, {});
    ASSERT_TRUE(got);
    EXPECT_EQ(got->files.size(), 1001u);
    ASSERT_EQ(got->gone.size(), 1u);  // asked for and not answered
    EXPECT_EQ(got->gone[0], fileref::FileRef(fileref::FileRef::Revision{"unknown"}));
    // 1001 known references and the unknown one make 1002, split as 500 + 500 + 2. The unknown one
    // travels in the last page, and its absence from the answer is what puts it in gone.
    EXPECT_EQ(batch_item_counts(*standin_), (std::vector<std::size_t>{500, 500, 2}));
}

// Sizes past 32 bits pass through the listing whole (the service's files reach many GiB).
TEST_F(DownloadTest, AFileOfManyGibibytesKeepsItsSize) {
    // The value is 5368709127. Cut to 32 bits it would be 1073741831, a believable size, so the
    // comparison has to be exact. The ull suffix is needed because 5 << 30 does not fit in an int.
    const std::uint64_t size = (5ull << 30) + 7;
    start({{"r1", "huge.mov", size, false}});
    auto d = make();
    const auto got = d.inner()->collect(BatchRequest{BatchRequest::All{}}, {});
    ASSERT_TRUE(got);
    ASSERT_EQ(got->files.size(), 1u);
    EXPECT_EQ(got->files[0].size, size);
}

TEST_F(DownloadTest, AListingCutWithoutCursorFallsBackToTheAssetsOnce) {
    // The revision ids here match those of tiny_files. They are what lets the fallback compare the
    // asset list with the files already listed and ask only for the rest.
    json assets = json::array();
    for (int i = 1; i <= 5; ++i) {
        assets.push_back({{"id", "a" + std::to_string(i)},
                          {"name", "f" + std::to_string(i)},
                          {"latest_version", {{"revision_id", "r" + std::to_string(i)}}}});
    }
    // With five files and pages of two, the truncated listing ends after r1 and r2 and offers no
    // cursor to go on with.
    start(tiny_files(5), {{"paging", "truncate"}, {"page_size", 2}, {"assets", assets}});
    auto d = make();
    EXPECT_EQ(d.run().kind, Outcome::Kind::done);
    for (int i = 1; i <= 5; ++i)
        expect_file("f" + std::to_string(i));
    EXPECT_EQ(calls("link-assets"), 1u);
    // The first page listed two; only the other three were asked for.
    EXPECT_EQ(batch_item_counts(*standin_), (std::vector<std::size_t>{3}));
}

TEST_F(DownloadTest, CursorsAreFollowedAndARepeatedOneEndsTheListing) {
    start(tiny_files(5), {{"page_size", 2}});
    auto d = make();
    EXPECT_EQ(d.run().kind, Outcome::Kind::done);
    // Five files in pages of two take three calls: 2, 2 and 1.
    EXPECT_EQ(calls("link-download-batch"), 3u);

    sub_ = "repeat";
    // The "refusal" is a 200 that answers each batch call with an empty page and the cursor c1.
    // The first call learns c1 and the second, sent with it, gets c1 back. Without a check for the
    // repeat the listing would go round for ever.
    start(tiny_files(2),
          {{"refuse",
            {{"link-download-batch",
              {{"status", 200}, {"body", {{"files", json::array()}, {"cursor", "c1"}}}}}}}});
    auto looping = make();
    EXPECT_EQ(looping.run().kind, Outcome::Kind::failed);
    const auto error = looping.snapshot().error;
    ASSERT_TRUE(error);
    EXPECT_TRUE(error->starts_with("Unexpected answer from ORVEL")) << *error;
    // start brought up a new service with its own log, so these two calls are not added to the
    // three above.
    EXPECT_EQ(calls("link-download-batch"), 2u);
}

// The service can lower the limit but not raise it past 16: 8 gives 8 and 200 gives 16. A 0 counts
// as no limit given; taken literally it would allow no range at all.
TEST_F(DownloadTest, ServerRangeLimitCapsTheLimiter) {
    const std::vector<std::pair<int, std::uint64_t>> cases = {{0, 16}, {8, 8}, {200, 16}};
    for (const auto& [max_ranges, want] : cases) {
        SCOPED_TRACE(max_ranges);
        sub_ = std::to_string(max_ranges);
        start(tiny_files(1), {{"max_ranges", max_ranges}});
        auto d = make();
        // The listing has to come first, because the service's limit reaches the limiter through
        // its answer.
        ASSERT_TRUE(d.inner()->collect(BatchRequest{BatchRequest::All{}}, {}));
        EXPECT_EQ(d.inner()->inflight_.limit(), want);
    }
}

// Outcome and recorded state are checked apart because they do not map one to one. An unknown
// action and a retired link both leave the record failed, and only the outcome tells the caller to
// open the browser. An expired session leaves the record waiting, since a fresh link can still
// continue it.
TEST_F(DownloadTest, LinkRefusalsEndTheDownload) {
    struct Case {
        const char* name;
        int status;
        const char* code;
        Outcome::Kind outcome;
        TransferState state;
    };
    const std::vector<Case> cases = {
        {"unknown action opens in the browser", 400, "Unknown action", Outcome::Kind::browser_only,
         TransferState::failed},
        {"an expired session needs the link", 401, "session_expired", Outcome::Kind::needs_link,
         TransferState::waiting},
        {"a retired link fails", 410, "transfer_retired", Outcome::Kind::failed,
         TransferState::failed},
        {"nothing to download fails", 404, "nothing_to_download", Outcome::Kind::failed,
         TransferState::failed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sub_ = c.name;
        start(tiny_files(1),
              {{"refuse",
                {{"link-download-batch", {{"status", c.status}, {"body", {{"error", c.code}}}}}}}});
        auto d = make();
        EXPECT_EQ(d.run().kind, c.outcome);
        EXPECT_EQ(d.snapshot().state, c.state);
    }
}

// The ticker's state rule: stalled with a waiter shows waiting, otherwise running or verifying.
TEST_F(DownloadTest, TickerWaitingRule) {
    start(tiny_files(1));
    auto d = make();
    auto& inner = *d.inner();
    // The test hands tick its time, so each stall is an exact distance from t0 and no case depends
    // on how fast the machine is.
    const transfer::Instant t0{};
    struct Case {
        const char* name;
        int since_bytes_ms;
        int offline, throttled;
        std::uint64_t done, checking;
        TransferState want;
        std::optional<transfer::WaitingReason> reason;
    };
    using R = transfer::WaitingReason;
    // The file has 10 bytes, so done = 5 means bytes are still to come and done = 10 means all are
    // in. Waiting needs both a stall of more than 2000 ms and a waiter: 2500 with one offline
    // waiter is waiting, while 2000 with the same waiter is still running. Verifying needs all
    // bytes in and a check under way.
    const std::vector<Case> cases = {
        {"stalled and offline", 2500, 1, 0, 5, 0, TransferState::waiting, R::offline},
        {"throttled wins over offline", 2500, 1, 1, 5, 0, TransferState::waiting, R::cap},
        {"exactly 2 s is not stalled", 2000, 1, 0, 5, 0, TransferState::running, std::nullopt},
        {"a waiter without a stall", 100, 1, 0, 5, 0, TransferState::running, std::nullopt},
        {"all bytes in while checking", 100, 0, 0, 10, 1, TransferState::verifying, std::nullopt},
        {"checking while bytes still come", 100, 0, 0, 5, 1, TransferState::running, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        {
            // The guard lives in its own block so that it is released before tick and snapshot,
            // which work on the same model. Every field the rule reads is set again here, so
            // nothing carries over from the case before.
            auto m = inner.model_.lock();
            m->transfer.state = TransferState::running;
            m->transfer.files = {{"f", 10, c.done, FileState::running, std::nullopt}};
            m->last_progress = t0;
            m->offline_waiters = c.offline;
            m->throttled_waiters = c.throttled;
            m->checking = c.checking;
            m->rate.reset();
        }
        inner.tick(t0 + milliseconds(c.since_bytes_ms));
        const auto t = d.snapshot();
        EXPECT_EQ(t.state, c.want);
        EXPECT_EQ(t.waiting_reason, c.reason);
    }
    // A paused record is left alone.
    inner.model_.lock()->transfer.state = TransferState::paused;
    // The last case left half the bytes missing and no waiters, so a running record would be shown
    // as running here. Paused has to survive that, or a tick arriving late would undo the user's
    // pause.
    inner.tick(t0 + milliseconds(9000));
    EXPECT_EQ(d.snapshot().state, TransferState::paused);
}

// A selection always asks for its items: one the service no longer has is recorded failed and
// the download does not end done.
class SelectionTest : public ::testing::Test {
  protected:
    // Hands out one fixed token and ignores refusals. It has to belong to a member of the seeded
    // workspace: an outsider's batch comes back empty, and then notes.txt would fail along with
    // the missing file.
    class Token : public AccessToken {
      public:
        std::expected<std::string, SendError> token() override {
            return std::string("at_demo_user");
        }
        void refused(std::string_view) override {}
    };
};

TEST_F(SelectionTest, AFileTheServiceNoLongerHasFailsTheDownload) {
    const auto seed = testkit::load_seed(TUNDRO_STANDIN_DEFAULT_SEED);
    ASSERT_TRUE(seed);
    auto standin = testkit::start_standin(*seed);
    ASSERT_NE(standin, nullptr);
    const SendApi api(Endpoints{standin->base_url(), "sb_publishable_standin", true},
                      std::make_shared<Token>());
    // The first id is in the default seed and the second is not, so one download meets both a file
    // that arrives and one that the service leaves out of its answer.
    std::vector<AssetItem> items{
        AssetItem::media("5a0d6e5b-b16f-4fdc-8fac-7e6c8b9aaf06", "notes.txt").value(),
        AssetItem::media("00000000-0000-0000-0000-000000000001", "gone.mov").value()};
    auto files = std::make_shared<AssetFiles>(AssetFiles::create(api, items).value());

    testkit::TempDir dir;
    DownloadOptions options;
    options.destination = dir / "dest";
    options.data_dir = dir / "data";
    options.tuning = small_tuning();
    auto d = Download::for_assets(files, options);
    ASSERT_TRUE(d) << d.error().message();
    // One missing file decides the outcome of the whole download, yet the other is still fetched
    // and kept, as the counts and the content below show.
    EXPECT_EQ(d->run().kind, Outcome::Kind::failed);
    const auto t = d->snapshot();
    ASSERT_EQ(t.files.size(), 2u);
    EXPECT_EQ(t.files_failed, 1u);
    EXPECT_EQ(t.files_done, 1u);
    EXPECT_EQ(read_file(dir / "dest/notes.txt"), "hello world\n");
    const auto gone = std::find_if(t.files.begin(), t.files.end(),
                                   [](const auto& f) { return f.state == FileState::failed; });
    EXPECT_EQ(gone->error, std::optional<std::string>(std::string(assets::kGone)));
    // The service gave no path for this file, so the name chosen when the item was made is what
    // the user sees.
    EXPECT_EQ(gone->path, "gone.mov");

    // The next run asks for the missing file again and still does not claim done.
    auto again = Download::for_assets(files, options);
    // The same options mean the same data folder, so this run starts from the rows saved by the
    // first. The failed row must not be taken as settled: with notes.txt already done, skipping it
    // would let the download end as done.
    ASSERT_TRUE(again);
    EXPECT_EQ(again->run().kind, Outcome::Kind::failed);
}

}  // namespace
}  // namespace tundro::download
