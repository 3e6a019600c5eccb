// Downloads whose files, ranges, ticker and waits run on threads of their own while the test
// pauses, cancels or changes the disk under them.
#include <gtest/gtest.h>

#include <barrier>
#include <functional>
#include <set>
#include <thread>

#include "engine/download/tests/download_fixture.h"
#include "engine/hashlists/tests/hashlists_fixture.h"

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

// Two ranges refused together renew the address once; the other repeats with the new one.
TEST_F(DownloadTest, ConcurrentRefusalsRenewTheAddressOnce) {
    const std::vector<std::pair<const char*, testkit::Fault>> cases = {
        {"expired", fault(testkit::FaultKind::Expired, 1, 2)},
        {"403", status(403, 2)},
    };
    for (const auto& [name, refusal] : cases) {
        SCOPED_TRACE(name);
        sub_ = name;
        start({{"r1", "big.mov", 8 * 65536}});
        auto slow = fault(testkit::FaultKind::Latency, 1, 2);
        slow.ms = 300;  // both are sent before either refusal comes back
        standin_->add_fault(slow);
        standin_->add_fault(refusal);
        auto tuning = small_tuning();
        tuning.ranges_initial = 2;
        auto d = make(tuning);
        EXPECT_EQ(d.run().kind, Outcome::Kind::done);
        expect_file("big.mov");
        EXPECT_EQ(calls("link-download-grant"), 1u);
    }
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
        until(sub, [](const transfer::Transfer& t) { return t.bytes_done > 0; });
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
    wait_for_sleep();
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

TEST_F(DownloadTest, CancelDuringARateLimitWait) {
    start({{"r1", "f1", 10}},
          {{"refuse",
            {{"link-download-batch", {{"status", 429}, {"body", {{"error", "rate_limited"}}}}}}}});
    block_sleeps_ = true;
    auto d = make();
    std::jthread runner([&] { EXPECT_EQ(d.run().kind, Outcome::Kind::cancelled); });
    wait_for_sleep();
    d.cancel();
    runner.join();
    // A rate limit starts at the fourth step of the back-off.
    EXPECT_EQ(sleeps(), (std::vector<milliseconds>{milliseconds(16000)}));
}

// A first plan cut short leaves no rows: the next run lists the whole link again, so a file of
// the link is never silently left out and the download cannot end done without it.
TEST_F(DownloadTest, AFirstPlanCutShortRecordsNothing) {
    start({{"r1", "a.mov", 100}, {"r2", "b.mov", 100}, {"r3", "c.mov", 100}},
          {{"refuse", {{"link-assets", {{"status", 503}, {"body", {{"error", "trouble"}}}}}}}});
    // c.mov is offered only in the browser, so planning asks for the names of the link's files.
    standin_->state().write(
        [](json& s) { s["review_links"][0]["files"][2]["skip"] = "slow_path"; });
    block_sleeps_ = true;
    auto d = make();
    std::jthread runner([&] { EXPECT_EQ(d.run().kind, Outcome::Kind::paused); });
    wait_for_sleep();  // the names call meets service trouble and waits
    d.pause();
    runner.join();
    EXPECT_TRUE(Ledger::open(root() / "data")->files(d.id())->empty());

    standin_->state().write([](json& s) { s["review_links"][0].erase("refuse"); });
    block_sleeps_ = false;
    EXPECT_EQ(d.run().kind, Outcome::Kind::failed);
    const auto t = d.snapshot();
    ASSERT_EQ(t.files.size(), 3u);
    EXPECT_EQ(t.files_failed, 1u);
    expect_file("a.mov");
    expect_file("b.mov");
}

// With the network gone the download shows offline once 2 s pass without a byte, and waits
// without failing until it is paused.
TEST_F(DownloadTest, LostNetworkShowsOfflineAndNeverFails) {
    start({{"r1", "a.mov", 65536}});
    standin_->add_fault(fault(testkit::FaultKind::CloseBeforeHeaders, 1, 0));
    block_sleeps_ = true;
    fake_clock_ = true;
    auto d = make();
    auto sub = d.subscribe();
    std::jthread runner([&] { EXPECT_EQ(d.run().kind, Outcome::Kind::paused); });
    wait_for_sleep();
    EXPECT_NE(d.snapshot().state, TransferState::waiting);  // no time has passed
    clock_ms_ = 2500;
    const auto waiting =
        until(sub, [](const transfer::Transfer& t) { return t.state == TransferState::waiting; });
    ASSERT_TRUE(waiting);
    EXPECT_EQ(waiting->waiting_reason, transfer::WaitingReason::offline);
    EXPECT_EQ(waiting->files.at(0).state, FileState::running);
    d.pause();
    runner.join();
    const auto t = d.snapshot();
    EXPECT_EQ(t.state, TransferState::paused);
    EXPECT_EQ(t.files.at(0).state, FileState::queued);
    EXPECT_FALSE(t.error);
}

// Files waiting to be verified hold no fetching worker: with both verification slots held and
// one file fetched at a time, every file is still fetched before any is verified.
TEST_F(DownloadTest, FilesWaitingToBeVerifiedDoNotHoldUpFetching) {
    auto tuning = small_tuning();
    tuning.files_at_once = 1;
    std::vector<FileSeed> seeds;
    for (int i = 0; i < 6; ++i)
        seeds.push_back({"r" + std::to_string(i), "f" + std::to_string(i) + ".mov", 2 * 65536});
    start(seeds);
    auto d = make(tuning);
    auto& slots = d.inner()->verify_slots_;
    slots.acquire();
    slots.acquire();
    auto sub = d.subscribe();
    Outcome outcome;
    std::jthread runner([&] { outcome = d.run(); });
    const auto fetched = until(sub, [](const transfer::Transfer& t) {
        return t.files.size() == 6 && t.bytes_total > 0 && t.bytes_done == t.bytes_total &&
               t.state == TransferState::verifying;
    });
    EXPECT_TRUE(fetched) << "files waiting to be verified held up the fetching of the others";
    if (fetched) {
        EXPECT_EQ(fetched->files_verified, 0u);
    } else {
        d.pause();
    }
    slots.release();
    slots.release();
    runner.join();
    if (!fetched) return;
    EXPECT_EQ(outcome.kind, Outcome::Kind::done);
    for (const auto& s : seeds)
        expect_file(s.path);
}

// The test holds both verification slots, so a finished file waits in `verifying` while the
// test changes its world; then the verification runs.
TEST_F(DownloadTest, WhatHappensWhileAFileWaitsToBeVerified) {
    struct Case {
        const char* name;
        bool wrong_md5;
        std::function<void(const std::filesystem::path& root, const Download&)> meanwhile;
        Outcome::Kind outcome;
        FileState state;
        const char* error;
        bool partial_stays;
        const char* final_holds;  // "" for the downloaded bytes
    };
    const std::vector<Case> cases = {
        {"a pause during the read-back puts the file back in the queue", false,
         [](const std::filesystem::path&, const Download& d) { d.pause(); }, Outcome::Kind::paused,
         FileState::queued, nullptr, true, nullptr},
        {"a file the user put at the name is never replaced", false,
         [](const std::filesystem::path& root, const Download&) {
             std::ofstream(root / "dest/clip.mov") << "mine";
         },
         Outcome::Kind::failed, FileState::failed,
         "A different file with this name is already in the folder.", true, "mine"},
        // Without its rows the ledger counts every mismatch as the first; the job's own count
        // still ends the repeats.
        {"a mismatch the ledger forgets still fails on the second", true,
         [](const std::filesystem::path& root, const Download& d) {
             auto ledger = Ledger::open(root / "data");
             ASSERT_TRUE(ledger);
             ASSERT_TRUE(ledger->remove_transfer(d.id()));
         },
         Outcome::Kind::failed, FileState::failed, "It didn't match ORVEL's checksum, twice.",
         false, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sub_ = c.name;
        start({{"r1", "clip.mov", 2 * 65536}});
        if (c.wrong_md5) {
            standin_->state().write(
                [](json& s) { s["review_links"][0]["files"][0]["md5"] = std::string(32, 'a'); });
        }
        auto d = make();
        auto& slots = d.inner()->verify_slots_;
        slots.acquire();
        slots.acquire();
        auto sub = d.subscribe();
        Outcome outcome;
        std::jthread runner([&] { outcome = d.run(); });
        // A download that repeats for ever is paused, so the case fails instead of hanging.
        std::jthread watchdog([&](std::stop_token own) {
            if (base::sleep_for(own, seconds(20))) d.pause();
        });
        const auto verifying = until(sub, [](const transfer::Transfer& t) {
            return !t.files.empty() && t.files[0].state == FileState::verifying;
        });
        EXPECT_TRUE(verifying);
        c.meanwhile(root(), d);
        slots.release();
        slots.release();
        runner.join();
        watchdog.request_stop();

        EXPECT_EQ(outcome.kind, c.outcome);
        const auto t = d.snapshot();
        EXPECT_EQ(t.files.at(0).state, c.state);
        EXPECT_EQ(t.files[0].error, c.error ? std::optional<std::string>(c.error) : std::nullopt);
        EXPECT_EQ(std::filesystem::exists(root() / "dest/clip.mov.orvelpart"), c.partial_stays);
        if (c.final_holds) {
            EXPECT_EQ(read_file(root() / "dest/clip.mov"), c.final_holds);
        }
        if (c.wrong_md5) {
            EXPECT_EQ(gets(), 4u);  // two ranges, fetched twice
        }
        if (c.outcome == Outcome::Kind::paused) {
            // Its ranges stayed durable: the next run fetches nothing again.
            const auto fetched = gets();
            EXPECT_EQ(d.run().kind, Outcome::Kind::done);
            expect_file("clip.mov");
            EXPECT_EQ(gets(), fetched);
        }
    }
}

// The user's "Download all" of two review links into one folder: both downloads end at about
// the same moment and each adds its hash list to the folder's history. Every generation is
// kept, numbered once and recorded in the chain with the C4 of its own file.
TEST_F(DownloadTest, TwoDownloadsIntoOneFolderKeepBothHashLists) {
    constexpr int links = 2;
    constexpr int trials = 30;
    constexpr std::uint64_t size = 3000;
    json seeded = json::array();
    json objects = json::array();
    for (int l = 0; l < links; ++l) {
        const auto object = "obj/l" + std::to_string(l);
        objects.push_back({{"key", object}, {"size", size}, {"seed", l + 1}});
        const auto path = "clip " + std::to_string(l) + ".mov";
        seeded.push_back(
            {{"token", "DownloadLink_010" + std::to_string(l)},
             {"requires_identity", false},
             {"files", json::array({{{"revision_id", "r" + std::to_string(l)},
                                     {"path", path},
                                     {"name", path},
                                     {"size", size},
                                     {"object", object},
                                     {"md5", testkit::md5_hex(bytes_of(l + 1, size))}}})}});
    }
    standin_ = testkit::start_standin(json{{"review_links", seeded}, {"files", objects}});
    ASSERT_NE(standin_, nullptr);
    std::vector<std::shared_ptr<ReviewLink>> clients;
    for (int l = 0; l < links; ++l) {
        const std::string token = "DownloadLink_010" + std::to_string(l);
        clients.push_back(std::make_shared<ReviewLink>(
            Endpoints{standin_->base_url(), kKey, true},
            PastedLink{token, "https://share.orvel.io/" + token},
            std::make_shared<KeychainSessions>(std::make_shared<MemoryKeychain>())));
    }

    for (int trial = 0; trial < trials; ++trial) {
        SCOPED_TRACE(trial);
        sub_ = "trial " + std::to_string(trial);
        std::vector<Download> downloads;
        for (int l = 0; l < links; ++l) {
            auto d = Download::create(clients[l], options(), env());
            ASSERT_TRUE(d) << d.error().message();
            downloads.push_back(std::move(*d));
        }
        std::barrier start(links);
        std::vector<Outcome::Kind> outcomes(links, Outcome::Kind::failed);
        {
            std::vector<std::jthread> runs;
            for (int l = 0; l < links; ++l) {
                runs.emplace_back([&, l] {
                    start.arrive_and_wait();
                    outcomes[l] = downloads[l].run().kind;
                });
            }
        }
        std::set<std::filesystem::path> written;
        for (int l = 0; l < links; ++l) {
            EXPECT_EQ(outcomes[l], Outcome::Kind::done);
            const auto t = downloads[l].snapshot();
            ASSERT_TRUE(t.mhl_path.has_value());
            written.insert(*t.mhl_path);
            EXPECT_NE(read_file(*t.mhl_path).find("clip " + std::to_string(l) + ".mov"),
                      std::string::npos);
        }
        EXPECT_EQ(written.size(), static_cast<std::size_t>(links));
        hashlists_test::expect_whole_history(root() / "dest/ascmhl", links);
        if (HasFailure()) break;
    }
}

}  // namespace
}  // namespace tundro::download
