// Downloads of a review link from the stand-in, with the storage faults a user meets.
#include <gtest/gtest.h>

#include "engine/download/tests/download_fixture.h"

namespace tundro::download {
namespace {

using namespace testing;
using transfer::FileState;
using transfer::TransferState;

// One file of three ranges fetched one request at a time, so each fault meets a known request.
struct StorageCase {
    // Also used as the case's folder name through sub_, so it has to be unique in the table and
    // free of slashes.
    const char* name;
    testkit::Fault fault;
    FileState want;
    const char* error;  // for a failed file
    // The exact back-offs in order. They double from 1 s and are held at 30 s, so seven 503
    // answers give six waits, the last being 30 s instead of 32, and the seventh answer fails the
    // file. An empty list means the download renewed, restarted or gave up without waiting.
    std::vector<std::chrono::milliseconds> sleeps;
};

TEST_F(DownloadTest, StorageAnswers) {
    using K = testkit::FaultKind;
    using ms = std::chrono::milliseconds;
    // The file has 196508 bytes, so its ranges are 0-65535, 65536-131071 and 131072-196507. A
    // fault with nth 2 strikes after one range has already arrived. Bytes received before a cut
    // count as progress and bring the back-off to 1 s again, which is why two cuts after 1000
    // bytes wait 1 s and 1 s, while five lost connections climb to 16 s.
    const std::vector<StorageCase> cases = {
        {"a total that differs restarts the file",
         with(fault(K::WrongContentRange, 2), [](auto& f) { f.which = "total"; }),
         FileState::verified,
         "",
         {}},
        {"a total of * is accepted",
         with(status(206),
              [](auto& f) {
                  // These are the object's real first 65536 bytes, so the finished file still
                  // matches its MD5 and the unknown total is the one thing being tried.
                  f.body = bytes_of(1, 65536);
                  f.content_type = "application/octet-stream";
                  f.headers = {{"Content-Range", "bytes 0-65535/*"}};
              }),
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
                  // One byte more than the range of 65536. The header below names the right range
                  // and the right total, so the body's length alone is wrong.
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
        {"429 twice waits 1, 2 s", status(429, 2), FileState::verified, "", {ms(1000), ms(2000)}},
        {"408 counts as trouble", status(408, 2), FileState::verified, "", {ms(1000), ms(2000)}},
        {"500 counts as trouble", status(500), FileState::verified, "", {ms(1000)}},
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
        // The list belongs to the fixture and outlives a case, so it is emptied for the exact
        // comparison at the end of the loop.
        sleeps_.lock()->clear();
        // Being 100 bytes short of three full ranges makes the last one 65436 bytes long, so a
        // partial final range is covered in every case.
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
            // The whole sentence is compared, so a change of wording in the engine has to be made
            // in the table too.
            EXPECT_EQ(t.files[0].error, std::optional<std::string>(c.error));
            // A signed address is a credential: no sentence carries it.
            EXPECT_EQ(t.files[0].error->find("/d1/"), std::string::npos);
            // One failed file is enough to fail the whole transfer.
            EXPECT_EQ(t.state, TransferState::failed);
            // A failed file leaves no partial file behind in the user's folder.
            EXPECT_FALSE(std::filesystem::exists(root() / "dest/clip.mov.orvelpart"));
        } else {
            expect_file("clip.mov");
        }
        // Number, order and length must all match. This works because a single range is fetched at
        // a time, so the waits of two ranges cannot mix.
        EXPECT_EQ(sleeps(), c.sleeps);
    }
}

// The link's calls are redirected from https to plain http: the plain server is never asked,
// and the download fails with the refusal's sentence at once instead of waiting as offline
// and asking again.
TEST_F(DownloadTest, ARedirectToHttpFailsTheDownload) {
    // Set before start(), which picks the listener, the certificate and the link's address from
    // it.
    https_ = true;
    start({{"r1", "a.mov", 1000}});
    standin_->add_fault({.kind = testkit::FaultKind::Redirect,
                         .method = "POST",
                         .path = "/functions/v1/client-portal",
                         .times = 0,
                         .status = 302,
                         .location = standin_->base_url() + "/functions/v1/client-portal"});
    auto d = make();
    // A download that waits would ask for ever: it is paused, so the case fails instead.
    std::jthread watchdog([&](std::stop_token own) {
        // The fake wait returns at once, so a download that took the redirect for being offline
        // would soon record more than three waits. The thread is declared after the download and
        // so is joined before the download is destroyed.
        while (base::sleep_for(own, milliseconds(50))) {
            if (sleeps().size() > 3) {
                d.pause();
                return;
            }
        }
    });
    const auto outcome = d.run();
    watchdog.request_stop();
    EXPECT_EQ(outcome.kind, Outcome::Kind::failed);
    const auto t = d.snapshot();
    EXPECT_EQ(t.state, TransferState::failed);
    // The sentence names the https server that sent the redirect, not the address it pointed to.
    EXPECT_EQ(t.error, "Unexpected answer from ORVEL: a redirect from https to http (" +
                           standin_->secure_base_url() + ")");
    EXPECT_TRUE(sleeps().empty());
    // One call over https, and none of it reached the plain listener.
    EXPECT_EQ(standin_->log().find("POST", "/functions/v1/client-portal").size(), 1u);
}

TEST_F(DownloadTest, StalledBodyIsCutAndResumed) {
    start({{"r1", "clip.mov", 2 * 65536}});
    // Long enough that a loaded machine's answer is not taken for a stall; the stall is longer.
    read_timeout_ = std::chrono::milliseconds(2000);
    // The 6000 ms stall outlasts the 2000 ms read timeout by 4 s, so the client ends this request
    // and asks again.
    auto f = fault(testkit::FaultKind::Stall);
    f.bytes = 1000;
    f.ms = 6000;
    standin_->add_fault(f);
    // make() copies the read timeout into the environment, so the timeout has to be set by now.
    auto d = make();
    EXPECT_EQ(d.run().kind, Outcome::Kind::done);
    expect_file("clip.mov");
    // Only the stalled request backs off; the file's other range arrives without a wait.
    EXPECT_EQ(sleeps().size(), 1u);
}

// A first mismatch downloads the file again; a second fails it.
TEST_F(DownloadTest, ChecksumMismatchDownloadsAgainOnceThenFails) {
    struct Case {
        const char* name;
        bool first_answer_corrupt;  // the right length, the wrong bytes
        bool md5_never_matches;
        FileState want;
    };
    const std::vector<Case> cases = {
        {"a corrupt first copy is fetched again", true, false, FileState::verified},
        {"a checksum that never matches fails", false, true, FileState::failed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sub_ = c.name;
        // 1000 bytes fit in one range, so each full copy costs exactly one GET and the count at
        // the end equals the number of copies fetched.
        start({{"r1", "clip.mov", 1000}});
        if (c.first_answer_corrupt) {
            auto corrupt = status(206);
            corrupt.body = std::string(1000, 'z');
            corrupt.content_type = "application/octet-stream";
            // The header fits the file, so the answer passes the range checks and the wrong bytes
            // come to light only when the MD5 is compared.
            corrupt.headers = {{"Content-Range", "bytes 0-999/1000"}};
            standin_->add_fault(corrupt);
        }
        if (c.md5_never_matches) {
            // The listing is changed while the object stays as it was: both copies arrive intact,
            // and both differ from this well-formed but wrong checksum.
            standin_->state().write(
                [](json& s) { s["review_links"][0]["files"][0]["md5"] = std::string(32, 'a'); });
        }
        auto d = make();
        EXPECT_EQ(d.run().kind,
                  c.want == FileState::verified ? Outcome::Kind::done : Outcome::Kind::failed);
        const auto t = d.snapshot();
        EXPECT_EQ(t.files.at(0).state, c.want);
        if (c.want == FileState::verified) {
            expect_file("clip.mov");
        } else {
            EXPECT_EQ(t.files[0].error,
                      std::optional<std::string>("It didn't match ORVEL's checksum, twice."));
            EXPECT_FALSE(std::filesystem::exists(root() / "dest/clip.mov.orvelpart"));
        }
        // One case gets a bad copy and then a good one, the other two copies that are both
        // rejected. A third GET would mean that the limit of one repeat no longer holds.
        EXPECT_EQ(gets(), 2u);  // fetched twice
    }
}

TEST_F(DownloadTest, ResumeAfterRestartKeepsFinishedFiles) {
    start({{"r1", "a.mov", 3 * 65536}, {"r2", "b.mov", 100}});
    {
        // The inner scope destroys the first download before another one opens the same ledger and
        // folder, as a restart would.
        auto d = make();
        ASSERT_EQ(d.run().kind, Outcome::Kind::done);
    }
    std::filesystem::remove(dir_ / "dest/b.mov");
    // Cleared so that the checks below see the second run's requests alone.
    standin_->log().clear();
    auto again = make();
    // Before it runs, the new download shows the state saved in the ledger, which is still done
    // although b.mov has been deleted. It is the run that notices the missing file.
    EXPECT_EQ(again.snapshot().state, TransferState::done);
    EXPECT_EQ(again.run().kind, Outcome::Kind::done);
    expect_file("b.mov");
    // Only the missing file was asked for, by reference.
    const auto batches = standin_->log().find("POST", "/functions/v1/client-portal");
    ASSERT_FALSE(batches.empty());
    const auto body = json::parse(batches.front().body);
    ASSERT_TRUE(body.contains("items"));
    // Naming r2 alone shows that a.mov was recognised as finished and its address was not
    // requested again.
    EXPECT_EQ(body["items"], json::parse(R"([{"revisionId":"r2"}])"));
    // The 100 bytes of b.mov are one range; fetching a.mov again would have added three more GETs.
    EXPECT_EQ(gets(), 1u);
}

}  // namespace
}  // namespace tundro::download
