// The file pipeline against the stand-in: opening uploads, part addresses, part uploads and
// their status rules, completion and repairs, the file task, e-mails and the run loop.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sqlite3.h>
#include <sys/socket.h>

#include <atomic>
#include <fstream>
#include <new>
#include <set>
#include <system_error>
#include <thread>

#include "engine/send/tests/send_engine_support.h"

namespace tundro::send {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace testing;
using std::chrono::seconds;
using transfer::FileState;
using transfer::TransferState;

constexpr const char* kLink = "4a6b2c1e-8d3a-4e7f-a9b0-1c2d3e4f5a6b";
constexpr std::uint64_t kPart = 65536;

class Pipeline : public testkit::StandinTest {
  protected:
    json seed() const override { return link_seed(kLink, kPart); }

    testkit::TempDir dir;
    std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
    SendTuning tuning = [this] {
        auto t = fake_tuning(clock);
        // Long enough that a loaded machine's slow answer is not taken for a stall; the
        // tests of stalls set their own.
        t.read_timeout = seconds(30);
        return t;
    }();

    // A send to the review link of files under dir, each `size` bytes.
    SendJob send(std::vector<std::string> names, std::uint64_t size = 3 * kPart + 100,
                 std::vector<Recipient> to = {}) {
        std::vector<fs::path> paths;
        unsigned seed = 1;
        for (const auto& n : names) {
            if (!fs::exists(dir / n)) write_file(dir / n, size, seed++);
            paths.push_back(dir / n);
        }
        auto job =
            SendJob::create(api_of(standin()), SendOptions{.link = {LinkChoice::Existing{kLink}},
                                                           .ledger_dir = dir / "data",
                                                           .paths = paths,
                                                           .org_id = kOrg,
                                                           .project_id = "p",
                                                           .to = std::move(to),
                                                           .tuning = tuning});
        EXPECT_TRUE(job.has_value()) << job.error().message();
        return std::move(*job);
    }

    SendFileRow row_of(const SendJob& job, std::size_t i) {
        auto l = job.inner()->ledger.lock();
        return (*l->send_files(job.id()))[i];
    }

    std::string object_md5(const std::string& upload_id) {
        const auto row = standin().state().row("send_uploads", "id", upload_id);
        EXPECT_TRUE(row.has_value());
        return row ? row->value("md5", "") : "";
    }
};

TEST_F(Pipeline, SendsFilesAndVideosEndToEnd) {
    auto job = send({"a.mov", "b.pdf", "c.txt"}, 3 * kPart + 100,
                    {{"Ann", "ann@example.com", std::nullopt}});
    const auto outcome = job.run();
    ASSERT_EQ(outcome, SendOutcome::Done) << job.snapshot().error.value_or("");
    const auto t = job.snapshot();
    EXPECT_EQ(t.state, TransferState::done);
    EXPECT_EQ(t.files_verified, 3u);
    EXPECT_EQ(t.bytes_done, t.bytes_total);
    EXPECT_TRUE(t.finished_at.has_value());
    EXPECT_EQ(actions(standin(), "create-upload").size(), 1u);
    EXPECT_EQ(actions(standin(), "link-send-file").size(), 2u);
    for (std::size_t i = 0; i < 3; ++i) {
        const auto row = row_of(job, i);
        EXPECT_EQ(row.state, "verified");
        EXPECT_EQ(object_md5(*row.upload_id), file_md5(row.local_path)) << row.rel_path;
    }
    EXPECT_EQ(put_numbers(standin()).size(), 12u);  // 4 parts each, each once
    EXPECT_EQ(job.created().size(), 1u);
    EXPECT_EQ(job.created()[0].path, "a.mov");
    EXPECT_EQ(job.to()[0].emailed, true);
    EXPECT_EQ(standin().state().rows("notifications").size(), 1u);
    auto l = job.inner()->ledger.lock();
    EXPECT_EQ((**l->send(job.id())).state, "done");
}

// A Linux file name may hold any byte: the file is read by its own name, and only what is
// shown is made valid text.
TEST_F(Pipeline, ANameThatIsNotUtf8IsSentFromItsOwnBytes) {
    auto job = send({"b\xff.pdf"}, kPart + 1);
    ASSERT_EQ(job.run(), SendOutcome::Done) << job.snapshot().files[0].error.value_or("");
    const auto row = row_of(job, 0);
    EXPECT_EQ(row.local_path, (dir / "b\xff.pdf").string());
    EXPECT_EQ(row.rel_path, "b\xef\xbf\xbd.pdf");
    EXPECT_EQ(object_md5(*row.upload_id), file_md5(dir / "b\xff.pdf"));
}

TEST_F(Pipeline, EmptyFileGoesInOnePiece) {
    auto job = send({"empty.pdf"}, 0);
    ASSERT_EQ(job.run(), SendOutcome::Done);
    EXPECT_EQ(row_of(job, 0).mode, "single");
    EXPECT_EQ(put_numbers(standin()), (std::vector<std::uint32_t>{1}));
}

TEST_F(Pipeline, LibrarySendAsksNoPrepare) {
    write_file(dir / "clip.mov", 2 * kPart);
    const std::vector<Planned> files{{.local_path = dir / "clip.mov",
                                      .rel_path = "clip.mov",
                                      .folder_path = "",
                                      .name = "clip.mov",
                                      .size = 2 * kPart,
                                      .mtime = mtime_ns([&] {
                                          struct stat st {};
                                          ::lstat((dir / "clip.mov").c_str(), &st);
                                          return st;
                                      }())}};
    auto job =
        SendJob::create_library(api_of(standin()),
                                LibraryOptions{.ledger_dir = dir / "data",
                                               .org_id = kOrg,
                                               .project_id = "5a6b2c1e-8d3a-4e7f-a9b0-1c2d3e4f5a6b",
                                               .tuning = tuning},
                                files);
    ASSERT_TRUE(job.has_value());
    ASSERT_EQ(job->run(), SendOutcome::Done);
    EXPECT_TRUE(actions(standin(), "link-send-prepare").empty());
    const auto created = actions(standin(), "create-upload");
    ASSERT_EQ(created.size(), 1u);
    EXPECT_EQ(created[0]["projectId"], "5a6b2c1e-8d3a-4e7f-a9b0-1c2d3e4f5a6b");
    EXPECT_EQ(created[0]["newAsset"], json({{"name", "clip"}}));
    EXPECT_FALSE(created[0].contains("sentLinkId"));
}

// One opened upload of a 4-part pdf, ready for put_parts and put_part.
struct Opened4 {
    SendJob job;
    SendFileRow row;
    std::shared_ptr<FileUpload> upload;
};

class Parts : public Pipeline {
  protected:
    Opened4 open4(std::uint64_t size = 3 * kPart + 100) {
        auto job = send({"b.pdf"}, size);
        const auto prepared = job.inner()->prepare({});
        EXPECT_TRUE(prepared.has_value());
        auto row = row_of(job, 0);
        auto opened = job.inner()->open_upload(row, *prepared, {});
        EXPECT_TRUE(opened.has_value());
        auto upload = std::get<std::shared_ptr<FileUpload>>(*opened);
        return {std::move(job), std::move(row), std::move(upload)};
    }
};

TEST_F(Parts, OnlyTheUnrecordedPartsAreSent) {
    auto o = open4();
    {
        auto l = o.job.inner()->ledger.lock();
        ASSERT_TRUE(l->add_send_part(o.job.id(), "f0", 1, "\"x\"", kPart).has_value());
        ASSERT_TRUE(l->add_send_part(o.job.id(), "f0", 3, "\"y\"", kPart).has_value());
    }
    // Hold the parts (below the read time-out) so the progress can be read on their way: the
    // recorded parts count from the start.
    auto slow = fault(testkit::FaultKind::Latency, "PUT", "/u1/*", 1, 2);
    slow.ms = 150;
    standin().add_fault(slow);
    std::expected<void, FileErr> done;
    std::jthread t([&] { done = o.job.inner()->put_parts(o.upload, o.row, {}); });
    EXPECT_TRUE(eventually([&] { return o.job.snapshot().files[0].bytes_done >= 2 * kPart; }));
    t.join();
    ASSERT_TRUE(done.has_value());
    auto sent = put_numbers(standin());
    std::ranges::sort(sent);
    EXPECT_EQ(sent, (std::vector<std::uint32_t>{2, 4}));
    EXPECT_EQ(o.job.snapshot().files[0].bytes_done, 3 * kPart + 100);
    EXPECT_TRUE(o.upload->pending.lock()->empty());
}

// Part bodies go out a short queue at a time: the connection that carried them keeps little
// unsent, so the sending is done by our writes and not heaped on the receiver's acknowledgements.
TEST_F(Parts, PartConnectionsKeepAShortUnsentQueue) {
    auto o = open4();
    ASSERT_TRUE(o.job.inner()->put_parts(o.upload, o.row, {}).has_value());
    const std::string base = standin().base_url();
    const int port = std::stoi(base.substr(base.rfind(':') + 1));
    // The unsent limits of this process's connections to the stand-in (the parts' connection
    // is kept for reuse while the job lives; the service calls' have none of their own).
    std::vector<int> limits;
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
        const int fd = std::atoi(entry.path().filename().c_str());
        sockaddr_in peer{};
        socklen_t len = sizeof peer;
        if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0 ||
            peer.sin_family != AF_INET || ntohs(peer.sin_port) != port) {
            continue;
        }
        int value = 0;
        socklen_t size = sizeof value;
        if (::getsockopt(fd, IPPROTO_TCP, TCP_NOTSENT_LOWAT, &value, &size) == 0)
            limits.push_back(value);
    }
    const auto parts = std::ranges::find_if(limits, [](int v) { return v > 0; });
    ASSERT_NE(parts, limits.end()) << "no connection to the stand-in limits its unsent bytes";
    EXPECT_LE(static_cast<std::size_t>(*parts), tuning.read_chunk);
}

// Memory follows the in-flight limit, not the part count: each part's thread is joined once
// done, so its stack and guard mappings go back before the file's last part.
TEST_F(Parts, FinishedPartThreadsAreLetGo) {
    const auto mappings = [] {
        std::ifstream in("/proc/self/maps");
        std::size_t n = 0;
        for (std::string line; std::getline(in, line);)
            ++n;
        return n;
    };
    tuning.read_timeout = seconds(1);
    auto o = open4(400 * kPart);
    // One answer held past the read time-out, as a loaded machine holds some: that part goes
    // out again, and it is still one part.
    auto held = fault(testkit::FaultKind::Latency, "PUT", "/u1/*", 100);
    held.ms = 2500;
    standin().add_fault(held);
    const std::size_t before = mappings();
    std::atomic<std::size_t> most = before;
    std::atomic<bool> done = false;
    std::jthread sampler([&] {
        while (!done) {
            most = std::max(most.load(), mappings());
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
    ASSERT_TRUE(o.job.inner()->put_parts(o.upload, o.row, {}).has_value());
    most = std::max(most.load(), mappings());
    done = true;
    sampler.join();
    // What counts is every part arriving and being recorded once; a part whose answer came
    // too late is sent again, so requests may outnumber parts.
    const auto sent = put_numbers(standin());
    EXPECT_EQ(std::set<std::uint32_t>(sent.begin(), sent.end()).size(), 400u);
    EXPECT_GE(sent.size(), 401u);
    EXPECT_EQ(o.job.inner()->ledger.lock()->send_parts(o.job.id(), "f0")->size(), 400u);
    // Unjoined, the 400 finished threads would hold about 800 mappings.
    EXPECT_LT(most - before, 300u);
}

struct StatusCase {
    const char* what;
    int status;
    std::uint64_t times;  // answers of that status before the store answers itself
    std::optional<FileErr> result;
    std::vector<seconds> waits;
    std::uint64_t limit_after;  // the in-flight limit afterwards (16 at the start)
};

// Names the case in test names, which would otherwise hold the struct's bytes, addresses included.
void PrintTo(const StatusCase& c, std::ostream* os) {
    *os << c.what;
}

class PartStatus : public Parts, public ::testing::WithParamInterface<StatusCase> {};

TEST_P(PartStatus, RetriesByStatus) {
    const auto& c = GetParam();
    auto o = open4(kPart);            // one part
    o.job.inner()->inflight.set(32);  // above the floor, so that a cut shows
    standin().add_fault(status_fault("PUT", "/u1/*", c.status, {}, 1, c.times));
    const auto done = o.job.inner()->put_parts(o.upload, o.row, {});
    if (c.result) {
        ASSERT_FALSE(done.has_value()) << c.what;
        EXPECT_EQ(done.error(), *c.result) << c.what;
    } else {
        ASSERT_TRUE(done.has_value()) << c.what;
    }
    EXPECT_EQ(in_seconds(clock->waits()), c.waits) << c.what;
    EXPECT_EQ(o.job.inner()->inflight.limit(), c.limit_after) << c.what;
    EXPECT_EQ(put_numbers(standin()).size(),
              std::min<std::uint64_t>(c.times, c.status == 403 ? 4 : 9) + (c.result ? 0 : 1))
        << c.what;
    if (c.status == 403) {
        // Each 403 asks for a fresh address at once.
        EXPECT_EQ(actions(standin(), "file-upload-parts").size(),
                  std::min<std::uint64_t>(c.times, 3))
            << c.what;
    }
    if (c.result) {
        EXPECT_EQ(o.job.snapshot().files[0].bytes_done, 0u) << c.what;
    }
}

const FileErr kRefused = FileErr::failed(kStorageRefused);
const std::vector<seconds> kNine = {seconds(1),  seconds(2),  seconds(4),  seconds(8),
                                    seconds(16), seconds(30), seconds(30), seconds(30)};

INSTANTIATE_TEST_SUITE_P(
    Table, PartStatus,
    ::testing::Values(StatusCase{"403 x3", 403, 3, std::nullopt, {}, 32},
                      StatusCase{"403 x4", 403, 4, kRefused, {}, 32},
                      StatusCase{"500 x8", 500, 8, std::nullopt, kNine, 32},
                      StatusCase{"500 x9", 500, 9, kRefused, kNine, 32},
                      StatusCase{"503", 503, 1, std::nullopt, {seconds(1)}, 24},
                      StatusCase{"429", 429, 1, std::nullopt, {seconds(1)}, 24},
                      StatusCase{"502", 502, 1, std::nullopt, {seconds(1)}, 32},
                      StatusCase{"408", 408, 1, std::nullopt, {seconds(1)}, 32},
                      StatusCase{"404", 404, 1, kRefused, {}, 32},
                      StatusCase{"400", 400, 1, kRefused, {}, 32}));

TEST_F(Parts, TransportFailuresRetry) {
    struct Case {
        const char* what;
        testkit::Fault fault;
    };
    tuning.read_timeout = seconds(1);
    auto stall = fault(testkit::FaultKind::Latency, "PUT", "/u1/*");
    stall.ms = 3000;  // well past the read time-out
    const Case cases[] = {
        {"dropped", fault(testkit::FaultKind::CloseBeforeHeaders, "PUT", "/u1/*")},
        {"stalled", stall},
    };
    for (const auto& c : cases) {
        standin().clear_faults();
        auto o = open4(kPart);
        const auto before = clock->waits().size();
        standin().add_fault(c.fault);
        ASSERT_TRUE(o.job.inner()->put_parts(o.upload, o.row, {}).has_value()) << c.what;
        const auto waits = clock->waits();
        ASSERT_EQ(waits.size(), before + 1) << c.what;
        EXPECT_EQ(waits.back(), seconds(1)) << c.what;
        EXPECT_EQ(o.job.snapshot().files[0].bytes_done, kPart) << c.what;
    }
}

TEST_F(Pipeline, APartCutMidBodyIsSentAgainWhole) {
    constexpr std::uint64_t kBig = 16ull << 20;  // more than the socket buffers take at once
    standin().state().write([&](json& m) { m["free"]["part_size"] = kBig; });
    tuning.parts_start = 1;
    tuning.parts_max = 1;
    tuning.read_timeout = seconds(60);  // the cut is seen as a lost connection, not a stall
    auto job = send({"a.mov"}, 2 * kBig);
    auto cut = fault(testkit::FaultKind::CutRequest, "PUT", "/u1/*");
    cut.bytes = 1 << 20;
    standin().add_fault(cut);
    // The retry's answer is held, so the progress can be read with part 1 sent and unanswered.
    auto held = fault(testkit::FaultKind::Latency, "PUT", "/u1/*");
    held.ms = 400;
    standin().add_fault(held);
    SendOutcome outcome{};
    std::jthread run([&] { outcome = job.run(); });
    const auto answered_puts = [&] {
        std::vector<testkit::LogEntry> out;
        for (auto& e : standin().log().find("PUT", "/u1/*"))
            if (e.route != "cut") out.push_back(std::move(e));
        return out;
    };
    ASSERT_TRUE(eventually([&] { return !answered_puts().empty(); })) << [&] {
        std::string calls;
        for (const auto& e : standin().requests())
            calls += e.method + " " + e.path.substr(0, 24) + " " + e.route + " " +
                     std::to_string(e.body_size) + "\n";
        return calls + "waits " + std::to_string(clock->waits().size());
    }();
    // The cut attempt counted some of its bytes and then gave them all back.
    EXPECT_EQ(job.snapshot().files[0].bytes_done, kBig);
    const auto moved = job.inner()->model.lock()->moved;
    EXPECT_GT(moved, kBig);
    EXPECT_LT(moved, 2 * kBig);
    run.join();

    ASSERT_EQ(outcome, SendOutcome::Done) << job.snapshot().files[0].error.value_or("");
    const auto cuts = standin().log().find("PUT", "/u1/*");
    ASSERT_EQ(cuts.front().route, "cut");
    EXPECT_GE(cuts.front().body_size, std::uint64_t{1} << 20);
    EXPECT_LT(cuts.front().body_size, kBig);
    EXPECT_EQ(answered_puts().size(), 2u);
    EXPECT_EQ(in_seconds(clock->waits()), std::vector<seconds>{seconds(1)});
    EXPECT_EQ(job.snapshot().files[0].bytes_done, 2 * kBig);
    EXPECT_EQ(object_md5(*row_of(job, 0).upload_id), file_md5(dir / "a.mov"));
}

TEST_F(Parts, AFileThatShrankFailsWithoutRetrying) {
    auto o = open4();
    fs::resize_file(o.row.local_path, kPart + 10);
    const auto done = o.job.inner()->put_parts(o.upload, o.row, {});
    ASSERT_FALSE(done.has_value());
    EXPECT_EQ(done.error(), FileErr::failed(kFileChanged));
    EXPECT_TRUE(clock->waits().empty());
}

TEST_F(Parts, APauseWithdrawsTheAttemptsBytes) {
    auto o = open4(kPart);
    auto slow = fault(testkit::FaultKind::Latency, "PUT", "/u1/*");
    slow.ms = 2000;
    standin().add_fault(slow);
    std::stop_source stop;
    std::expected<void, FileErr> done;
    std::jthread t([&] { done = o.job.inner()->put_parts(o.upload, o.row, stop.get_token()); });
    // The whole body has gone out; the answer is held.
    while (o.job.inner()->model.lock()->moved < kPart)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(o.job.snapshot().files[0].bytes_done, kPart);
    stop.request_stop();
    t.join();
    ASSERT_FALSE(done.has_value());
    EXPECT_EQ(done.error(), FileErr::stopped());
    EXPECT_EQ(o.job.snapshot().files[0].bytes_done, 0u);
    auto l = o.job.inner()->ledger.lock();
    EXPECT_TRUE(l->send_parts(o.job.id(), "f0")->empty());
}

TEST_F(Parts, AddressRequests) {
    auto o = open4(40 * kPart);
    auto& s = *o.job.inner();
    auto& up = *o.upload;
    // Part 7 of 40, nothing cached: 7 and the 15 lowest others.
    up.urls.lock()->clear();
    {
        auto p = up.pending.lock();
        for (std::uint64_t n = 1; n <= 40; ++n)
            p->insert(n);
    }
    ASSERT_TRUE(s.url_for(up, 7, false, {}).has_value());
    auto asked = actions(standin(), "file-upload-parts");
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0]["want"], json({7, 1, 2, 3, 4, 5, 6, 8, 9, 10, 11, 12, 13, 14, 15, 16}));
    // Fresh addresses are not asked for again.
    ASSERT_TRUE(s.url_for(up, 9, false, {}).has_value());
    EXPECT_EQ(actions(standin(), "file-upload-parts").size(), 1u);
    ASSERT_TRUE(s.url_for(up, 17, false, {}).has_value());
    EXPECT_EQ(actions(standin(), "file-upload-parts").back()["want"].size(), 16u);
    EXPECT_EQ(actions(standin(), "file-upload-parts").back()["want"][1], 17 + 1);

    // Exactly 3000 s old is stale; just under is reused.
    const auto asked_before = actions(standin(), "file-upload-parts").size();
    (*up.urls.lock())[20].second = s.now() - std::chrono::seconds(2999);
    ASSERT_TRUE(s.url_for(up, 20, false, {}).has_value());
    EXPECT_EQ(actions(standin(), "file-upload-parts").size(), asked_before);
    (*up.urls.lock())[20].second = s.now() - std::chrono::seconds(3000);
    ASSERT_TRUE(s.url_for(up, 20, false, {}).has_value());
    EXPECT_EQ(actions(standin(), "file-upload-parts").size(), asked_before + 1);
    EXPECT_EQ(actions(standin(), "file-upload-parts").back()["want"][0], 20);
}

// One part in flight: the opening brought the addresses of parts 1 to 16, and the next batch
// is asked for while the first batch's parts still go out, not once part 17 waits for it.
TEST_F(Parts, TheNextAddressesAreAskedForBeforeTheCachedOnesRunOut) {
    tuning.parts_start = 1;
    tuning.parts_max = 1;
    tuning.read_timeout = seconds(600);  // the held part below is never given up on
    auto o = open4(40 * kPart);
    // Part 10 is held until the test ends: the next batch must be asked for by then.
    auto held = fault(testkit::FaultKind::Latency, "PUT", "/u1/*", 10);
    held.ms = 600'000;
    standin().add_fault(held);
    std::stop_source stop;
    std::expected<void, FileErr> done;
    std::jthread t([&] { done = o.job.inner()->put_parts(o.upload, o.row, stop.get_token()); });
    ASSERT_TRUE(eventually([&] { return !actions(standin(), "file-upload-parts").empty(); }));
    const auto asked = actions(standin(), "file-upload-parts");
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0]["want"],
              json({17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32}));
    const auto sent = put_numbers(standin());
    EXPECT_LE(*std::ranges::max_element(sent), 10u);
    stop.request_stop();
    t.join();
    ASSERT_FALSE(done.has_value());
    EXPECT_EQ(done.error(), FileErr::stopped());
}

// A refusal of the address request made ahead is the failure of the part that needed it: the
// file fails with it at once, and the refused request is not made again.
TEST_F(Parts, ARefusedAddressRequestAheadFailsTheFile) {
    tuning.parts_start = 1;
    tuning.parts_max = 1;
    tuning.read_timeout = seconds(600);  // the held part below is never given up on
    auto o = open4(40 * kPart);
    auto& s = *o.job.inner();
    // Part 10 is held: only the failure can end it.
    auto held = fault(testkit::FaultKind::Latency, "PUT", "/u1/*", 10);
    held.ms = 600'000;
    standin().add_fault(held);
    const auto refused = status_fault("POST", "/functions/v1/media", 400, R"({"error":"bad"})");
    standin().add_fault(refused);
    const auto done = s.put_parts(o.upload, o.row, {});
    ASSERT_FALSE(done.has_value());
    EXPECT_EQ(actions(standin(), "file-upload-parts").size(), 1u);
    EXPECT_LT(s.ledger.lock()->send_parts(o.job.id(), "f0")->size(), 10u);
    // The same refusal met by the part's own request.
    standin().add_fault(refused);
    const auto own = s.url_for(*o.upload, 17, false, {});
    ASSERT_FALSE(own.has_value());
    EXPECT_EQ(done.error(), own.error());
}

// With one part in flight every part goes out on one thread, each only after the one before
// is recorded; more in flight never start more threads than the limit; a limit lowered under
// way takes effect as the parts in flight end, not at the file's end.
TEST_F(Parts, PartsShareTheirThreadsWithinTheLimit) {
    struct Case {
        const char* what;
        std::uint64_t start;
        std::optional<std::uint64_t> lowered_to;  // once 4 parts are recorded
        std::uint64_t parts;
    };
    const Case cases[] = {
        {"one in flight", 1, std::nullopt, 40},
        {"four in flight", 4, std::nullopt, 40},
        {"four lowered to one", 4, 1, 100},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        standin().clear_faults();
        standin().log().clear();
        std::atomic<std::size_t> part_threads = 0;
        tuning.parts_start = c.start;
        tuning.parts_max = c.start;
        tuning.spawn = [&](SendThread what, std::function<void(std::stop_token)> body) {
            if (what == SendThread::part) ++part_threads;
            return std::jthread(std::move(body));
        };
        fs::remove(dir / "b.pdf");  // a file of this case's size
        auto o = open4(c.parts * kPart);
        auto& s = *o.job.inner();
        const auto recorded = [&] { return s.ledger.lock()->send_parts(o.job.id(), "f0")->size(); };
        if (c.lowered_to) {
            // Slow parts: after the drop, the rest take seconds one at a time.
            auto slow = fault(testkit::FaultKind::Latency, "PUT", "/u1/*", 1, 0);
            slow.ms = 50;
            standin().add_fault(slow);
        }
        std::expected<void, FileErr> done;
        std::jthread t([&] { done = s.put_parts(o.upload, o.row, {}); });
        if (c.lowered_to) {
            ASSERT_TRUE(eventually([&] { return recorded() >= 4; }));
            s.inflight.hint(*c.lowered_to);
            ASSERT_TRUE(eventually([&] { return s.inflight.debt() == 0; }));
            // Kept to the file's end, the slots would come back only with its last parts.
            EXPECT_LT(recorded(), c.parts - 10);
        }
        t.join();
        ASSERT_TRUE(done.has_value());
        if (c.start == 1) {
            EXPECT_EQ(part_threads, 1u);
        } else {
            EXPECT_LE(part_threads, c.start);
        }
        EXPECT_EQ(recorded(), c.parts);
        auto sent = put_numbers(standin());
        std::ranges::sort(sent);
        EXPECT_EQ(std::ranges::adjacent_find(sent), sent.end()) << "a part went twice";
        EXPECT_EQ(sent.size(), c.parts);
        // Every slot is back.
        EXPECT_EQ(s.inflight.available(), s.inflight.limit());
        EXPECT_EQ(s.inflight.debt(), 0u);
    }
}

TEST_F(Parts, AddressesThatAreNotUsed) {
    auto o = open4(40 * kPart);
    auto& s = *o.job.inner();
    struct Case {
        json parts;
        std::optional<FileErr> result;
    };
    const std::string good = standin().sign_part(o.upload->upload_id, 7);
    const Case cases[] = {
        {json::array({{{"partNumber", 7}, {"url", "ftp://127.0.0.1/u1/x"}}}),
         FileErr::failed(kBadAddress)},
        {json::array({{{"partNumber", 7}, {"url", "http://u:p@127.0.0.1/u1/x"}}}),
         FileErr::failed(kBadAddress)},
        {json::array({{{"partNumber", 7}, {"url", good}}, {{"partNumber", 8}, {"url", "ftp://x"}}}),
         FileErr::failed(kBadAddress)},
        {json::array({{{"partNumber", -1}, {"url", good}},
                      {{"partNumber", 2.5}, {"url", good}},
                      {{"partNumber", "7"}, {"url", good}},
                      {{"partNumber", 7}}}),
         FileErr::failed(kNoAddress)},
        {json::array({{{"partNumber", 7}, {"url", good}}}), std::nullopt},
    };
    for (const auto& c : cases) {
        standin().state().write([&](json& m) {
            m["free"]["media_answers"]["file-upload-parts"] = {{"status", 200},
                                                               {"body", {{"parts", c.parts}}}};
        });
        o.upload->urls.lock()->clear();
        const auto url = s.url_for(*o.upload, 7, false, {});
        if (c.result) {
            ASSERT_FALSE(url.has_value()) << c.parts;
            EXPECT_EQ(url.error(), *c.result) << c.parts;
        } else {
            ASSERT_TRUE(url.has_value()) << c.parts;
            EXPECT_EQ(*url, good);
        }
    }
}

TEST_F(Parts, FinishedPartsAreReportedTwoHundredAtATime) {
    auto job = send({"a.mov"}, 40 * kPart);
    const auto prepared = job.inner()->prepare({});
    auto row = row_of(job, 0);
    auto opened = job.inner()->open_upload(row, *prepared, {});
    ASSERT_TRUE(opened.has_value());
    auto& up = *std::get<std::shared_ptr<FileUpload>>(*opened);
    {
        auto f = up.finished.lock();
        for (std::uint64_t n = 1; n <= 250; ++n)
            f->push_back({n, "\"e\"", 1});
    }
    // A refused request puts the 200 it took back after the other 50.
    standin().add_fault(status_fault("POST", "/functions/v1/media", 400, R"({"error":"bad"})"));
    up.urls.lock()->clear();
    EXPECT_FALSE(job.inner()->url_for(up, 1, false, {}).has_value());
    {
        const auto f = up.finished.lock();
        ASSERT_EQ(f->size(), 250u);
        EXPECT_EQ(f->front().number, 201u);
        EXPECT_EQ(f->back().number, 200u);
    }
    auto asked = actions(standin(), "upload-parts");
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0]["completed"].size(), 200u);
    EXPECT_EQ(asked[0]["completed"][0],
              json({{"partNumber", 1}, {"etag", "\"e\""}, {"sizeBytes", 1}}));

    // Then 200 go and 50 wait for the next request.
    ASSERT_TRUE(job.inner()->url_for(up, 1, false, {}).has_value());
    asked = actions(standin(), "upload-parts");
    ASSERT_EQ(asked.size(), 2u);
    EXPECT_EQ(asked[1]["completed"].size(), 200u);
    EXPECT_EQ(asked[1]["completed"][0]["partNumber"], 201);
    EXPECT_EQ(up.finished.lock()->size(), 50u);
}

TEST_F(Parts, LayoutAndHeadersOfAnAnswerAreChecked) {
    struct Case {
        json answer;
        bool reads;
    };
    const std::uint64_t size = 3 * kPart + 100;
    const Case cases[] = {
        {{{"fileId", "f"}, {"sendId", "s"}, {"partSize", kPart}, {"partCount", 4}}, true},
        {{{"fileId", "f"}, {"sendId", "s"}, {"partSize", kPart}, {"partCount", 3}}, false},
        {{{"fileId", "f"}, {"sendId", "s"}, {"partSize", kPart}, {"partCount", 5}}, false},
        {{{"fileId", "f"}, {"sendId", "s"}, {"partSize", 1ull << 62}, {"partCount", 1ull << 62}},
         false},
        {{{"fileId", "f"}, {"sendId", "s"}, {"partSize", 0}, {"partCount", 4}}, false},
        {{{"fileId", "f"}, {"sendId", "s"}, {"partCount", 4}}, false},
        {{{"sendId", "s"}, {"partSize", kPart}, {"partCount", 4}}, false},
        {{{"fileId", "f"}, {"mode", "single"}}, false},  // no "url"
        {{{"fileId", "f"},
          {"partSize", kPart},
          {"partCount", 4},
          {"headers", {{"content-type", "text/plain\r\nX-Evil: 1"}}}},
         false},
        {{{"fileId", "f"},
          {"partSize", kPart},
          {"partCount", 4},
          {"headers", {{"Content-Type", "application/pdf"}}}},
         true},
    };
    int i = 0;
    for (const auto& c : cases) {
        standin().state().write([&](json& m) {
            m["free"]["media_answers"]["link-send-file"] = {{"status", 200}, {"body", c.answer}};
        });
        auto job = send({"f" + std::to_string(i++) + ".pdf"}, size);
        const auto prepared = job.inner()->prepare({});
        auto row = row_of(job, 0);
        const auto opened = job.inner()->open_upload(row, *prepared, {});
        if (c.reads) {
            EXPECT_TRUE(opened.has_value()) << c.answer;
        } else {
            ASSERT_FALSE(opened.has_value()) << c.answer;
            EXPECT_EQ(opened.error(), FileErr::failed(kAnswerUnread)) << c.answer;
        }
    }
}

TEST_F(Pipeline, MissingPartsAreSentAgain) {
    tuning.parts_start = 1;
    tuning.parts_max = 1;
    auto job = send({"a.mov"}, 8 * kPart);
    // Parts 3 and 7 are answered as stored but never reach the store.
    auto lost = status_fault("PUT", "/u1/*", 200, {}, 3);
    lost.headers["ETag"] = "\"lost\"";
    standin().add_fault(lost);
    lost.nth = 7;
    standin().add_fault(lost);
    ASSERT_EQ(job.run(), SendOutcome::Done) << job.snapshot().files[0].error.value_or("");
    EXPECT_EQ(put_numbers(standin()), (std::vector<std::uint32_t>{1, 2, 3, 4, 5, 6, 7, 8, 3, 7}));
    EXPECT_EQ(actions(standin(), "complete-upload").size(), 2u);
    EXPECT_EQ(object_md5(*row_of(job, 0).upload_id), file_md5(dir / "a.mov"));
}

TEST_F(Pipeline, RepairsAndRestartsGiveUp) {
    struct Case {
        const char* what;
        std::function<void()> arrange;
        const char* text;
        std::size_t completes;
        std::size_t opens;
    };
    const Case cases[] = {
        {"parts never arrive",
         [&] {
             auto lost = status_fault("PUT", "/u1/*", 200, {}, 1, 0);
             lost.headers["ETag"] = "\"lost\"";
             standin().add_fault(lost);
         },
         kMissingParts, 4, 1},
        {"missing without numbers",
         [&] {
             standin().state().write([](json& m) {
                 m["free"]["media_answers"]["complete-upload"] = {
                     {"status", 409}, {"body", {{"error", "upload_incomplete"}}}};
             });
         },
         kKeptClosing, 3, 3},
        {"missing is empty",
         [&] {
             standin().state().write([](json& m) {
                 m["free"]["media_answers"]["complete-upload"] = {
                     {"status", 409},
                     {"body", {{"error", "upload_incomplete"}, {"missing", json::array()}}}};
             });
         },
         kKeptClosing, 3, 3},
    };
    for (const auto& c : cases) {
        standin().clear_faults();
        standin().state().write([](json& m) { m["free"].erase("media_answers"); });
        standin().log().clear();
        c.arrange();
        auto job = send({std::string(c.what) + ".mov"}, 2 * kPart);
        EXPECT_EQ(job.run(), SendOutcome::Failed) << c.what;
        EXPECT_EQ(job.snapshot().files[0].error, c.text) << c.what;
        EXPECT_EQ(job.snapshot().error, std::nullopt) << c.what;
        EXPECT_EQ(media_calls(standin(), "complete-upload"), c.completes) << c.what;
        EXPECT_EQ(media_calls(standin(), "create-upload"), c.opens) << c.what;
        EXPECT_EQ(row_of(job, 0).state, "failed");
    }
}

TEST_F(Pipeline, ResumesAfterAQuit) {
    auto job = send({"a.mov", "b.pdf"}, 4 * kPart);
    ASSERT_EQ(job.run(), SendOutcome::Done);
    const auto id = job.id();
    // The ledger forgot that the files were finished: the probe finds them whole.
    {
        auto l = job.inner()->ledger.lock();
        ASSERT_TRUE(l->set_send_file_state(id, "f0", "queued", std::nullopt).has_value());
        ASSERT_TRUE(l->set_send_file_state(id, "f1", "queued", std::nullopt).has_value());
    }
    standin().log().clear();
    auto again = SendJob::load(api_of(standin()), dir / "data", id, tuning);
    ASSERT_TRUE(again.has_value());
    ASSERT_EQ(again->run(), SendOutcome::Done);
    EXPECT_TRUE(puts(standin()).empty());
    EXPECT_TRUE(actions(standin(), "create-upload").empty());
}

TEST_F(Pipeline, ResumeOfAVideoOfAnotherSizeStartsOver) {
    auto job = send({"a.mov"}, 2 * kPart);
    const auto prepared = job.inner()->prepare({});
    auto row = row_of(job, 0);
    ASSERT_TRUE(job.inner()->open_upload(row, *prepared, {}).has_value());
    for (const std::int64_t delta : {1, -1}) {
        standin().state().write([&](json& m) {
            m["free"]["media_answers"]["resume-upload"] = {
                {"status", 200},
                {"body",
                 {{"partSizeBytes", kPart}, {"partCount", 2}, {"sizeBytes", 2 * kPart + delta}}}};
        });
        auto r = row_of(job, 0);
        const auto opened = job.inner()->open_upload(r, *prepared, {});
        ASSERT_FALSE(opened.has_value());
        EXPECT_EQ(opened.error(), FileErr::restart());
    }
    // In a run the file starts over with a new upload.
    ASSERT_EQ(job.run(), SendOutcome::Done);
    EXPECT_EQ(actions(standin(), "create-upload").size(), 2u);
}

TEST_F(Pipeline, ResumeOfAFileWithPartsMissing) {
    auto job = send({"b.pdf"}, 6 * kPart);
    const auto prepared = job.inner()->prepare({});
    auto row = row_of(job, 0);
    auto opened = job.inner()->open_upload(row, *prepared, {});
    ASSERT_TRUE(opened.has_value());
    standin().state().write([](json& m) {
        m["free"]["media_answers"]["link-send-file-complete"] = {
            {"status", 409}, {"body", {{"error", "upload_incomplete"}, {"missing", {2, 5}}}}};
    });
    auto r = row_of(job, 0);
    ASSERT_TRUE(job.inner()->open_upload(r, *prepared, {}).has_value());
    auto l = job.inner()->ledger.lock();
    const auto parts = *l->send_parts(job.id(), "f0");
    std::vector<std::uint64_t> held;
    for (const auto& [n, p] : parts) {
        held.push_back(n);
        EXPECT_FALSE(p.etag.has_value());
    }
    EXPECT_EQ(held, (std::vector<std::uint64_t>{1, 3, 4, 6}));
}

TEST_F(Pipeline, CancelDuringCompletionAbandonsNothing) {
    auto job = send({"b.pdf"}, kPart);
    // Media calls: prepare, link-send-file, then the completion, held back.
    auto slow = fault(testkit::FaultKind::Latency, "POST", "/functions/v1/media", 3);
    slow.ms = 3000;
    standin().add_fault(slow);
    std::jthread run([&] { EXPECT_EQ(job.run(), SendOutcome::Cancelled); });
    while (!job.inner()->completing.lock()->contains("f0")) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    job.cancel();
    run.join();
    EXPECT_TRUE(actions(standin(), "file-abandon").empty());
    EXPECT_EQ(job.snapshot().state, TransferState::failed);
    EXPECT_EQ(job.snapshot().error, "Cancelled.");
    EXPECT_TRUE(saved_sends(dir / "data")->empty());
    EXPECT_EQ(job.run(), SendOutcome::Cancelled);
}

TEST_F(Pipeline, CancelAbandonsOpenUploads) {
    auto job = send({"b.pdf"}, kPart);
    const auto prepared = job.inner()->prepare({});
    auto row = row_of(job, 0);
    ASSERT_TRUE(job.inner()->open_upload(row, *prepared, {}).has_value());
    job.cancel();
    EXPECT_EQ(actions(standin(), "file-abandon").size(), 1u);
    EXPECT_TRUE(saved_sends(dir / "data")->empty());
}

// The core pauses every job at quit, a cancelled one too: it must stay cancelled.
TEST_F(Pipeline, APauseAfterACancelKeepsItCancelled) {
    auto job = send({"b.pdf"}, kPart);
    job.cancel();
    job.pause();
    EXPECT_EQ(job.run(), SendOutcome::Cancelled);
    EXPECT_EQ(job.snapshot().state, TransferState::failed);
    EXPECT_EQ(job.snapshot().error, "Cancelled.");
    EXPECT_TRUE(puts(standin()).empty());
}

TEST_F(Pipeline, SignInStopsWithNothingAbandoned) {
    auto job = send({"b.pdf", "c.pdf"}, kPart);
    standin().add_fault(status_fault("POST", "/functions/v1/media", 401, {}, 2, 0));
    EXPECT_EQ(job.run(), SendOutcome::NeedsSignIn);
    const auto t = job.snapshot();
    EXPECT_EQ(t.state, TransferState::waiting);
    EXPECT_EQ(t.waiting_reason, transfer::WaitingReason::sign_in);
    EXPECT_FALSE(t.finished_at.has_value());
    for (const auto& f : t.files)
        EXPECT_EQ(f.state, FileState::queued);
    EXPECT_EQ(media_calls(standin(), "file-abandon"), 0u);
    auto l = job.inner()->ledger.lock();
    EXPECT_EQ((**l->send(job.id())).state, "paused");
}

TEST_F(Pipeline, ASendLevelRefusalStopsTheOthersAndAbandons) {
    tuning.files_at_once = 2;
    auto job = send({"b.pdf", "c.pdf"}, 2 * kPart);
    // The first PUT is held; meanwhile the link is turned off for the other file's part.
    auto slow = fault(testkit::FaultKind::Latency, "PUT", "/u1/*", 1);
    slow.ms = 1000;
    standin().add_fault(slow);
    standin().add_fault(
        status_fault("POST", "/functions/v1/media", 403, R"({"error":"link_revoked"})", 4, 0));
    EXPECT_EQ(job.run(), SendOutcome::Failed);
    EXPECT_EQ(job.snapshot().error, "This link is turned off.");
    for (const auto& f : job.snapshot().files)
        EXPECT_EQ(f.state, FileState::queued);
    EXPECT_EQ(media_calls(standin(), "file-abandon"), 2u);
}

TEST_F(Pipeline, APauseDecidesOverAReportedStop) {
    tuning.files_at_once = 2;
    auto job = send({"b.pdf", "c.pdf"}, kPart);
    // One file waits out a busy service while the other hears the link is gone; the pause
    // comes during that wait.
    standin().add_fault(status_fault("POST", "/functions/v1/media", 503, {}, 2, 1));
    auto later = fault(testkit::FaultKind::Latency, "POST", "/functions/v1/media", 3);
    later.ms = 500;
    standin().add_fault(later);
    standin().add_fault(
        status_fault("POST", "/functions/v1/media", 403, R"({"error":"link_revoked"})", 3, 0));
    clock->hold_from(0);
    std::jthread pauser([&] {
        while (clock->waits().empty())
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        job.pause();
    });
    EXPECT_EQ(job.run(), SendOutcome::Paused);
    EXPECT_EQ(job.snapshot().state, TransferState::paused);
    EXPECT_EQ(job.snapshot().error, std::nullopt);
    EXPECT_EQ(media_calls(standin(), "file-abandon"), 0u);
}

TEST_F(Pipeline, APauseWithPartsInFlightResumesWithoutSendingAPartTwice) {
    tuning.parts_start = 4;
    tuning.parts_max = 4;
    auto job = send({"a.mov"}, 12 * kPart);
    auto slow = fault(testkit::FaultKind::Latency, "PUT", "/u1/*", 1, 0);
    slow.ms = 100;
    standin().add_fault(slow);
    const auto recorded = [&] {
        auto l = job.inner()->ledger.lock();
        return *l->send_parts(job.id(), "f0");
    };
    const auto puts_in_flight = [&] {
        for (const auto& [route, f] : standin().log().in_flight())
            if (route.starts_with("PUT /u1")) return f.now;
        return std::uint64_t{0};
    };
    SendOutcome outcome{};
    std::jthread run([&] { outcome = job.run(); });
    ASSERT_TRUE(eventually([&] { return recorded().size() >= 4 && puts_in_flight() >= 2; }));
    job.pause();
    run.join();
    ASSERT_EQ(outcome, SendOutcome::Paused);
    const auto kept = recorded();
    ASSERT_LT(kept.size(), 12u);
    // The attempts the pause cut short leave the progress: the recorded parts alone remain.
    EXPECT_EQ(job.snapshot().files[0].bytes_done, kept.size() * kPart);

    // A PUT whose body had all gone out before the pause reaches the stand-in's log only when
    // its handler runs, which can be after the pause: the log is cleared once it settles.
    ASSERT_TRUE(standin().log().settle());
    standin().clear_faults();
    standin().log().clear();
    ASSERT_EQ(job.run(), SendOutcome::Done) << job.snapshot().files[0].error.value_or("");
    auto again = put_numbers(standin());
    std::ranges::sort(again);
    EXPECT_EQ(std::ranges::adjacent_find(again), again.end()) << "a part went twice";
    for (const auto n : again)
        EXPECT_FALSE(kept.contains(n)) << "part " << n << " was recorded before the pause";
    EXPECT_TRUE(actions(standin(), "create-upload").empty());
    EXPECT_EQ(object_md5(*row_of(job, 0).upload_id), file_md5(dir / "a.mov"));
}

TEST_F(Pipeline, TheFirstOfTwoStopsDecides) {
    tuning.files_at_once = 2;
    auto job = send({"b.pdf", "c.pdf"}, kPart);
    // No part can be recorded: a file whose part went through ends with the ledger's stop.
    {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open((dir / "data" / "tundro-ledger.sqlite").c_str(), &db), SQLITE_OK);
        EXPECT_EQ(sqlite3_exec(db,
                               "CREATE TRIGGER refuse BEFORE INSERT ON send_parts "
                               "BEGIN SELECT RAISE(ABORT, 'no parts'); END",
                               nullptr, nullptr, nullptr),
                  SQLITE_OK);
        sqlite3_close(db);
    }
    // The third media call (after prepare and one file's opening) is held, then says the link
    // is gone; meanwhile the other file's part goes out.
    auto later = fault(testkit::FaultKind::Latency, "POST", "/functions/v1/media", 3);
    later.ms = 1000;
    standin().add_fault(later);
    standin().add_fault(
        status_fault("POST", "/functions/v1/media", 403, R"({"error":"link_revoked"})", 3));
    auto slow = fault(testkit::FaultKind::Latency, "PUT", "/u1/*");
    slow.ms = 300;
    standin().add_fault(slow);
    SendOutcome outcome{};
    std::jthread run([&] { outcome = job.run(); });
    ASSERT_TRUE(eventually([&] { return !standin().log().find("PUT", "/u1/*").empty(); }));
    {
        // The part's record waits on the ledger until the refusal has stopped the run; then
        // that file's task ends with a stop of its own, second.
        const auto held = job.inner()->ledger.lock();
        ASSERT_TRUE(eventually([&] { return job.inner()->stop.lock()->source.stop_requested(); }));
        ASSERT_TRUE(eventually([&] {
            const auto m = job.inner()->model.lock();
            return std::ranges::any_of(m->transfer.files,
                                       [](const auto& f) { return f.bytes_done == kPart; });
        }));
    }
    run.join();
    EXPECT_EQ(outcome, SendOutcome::Failed);
    EXPECT_EQ(job.snapshot().error, "This link is turned off.");
}

TEST_F(Pipeline, APauseAfterSuccessChangesNothing) {
    auto job = send({"b.pdf"}, kPart);
    ASSERT_EQ(job.run(), SendOutcome::Done);
    job.pause();
    EXPECT_EQ(job.snapshot().state, TransferState::done);
    standin().log().clear();
    EXPECT_EQ(job.run(), SendOutcome::Done);  // every file verified: nothing is sent
    EXPECT_TRUE(puts(standin()).empty());
}

TEST_F(Pipeline, FailedFilesAreTriedAgain) {
    auto job = send({"b.pdf", "c.pdf"}, kPart);
    const auto when = fs::last_write_time(dir / "c.pdf");
    fs::resize_file(dir / "c.pdf", 1);
    ASSERT_EQ(job.run(), SendOutcome::Failed);
    EXPECT_EQ(job.snapshot().files[1].error, kFileChanged);
    EXPECT_EQ(job.snapshot().files[0].state, FileState::verified);
    EXPECT_EQ(job.snapshot().error, std::nullopt);
    // Put back as it was, it goes in the next run.
    write_file(dir / "c.pdf", kPart, 2);
    fs::last_write_time(dir / "c.pdf", when);
    ASSERT_EQ(job.run(), SendOutcome::Done);
    EXPECT_EQ(job.snapshot().files_verified, 2u);
}

// Breaks the first retry wait it is asked for, then keeps time as the fake clock does.
class BreakingClock final : public Clock {
  public:
    enum class Break { throws, gives_up };
    BreakingClock(std::shared_ptr<FakeClock> base, Break how) : base_(std::move(base)), how_(how) {}
    Instant now() const override { return base_->now(); }
    bool sleep(std::stop_token stop, std::chrono::nanoseconds d) const override {
        if (!broke_.exchange(true)) {
            if (how_ == Break::throws) throw std::runtime_error("the clock broke");
            return false;  // "stopped", though nothing stopped the run
        }
        return base_->sleep(std::move(stop), d);
    }

  private:
    const std::shared_ptr<FakeClock> base_;
    const Break how_;
    mutable std::atomic<bool> broke_{false};
};

TEST_F(Pipeline, AFileTaskThatEndsWithoutAResultFailsItsFile) {
    tuning.files_at_once = 1;
    int i = 0;
    for (const auto how : {BreakingClock::Break::throws, BreakingClock::Break::gives_up}) {
        SCOPED_TRACE(how == BreakingClock::Break::throws ? "throws" : "gives up");
        tuning.clock = std::make_shared<BreakingClock>(clock, how);
        auto job =
            send({"a" + std::to_string(i) + ".pdf", "b" + std::to_string(i) + ".pdf"}, kPart);
        ++i;
        // The first file's opening finds the service busy: its retry wait is where it breaks.
        standin().clear_faults();
        standin().add_fault(status_fault("POST", "/functions/v1/media", 503, {}, 2));
        EXPECT_EQ(job.run(), SendOutcome::Failed);
        const auto t = job.snapshot();
        EXPECT_EQ(t.files[0].state, FileState::failed);
        EXPECT_EQ(t.files[0].error, kStoppedUnexpectedly);
        EXPECT_EQ(t.files[1].state, FileState::verified);
        EXPECT_EQ(t.error, std::nullopt);
        EXPECT_EQ(row_of(job, 0).state, "failed");
    }
}

// A system out of threads: the send carries on with the threads it has (the run's own thread
// works the files, a file's own thread sends the parts no thread could be started for); a
// failure other than the lack of a thread stops the send as unexpected; nothing takes the
// application down.
TEST_F(Pipeline, ThreadsThatCannotStart) {
    struct Case {
        const char* name;
        std::function<bool(SendThread)> refuse;
        bool bad_alloc;  // a failure other than the system's lack of threads
        SendOutcome outcome;
        std::optional<std::string> file_error;
        std::optional<std::string> send_error;
    };
    const auto only = [](SendThread which) {
        return std::function<bool(SendThread)>([which](SendThread w) { return w == which; });
    };
    const std::vector<Case> cases = {
        {"no ticker", only(SendThread::ticker), false, SendOutcome::Done, std::nullopt,
         std::nullopt},
        {"no second file worker", only(SendThread::file), false, SendOutcome::Done, std::nullopt,
         std::nullopt},
        {"no part thread", only(SendThread::part), false, SendOutcome::Done, std::nullopt,
         std::nullopt},
        {"one part thread, then none",
         [started = std::make_shared<std::atomic<int>>(0)](SendThread w) {
             return w == SendThread::part && started->fetch_add(1) > 0;
         },
         false, SendOutcome::Done, std::nullopt, std::nullopt},
        {"no thread at all", [](SendThread) { return true; }, false, SendOutcome::Done,
         std::nullopt, std::nullopt},
        {"a ticker that throws", only(SendThread::ticker), true, SendOutcome::Failed, std::nullopt,
         kStoppedUnexpectedly},
    };
    int i = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        tuning.spawn = [&c](SendThread what, std::function<void(std::stop_token)> body) {
            if (c.refuse(what)) {
                if (c.bad_alloc) throw std::bad_alloc();
                throw std::system_error(EAGAIN, std::generic_category(), "no thread");
            }
            return std::jthread(std::move(body));
        };
        std::vector<std::string> names;
        for (const char* n : {"a", "b", "c"})
            names.push_back(n + std::to_string(i) + ".pdf");
        ++i;
        auto job = send(names);
        EXPECT_EQ(job.run(), c.outcome);
        const auto t = job.snapshot();
        EXPECT_EQ(t.error, c.send_error);
        ASSERT_EQ(t.files.size(), 3u);
        for (std::size_t f = 0; f < t.files.size(); ++f) {
            SCOPED_TRACE(t.files[f].path);
            if (c.file_error) {
                EXPECT_EQ(t.files[f].state, FileState::failed);
                EXPECT_EQ(t.files[f].error, c.file_error);
                EXPECT_EQ(row_of(job, f).state, "failed");
            } else if (!c.send_error) {
                EXPECT_EQ(t.files[f].state, FileState::verified);
            }
        }
    }
}

// An abandon with no thread for its time limit still tells the service.
TEST_F(Pipeline, AnAbandonWithoutATimerStillAbandons) {
    tuning.spawn = [](SendThread what, std::function<void(std::stop_token)> body) {
        if (what == SendThread::abandon)
            throw std::system_error(EAGAIN, std::generic_category(), "no thread");
        return std::jthread(std::move(body));
    };
    auto job = send({"b.pdf"}, kPart);
    const auto prepared = job.inner()->prepare({});
    auto row = row_of(job, 0);
    ASSERT_TRUE(job.inner()->open_upload(row, *prepared, {}).has_value());
    job.cancel();
    EXPECT_EQ(actions(standin(), "file-abandon").size(), 1u);
}

TEST_F(Pipeline, RecipientsOfAFinishedSend) {
    struct Case {
        const char* what;
        std::function<void()> arrange;
        std::vector<std::pair<bool, std::optional<std::string>>> result;  // emailed, error
        std::optional<std::string> send_error;
    };
    const Case cases[] = {
        {"partly taken",
         [&] {
             standin().state().write([](json& m) {
                 m["free"]["rpc_answers"]["send_review_link"] =
                     json::array({{{"recipients", {" A@example.com "}}}});
             });
         },
         {{true, std::nullopt}, {false, "ORVEL didn't take this address."}},
         "Couldn't email b@example.com."},
        {"already emailed",
         [&] {
             standin().add_fault(status_fault("POST", "/functions/v1/process-notification", 409,
                                              R"({"error":"already_emailed"})", 1, 0));
         },
         {{true, std::nullopt}, {true, std::nullopt}},
         std::nullopt},
        {"no connection",
         [&] {
             standin().add_fault(fault(testkit::FaultKind::CloseBeforeHeaders, "POST",
                                       "/functions/v1/process-notification", 1, 0));
         },
         {{false, "No connection."}, {false, "No connection."}},
         "Couldn't email a@example.com and b@example.com."},
        {"service trouble",
         [&] {
             standin().add_fault(
                 status_fault("POST", "/functions/v1/process-notification", 503, {}, 1, 3));
         },
         {{false, "ORVEL didn't send this email."}, {true, std::nullopt}},
         "Couldn't email a@example.com."},
        {"registration refused",
         [&] {
             standin().add_fault(
                 status_fault("POST", "/rest/v1/rpc/send_review_link", 403, R"({"code":"42501"})"));
         },
         {{false, "Only a manager of this project can send to it."},
          {false, "Only a manager of this project can send to it."}},
         "Couldn't email a@example.com and b@example.com."},
    };
    int i = 0;
    for (const auto& c : cases) {
        standin().clear_faults();
        standin().state().write([](json& m) { m["free"].erase("rpc_answers"); });
        c.arrange();
        auto job = send({"f" + std::to_string(i++) + ".pdf"}, 10,
                        {{"", "a@example.com", std::nullopt}, {"", "b@example.com", std::nullopt}});
        ASSERT_EQ(job.run(), SendOutcome::Done) << c.what;
        const auto to = job.to();
        ASSERT_EQ(to.size(), 2u);
        for (std::size_t k = 0; k < 2; ++k) {
            EXPECT_EQ(to[k].emailed, c.result[k].first) << c.what << k;
            EXPECT_EQ(to[k].error, c.result[k].second) << c.what << k;
        }
        EXPECT_EQ(job.snapshot().error, c.send_error) << c.what;
    }
}

}  // namespace
}  // namespace tundro::send
