// Downloads of a review link from the stand-in, with the storage faults a user meets.
#include <gtest/gtest.h>

#include <thread>

#include "engine/download/tests/download_fixture.h"

namespace tundro::download {
namespace {

using namespace testing;
using std::chrono::seconds;
using transfer::FileState;
using transfer::TransferState;

constexpr std::uint64_t KiB = 1024;

TEST_F(DownloadTest, DownloadsEveryFileVerifiedWithAHashList) {
    start({{"r1", "Day 1/A001.mov", 200 * KiB + 17},
           {"r2", "notes.txt", 12},
           {"r3", "empty.txt", 0},
           {"r4", "nomd5.bin", 70 * KiB, false}});
    auto d = make();
    EXPECT_EQ(d.snapshot().state, TransferState::queued);
    const auto outcome = d.run();
    EXPECT_EQ(outcome.kind, Outcome::Kind::done);
    for (const auto* p : {"Day 1/A001.mov", "notes.txt", "empty.txt", "nomd5.bin"})
        expect_file(p);
    EXPECT_FALSE(std::filesystem::exists(dir_ / "dest/Day 1/A001.mov.orvelpart"));

    const auto t = d.snapshot();
    EXPECT_EQ(t.state, TransferState::done);
    EXPECT_EQ(t.files_verified, 3u);
    EXPECT_EQ(t.files_unchecked, 1u);
    EXPECT_EQ(t.bytes_done, t.bytes_total);
    ASSERT_TRUE(t.finished_at);
    ASSERT_TRUE(t.mhl_path);
    const auto mhl = read_file(*t.mhl_path);
    EXPECT_NE(mhl.find("Day 1/A001.mov"), std::string::npos);
    EXPECT_EQ(mhl.find("nomd5.bin"), std::string::npos);  // unchecked files are not listed

    const auto rows = saved_transfers(dir_ / "data");
    ASSERT_TRUE(rows);
    ASSERT_EQ(rows->size(), 1u);
    EXPECT_EQ(rows->front().state, "done");
    EXPECT_EQ(rows->front().id, d.id());
    // Each finished file was reported to the link.
    EXPECT_EQ(calls("link-download-done"), 3u);  // the empty file is not reported
}

// One file of three ranges fetched one request at a time, so each fault meets a known request.
struct StorageCase {
    const char* name;
    testkit::Fault fault;
    FileState want;
    const char* error;  // for a failed file
    std::vector<std::chrono::milliseconds> sleeps;
};

testkit::Fault fault(testkit::FaultKind kind, std::uint64_t nth = 1, std::uint64_t times = 1) {
    testkit::Fault f;
    f.kind = kind;
    f.method = "GET";
    f.path = "/d1/*";
    f.nth = nth;
    f.times = times;
    return f;
}
testkit::Fault status(int code, std::uint64_t times = 1) {
    auto f = fault(testkit::FaultKind::Status, 1, times);
    f.status = code;
    return f;
}
testkit::Fault with(testkit::Fault f, auto edit) {
    edit(f);
    return f;
}

TEST_F(DownloadTest, StorageAnswers) {
    using K = testkit::FaultKind;
    using ms = std::chrono::milliseconds;
    const std::vector<StorageCase> cases = {
        {"a total that differs restarts the file",
         with(fault(K::WrongContentRange, 2), [](auto& f) { f.which = "total"; }),
         FileState::verified,
         "",
         {}},
        {"a range that differs fails",
         with(fault(K::WrongContentRange, 2), [](auto& f) { f.which = "start"; }),
         FileState::failed,
         "ORVEL sent the wrong part of the file.",
         {}},
        {"one byte more fails",
         with(status(206),
              [](auto& f) {
                  f.body = std::string(65537, 'x');
                  f.headers = {{"Content-Range", "bytes 0-65535/196508"}};
              }),
         FileState::failed,
         "ORVEL sent more of the file than was asked for.",
         {}},
        {"the whole file for a range fails",
         with(status(200), [](auto& f) { f.body = "whole"; }),
         FileState::failed,
         "ORVEL sent the whole file where part of it was asked for.",
         {}},
        {"a redirect is not followed",
         with(fault(K::Redirect), [](auto& f) { f.location = "http://127.0.0.1:9/elsewhere"; }),
         FileState::failed,
         "ORVEL refused this download.",
         {}},
        {"410 is final", status(410), FileState::failed, "ORVEL refused this download.", {}},
        {"404 once renews the address", status(404), FileState::verified, "", {}},
        {"404 twice is gone",
         status(404, 2),
         FileState::failed,
         "This file is gone from ORVEL.",
         {}},
        {"416 restarts the file", status(416), FileState::verified, "", {}},
        {"503 three times waits 1, 2, 4 s",
         status(503, 3),
         FileState::verified,
         "",
         {ms(1000), ms(2000), ms(4000)}},
        {"503 seven times fails",
         status(503, 7),
         FileState::failed,
         "ORVEL's download server isn't answering.",
         {ms(1000), ms(2000), ms(4000), ms(8000), ms(16000), ms(30000)}},
        {"429 and 408 count alike", status(429, 2), FileState::verified, "", {ms(1000), ms(2000)}},
        {"an expired address is renewed", fault(K::Expired), FileState::verified, "", {}},
        {"403 four times fails",
         status(403, 4),
         FileState::failed,
         "ORVEL refused access to this file.",
         {}},
        {"lost connections wait and never fail",
         fault(K::CloseBeforeHeaders, 1, 5),
         FileState::verified,
         "",
         {ms(1000), ms(2000), ms(4000), ms(8000), ms(16000)}},
        {"a cut with progress retries after 1 s",
         with(fault(K::CloseAfterBytes, 1, 2), [](auto& f) { f.bytes = 1000; }),
         FileState::verified,
         "",
         {ms(1000), ms(1000)}},
        {"a short body resumes",
         with(fault(K::ShortBody, 2), [](auto& f) { f.bytes = 1; }),
         FileState::verified,
         "",
         {ms(1000)}},
        {"a changed ETag restarts", fault(K::ChangedEtag, 2), FileState::verified, "", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sub_ = c.name;
        sleeps_.lock()->clear();
        start({{"r1", "clip.mov", 3 * 65536 - 100}});
        standin_->add_fault(c.fault);
        auto tuning = small_tuning();
        tuning.ranges_initial = 1;
        tuning.ranges_max = 1;
        auto d = make(tuning);
        d.run();
        const auto t = d.snapshot();
        ASSERT_EQ(t.files.size(), 1u);
        EXPECT_EQ(t.files[0].state, c.want);
        if (c.want == FileState::failed) {
            EXPECT_EQ(t.files[0].error, std::optional<std::string>(c.error));
            EXPECT_EQ(t.state, TransferState::failed);
            EXPECT_FALSE(std::filesystem::exists(root() / "dest/clip.mov.orvelpart"));
        } else {
            expect_file("clip.mov");
        }
        EXPECT_EQ(sleeps(), c.sleeps);
    }
}

// Two ranges refused together renew the address once; the other repeats with the new one.
TEST_F(DownloadTest, ExpiredAddressesRenewOnceForConcurrentRanges) {
    start({{"r1", "big.mov", 8 * 65536}});
    auto slow = fault(testkit::FaultKind::Latency, 1, 2);
    slow.ms = 300;  // both are sent before either refusal comes back
    standin_->add_fault(slow);
    standin_->add_fault(fault(testkit::FaultKind::Expired, 1, 2));
    auto tuning = small_tuning();
    tuning.ranges_initial = 2;
    auto d = make(tuning);
    EXPECT_EQ(d.run().kind, Outcome::Kind::done);
    expect_file("big.mov");
    EXPECT_EQ(calls("link-download-grant"), 1u);
}

TEST_F(DownloadTest, StalledBodyIsCutAndResumed) {
    start({{"r1", "clip.mov", 2 * 65536}});
    read_timeout_ = std::chrono::milliseconds(300);
    auto f = fault(testkit::FaultKind::Stall);
    f.bytes = 1000;
    f.ms = 3000;
    standin_->add_fault(f);
    auto d = make();
    EXPECT_EQ(d.run().kind, Outcome::Kind::done);
    expect_file("clip.mov");
    EXPECT_EQ(sleeps().size(), 1u);
}

TEST_F(DownloadTest, ChecksumMismatchDownloadsAgainOnceThenFails) {
    start({{"r1", "good.mov", 1000}, {"r2", "bad.mov", 1000}});
    // good.mov's first answer is the right length but wrong bytes; bad.mov's MD5 never matches.
    auto corrupt = status(206);
    corrupt.path = "/d1/*";
    corrupt.body = std::string(1000, 'z');
    corrupt.content_type = "application/octet-stream";
    corrupt.headers = {{"Content-Range", "bytes 0-999/1000"}};
    standin_->add_fault(corrupt);
    standin_->state().write(
        [](json& s) { s["review_links"][0]["files"][1]["md5"] = std::string(32, 'a'); });
    auto tuning = small_tuning();
    tuning.files_at_once = 1;
    auto d = make(tuning);
    EXPECT_EQ(d.run().kind, Outcome::Kind::failed);
    const auto t = d.snapshot();
    EXPECT_EQ(t.files[0].state, FileState::verified);
    expect_file("good.mov");
    EXPECT_EQ(t.files[1].state, FileState::failed);
    EXPECT_EQ(t.files[1].error,
              std::optional<std::string>("It didn't match ORVEL's checksum, twice."));
    EXPECT_EQ(gets(), 4u);  // each file fetched twice
}

TEST_F(DownloadTest, PauseThenResumeFinishes) {
    start({{"r1", "a.mov", 6 * 65536}, {"r2", "b.mov", 6 * 65536}});
    auto f = fault(testkit::FaultKind::Latency, 1, 0);
    f.ms = 20;
    standin_->add_fault(f);
    auto d = make();
    auto sub = d.subscribe();
    std::jthread pauser([&] {
        // Pause as soon as some bytes are in.
        while (auto t = sub.next_for({}, seconds(10))) {
            if (t->bytes_done > 0) break;
        }
        d.pause();
    });
    const auto first = d.run();
    pauser.join();
    if (first.kind == Outcome::Kind::paused) {
        EXPECT_EQ(d.snapshot().state, TransferState::paused);
        EXPECT_EQ(saved_transfers(dir_ / "data")->front().state, "paused");
    }
    EXPECT_EQ(d.run().kind, Outcome::Kind::done);
    expect_file("a.mov");
    expect_file("b.mov");
}

TEST_F(DownloadTest, CancelIsFinalAndRemovesPartialFiles) {
    start({{"r1", "a.mov", 4 * 65536}});
    standin_->add_fault(fault(testkit::FaultKind::CloseBeforeHeaders, 1, 0));
    block_sleeps_ = true;
    auto d = make();
    std::jthread runner([&] { EXPECT_EQ(d.run().kind, Outcome::Kind::cancelled); });
    while (sleeps().empty())
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_TRUE(std::filesystem::exists(dir_ / "dest/a.mov.orvelpart"));
    d.cancel();
    runner.join();
    d.pause();  // quitting pauses every job; the cancel must stay
    EXPECT_EQ(d.run().kind, Outcome::Kind::cancelled);
    EXPECT_FALSE(std::filesystem::exists(dir_ / "dest/a.mov.orvelpart"));
    EXPECT_TRUE(saved_transfers(dir_ / "data")->empty());
    const auto t = d.snapshot();
    EXPECT_EQ(t.state, TransferState::failed);
    EXPECT_EQ(t.error, std::optional<std::string>("Cancelled."));
}

TEST_F(DownloadTest, ResumeAfterRestartKeepsFinishedFiles) {
    start({{"r1", "a.mov", 3 * 65536}, {"r2", "b.mov", 100}});
    {
        auto d = make();
        ASSERT_EQ(d.run().kind, Outcome::Kind::done);
    }
    std::filesystem::remove(dir_ / "dest/b.mov");
    standin_->log().clear();
    auto again = make();
    EXPECT_EQ(again.snapshot().state, TransferState::done);
    EXPECT_EQ(again.run().kind, Outcome::Kind::done);
    expect_file("b.mov");
    // Only the missing file was asked for, by reference.
    const auto batches = standin_->log().find("POST", "/functions/v1/client-portal");
    ASSERT_FALSE(batches.empty());
    const auto body = json::parse(batches.front().body);
    ASSERT_TRUE(body.contains("items"));
    EXPECT_EQ(body["items"], json::parse(R"([{"revisionId":"r2"}])"));
    EXPECT_EQ(gets(), 1u);
}

}  // namespace
}  // namespace tundro::download
