// Growing files against the stand-in: a file a child process is still writing, resuming after
// a quit, the service refusing growth, shrinking, the part check's repairs and give-up, and a
// file that changes after it looked quiet.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>

#include "common/watch/writers.h"
#include "engine/send/content.h"
#include "engine/send/tests/send_engine_support.h"
#include "engine/send/tests/send_growing_support.h"

namespace tundro::send {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace testing;
using std::chrono::milliseconds;

constexpr const char* kLink = "4a6b2c1e-8d3a-4e7f-a9b0-1c2d3e4f5a6b";
constexpr std::uint64_t kPart = 65536;

void append(const fs::path& p, std::uint64_t bytes, unsigned seed) {
    const fs::path more = p.string() + ".more";
    write_file(more, bytes, seed);
    std::ifstream in(more, std::ios::binary);
    std::ofstream out(p, std::ios::binary | std::ios::app);
    out << in.rdbuf();
    out.close();
    fs::remove(more);
}

// Until `pred` holds; false after about 20 s.
template <typename Pred>
bool eventually(Pred pred) {
    for (int i = 0; i < 20'000; ++i) {
        if (pred()) return true;
        std::this_thread::sleep_for(milliseconds(1));
    }
    return pred();
}

class Growing : public testkit::StandinTest {
  protected:
    json seed() const override { return link_seed(kLink, kPart); }

    testkit::TempDir dir;
    fs::path file = dir / "take.mov";
    std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
    SendTuning tuning = fake_tuning(clock, /*check_writers=*/false);

    // A watch batch of the one file, marked growing.
    SendJob send() {
        if (!fs::exists(file)) write_file(file, 0);
        const auto now = growing::stat(file);
        EXPECT_TRUE(now.has_value());
        const std::vector<Planned> files{{.local_path = file,
                                          .rel_path = "take.mov",
                                          .name = "take.mov",
                                          .size = now->size,
                                          .mtime = now->mtime,
                                          .growing = true}};
        auto job = SendJob::create_batch(api_of(standin()),
                                         Batch{.id = new_id(),
                                               .ledger_dir = dir / "data",
                                               .watch_id = "w1",
                                               .folder = dir.path(),
                                               .name = "Card A",
                                               .org_id = kOrg,
                                               .project_id = "p",
                                               .project_name = "P",
                                               .link_id = kLink,
                                               .link_title = "Dailies",
                                               .tuning = tuning},
                                         files);
        EXPECT_TRUE(job.has_value()) << job.error().message();
        return std::move(*job);
    }

    SendJob reload(const SendJob& job) {
        auto again = SendJob::load(api_of(standin()), dir / "data", job.id(), tuning);
        EXPECT_TRUE(again.has_value());
        return std::move(*again);
    }

    SendFileRow row_of(const SendJob& job) {
        auto l = job.inner()->ledger.lock();
        return (*l->send_files(job.id()))[0];
    }
    SendPartMap parts_of(const SendJob& job) {
        auto l = job.inner()->ledger.lock();
        return *l->send_parts(job.id(), "f0");
    }

    json upload_row(const std::string& id) {
        return standin().state().row("send_uploads", "id", id).value_or(json());
    }

    // PUT sizes by part number, in log order.
    std::vector<std::pair<std::uint32_t, std::uint64_t>> put_sizes() {
        std::vector<std::pair<std::uint32_t, std::uint64_t>> out;
        for (const auto& e : standin().requests()) {
            if (e.method != "PUT" || !e.path.starts_with("/u1/")) continue;
            std::string token = e.path.substr(4);
            if (token.ends_with('/')) token.pop_back();
            if (const auto a = standin().store().resolve(token))
                out.emplace_back(a->part, e.body_size);
        }
        return out;
    }

    void script(const char* action, int status, json body) {
        standin().state().write([&](json& m) {
            m["free"]["media_answers"][action] = {{"status", status}, {"body", std::move(body)}};
        });
    }
    // Holds the file (three full parts and a few bytes) open for writing in another process
    // and runs the send in the background; returns once the three parts are recorded.
    std::pair<std::unique_ptr<Writer>, std::jthread> held(SendJob& job, SendOutcome want);

    void unscript(const char* action) {
        standin().state().write([&](json& m) { m["free"]["media_answers"].erase(action); });
    }
};

// Waits until another process has the file open for writing.
void wait_for_writer(const fs::path& file) {
    const std::string paths[] = {file.string()};
    ASSERT_TRUE(eventually([&] { return !watch::proc_writers(paths).empty(); }));
}

std::pair<std::unique_ptr<Writer>, std::jthread> Growing::held(SendJob& job, SendOutcome want) {
    auto writer = Writer::holding(file);
    wait_for_writer(file);
    std::jthread run(
        [&job, want] { EXPECT_EQ(job.run(), want) << job.snapshot().files[0].error.value_or(""); });
    EXPECT_TRUE(eventually([&] { return parts_of(job).size() == 3; }));
    return {std::move(writer), std::move(run)};
}

TEST_F(Growing, AFileStillBeingWrittenArrivesWhole) {
    tuning.check_writers = true;
    write_file(file, 0);
    auto job = send();
    // 40 writes of 20,000 bytes: 12 full parts of 64 KiB and a last one of 13,568 bytes.
    // The writer leaves a mark once it has written everything and keeps the file open a little
    // longer, so what was sent by then was sent while the file was still being written.
    Writer writer(file,
                  "i=0; while [ $i -lt 40 ]; do head -c 20000 /dev/urandom >&3; sleep 0.01; "
                  "i=$((i+1)); done; : > \"$1.written\"; sleep 0.2");
    ASSERT_TRUE(writer.started());
    wait_for_writer(file);
    std::jthread run([&] { EXPECT_EQ(job.run(), SendOutcome::Done); });
    ASSERT_TRUE(eventually([&] { return fs::exists(file.string() + ".written"); }));
    const auto sent_while_growing = put_sizes();
    EXPECT_EQ(writer.wait(), 0);
    run.join();

    constexpr std::uint64_t kSize = 800'000;
    ASSERT_EQ(fs::file_size(file), kSize);
    const auto row = row_of(job);
    EXPECT_EQ(row.state, "verified");
    EXPECT_EQ(upload_row(*row.upload_id).value("md5", ""), file_md5(file));
    // While the file grew only full parts went out; every part went once, the last at the end.
    EXPECT_FALSE(sent_while_growing.empty());
    for (const auto& [n, size] : sent_while_growing)
        EXPECT_EQ(size, kPart) << "part " << n;
    std::map<std::uint32_t, std::uint64_t> sent;
    for (const auto& [n, size] : put_sizes())
        EXPECT_TRUE(sent.emplace(n, size).second) << "part " << n << " went twice";
    ASSERT_EQ(sent.size(), 13u);
    EXPECT_EQ(sent.at(13), kSize - 12 * kPart);
    const auto created = actions(standin(), "create-upload");
    ASSERT_EQ(created.size(), 1u);
    EXPECT_EQ(created[0]["growing"], true);
    EXPECT_EQ(created[0]["sentLinkId"], kLink);
    const auto completed = actions(standin(), "complete-upload");
    ASSERT_EQ(completed.size(), 1u);
    EXPECT_EQ(completed[0]["sizeBytes"], kSize);
    // The final size stays recorded with the growing flag, for a resume to complete first.
    EXPECT_TRUE(row.growing);
    EXPECT_EQ(row.size, static_cast<std::int64_t>(kSize));
    EXPECT_EQ(row.part_count, 13);
    EXPECT_EQ(job.snapshot().files[0].size, kSize);
    EXPECT_EQ(job.snapshot().bytes_done, kSize);
}

TEST_F(Growing, APausedUploadResumesThroughTheLedger) {
    tuning.check_writers = true;
    write_file(file, 3 * kPart + 10);
    auto job = send();
    auto [writer, run] = held(job, SendOutcome::Paused);
    job.pause();
    run.join();
    const auto paused = row_of(job);
    ASSERT_TRUE(paused.upload_id.has_value());
    EXPECT_TRUE(actions(standin(), "abort-upload").empty());

    append(file, 2 * kPart, 3);
    writer->kill();
    writer->wait();
    auto again = reload(job);
    ASSERT_EQ(again.run(), SendOutcome::Done);
    const auto row = row_of(again);
    EXPECT_EQ(row.upload_id, paused.upload_id);
    EXPECT_EQ(actions(standin(), "create-upload").size(), 1u);
    EXPECT_EQ(actions(standin(), "resume-upload").size(), 1u);
    std::map<std::uint32_t, int> times;
    for (const auto& [n, size] : put_sizes())
        ++times[n];
    EXPECT_EQ(times,
              (std::map<std::uint32_t, int>{{1, 1}, {2, 1}, {3, 1}, {4, 1}, {5, 1}, {6, 1}}));
    EXPECT_EQ(upload_row(*row.upload_id).value("md5", ""), file_md5(file));
}

// A send paused once finishing recorded the final size: completion keeps failing until then.
class AfterFinishing : public Growing {
  protected:
    void SetUp() override {
        Growing::SetUp();
        write_file(file, 2 * kPart + 7);
        job = std::make_unique<SendJob>(send());
        script("complete-upload", 500, {{"error", "media_upstream_failed"}});
        std::jthread run([&] { EXPECT_EQ(job->run(), SendOutcome::Paused); });
        ASSERT_TRUE(eventually([&] { return row_of(*job).part_count == 3; }));
        job->pause();
        run.join();
        // A completion the pause cut short may still reach the stand-in.
        ASSERT_TRUE(standin().log().settle());
        unscript("complete-upload");
        EXPECT_EQ(put_sizes().size(), 3u);
        standin().log().clear();
    }
    std::unique_ptr<SendJob> job;
};

TEST_F(AfterFinishing, AResumeTriesCompletionFirst) {
    auto again = reload(*job);
    ASSERT_EQ(again.run(), SendOutcome::Done) << again.snapshot().files[0].error.value_or("");
    EXPECT_TRUE(put_sizes().empty());
    EXPECT_TRUE(actions(standin(), "resume-upload").empty());
    const auto probe = actions(standin(), "complete-upload");
    ASSERT_EQ(probe.size(), 1u);
    EXPECT_EQ(probe[0]["sizeBytes"], 2 * kPart + 7);
    EXPECT_EQ(upload_row(*row_of(again).upload_id).value("md5", ""), file_md5(file));
}

TEST_F(AfterFinishing, PartsTheServiceLacksAreFollowedAgain) {
    // The stored prepare answer is used again, so the first media call is the probe.
    standin().add_fault(status_fault("POST", "/functions/v1/media", 409,
                                     R"({"error":"upload_incomplete","missing":[2]})"));
    auto again = reload(*job);
    ASSERT_EQ(again.run(), SendOutcome::Done) << again.snapshot().files[0].error.value_or("");
    EXPECT_TRUE(actions(standin(), "link-send-prepare").empty());
    EXPECT_EQ(actions(standin(), "resume-upload").size(), 1u);
    EXPECT_EQ(actions(standin(), "complete-upload").size(), 2u);
    EXPECT_TRUE(put_sizes().empty());  // the service held every part after all
    EXPECT_EQ(upload_row(*row_of(again).upload_id).value("md5", ""), file_md5(file));
}

TEST_F(Growing, AResumeWithoutALayoutStartsTheFileOver) {
    write_file(file, 2 * kPart);
    auto job = send();
    auto row = row_of(job);
    row.upload_id = "0b6b2c1e-8d3a-4e7f-a9b0-1c2d3e4f5a6b";
    for (const json& answer : {json{{"partSizeBytes", kPart}}, json{{"partCount", 4}},
                               json{{"partSizeBytes", 0}, {"partCount", 4}},
                               json{{"partSizeBytes", 1}, {"partCount", 100'001}}}) {
        script("resume-upload", 200, answer);
        const auto resumed = job.inner()->resume_growing(row, *row.upload_id, {});
        ASSERT_FALSE(resumed.has_value()) << answer.dump();
        EXPECT_EQ(resumed.error(), FileErr::restart()) << answer.dump();
    }
}

// A layout of tiny parts would turn the file into one request per few bytes: not taken, as
// for a stored file.
TEST_F(Growing, ANewUploadOfTooManyOrTooSmallPartsIsNotTaken) {
    write_file(file, 2 * kPart);
    auto job = send();
    const auto prepared = job.inner()->prepare({});
    ASSERT_TRUE(prepared.has_value());
    const auto answer = [](std::uint64_t size, std::uint64_t count) {
        return json{{"mediaAssetId", "0b6b2c1e-8d3a-4e7f-a9b0-1c2d3e4f5a6b"},
                    {"growing", true},
                    {"partSizeBytes", size},
                    {"partCount", count}};
    };
    for (const auto& [size, count] : {std::pair<std::uint64_t, std::uint64_t>{1, 100'001},
                                      {1, 1000},  // holds less than the file already has
                                      {kPart, 100'001}}) {
        script("create-upload", 200, answer(size, count));
        auto row = row_of(job);
        const auto opened = job.inner()->open_growing(row, *prepared, {}, file.string());
        ASSERT_FALSE(opened.has_value()) << size << " x " << count;
        EXPECT_EQ(opened.error(), FileErr::failed(kAnswerUnread)) << size << " x " << count;
    }
    script("create-upload", 200, answer(kPart, 100'000));
    auto row = row_of(job);
    EXPECT_TRUE(job.inner()->open_growing(row, *prepared, {}, file.string()).has_value());
}

TEST_F(Growing, AServiceThatRefusesGrowthGetsAnOrdinaryUpload) {
    tuning.check_writers = true;
    standin().state().write([](json& m) { m["free"]["growing_refused"] = true; });
    write_file(file, 0);
    auto job = send();
    const auto holder = Writer::holding(file);
    wait_for_writer(file);
    std::jthread run([&] {
        EXPECT_EQ(job.run(), SendOutcome::Done) << job.snapshot().files[0].error.value_or("");
    });
    // The refusal is in before the file gets its bytes; the send waits for the writer to go.
    ASSERT_TRUE(eventually([&] { return actions(standin(), "create-upload").size() == 1; }));
    append(file, 200'000, 4);
    holder->kill();
    holder->wait();
    run.join();

    const auto created = actions(standin(), "create-upload");
    ASSERT_EQ(created.size(), 2u);
    EXPECT_EQ(created[0]["sizeBytes"], 1);  // still empty when announced
    EXPECT_EQ(created[0]["growing"], true);
    EXPECT_FALSE(created[1].contains("growing"));
    EXPECT_EQ(created[1]["sizeBytes"], 200'000);
    EXPECT_TRUE(actions(standin(), "abort-upload").empty());
    EXPECT_FALSE(growing::grows(api_of(standin()).endpoints().base_url));
    const auto row = row_of(job);
    EXPECT_FALSE(row.growing);
    EXPECT_EQ(row.size, 200'000);
    EXPECT_EQ(row.mtime, growing::stat(file)->mtime);
    EXPECT_EQ(upload_row(*row.upload_id).value("md5", ""), file_md5(file));
}

TEST_F(Growing, AFileThatShrinksIsSentOverAsAnOrdinaryFile) {
    tuning.check_writers = true;
    write_file(file, 3 * kPart + 10);
    auto job = send();
    auto [writer, run] = held(job, SendOutcome::Done);
    const std::string first = *row_of(job).upload_id;
    fs::resize_file(file, kPart + 5);
    // The writer goes only once the shrink was seen: quiet at the old size would be a change
    // after quiet instead.
    ASSERT_TRUE(eventually([&] { return !actions(standin(), "abort-upload").empty(); }));
    writer->kill();
    writer->wait();
    run.join();

    const auto aborted = actions(standin(), "abort-upload");
    ASSERT_EQ(aborted.size(), 1u);
    EXPECT_EQ(aborted[0]["mediaAssetId"], first);
    const auto row = row_of(job);
    EXPECT_FALSE(row.growing);
    EXPECT_NE(row.upload_id, first);
    EXPECT_EQ(row.size, static_cast<std::int64_t>(kPart + 5));
    EXPECT_EQ(upload_row(*row.upload_id).value("md5", ""), file_md5(file));
    EXPECT_EQ(upload_row(first).value("abandoned", false), true);
}

// A system out of threads: the follower sends each part on its own thread instead.
TEST_F(Growing, PartsGoOutWithoutThreadsOfTheirOwn) {
    tuning.check_writers = true;
    tuning.spawn = [](SendThread what, std::function<void(std::stop_token)> body) {
        if (what == SendThread::part)
            throw std::system_error(EAGAIN, std::generic_category(), "no thread");
        return std::jthread(std::move(body));
    };
    write_file(file, 3 * kPart + 10);
    auto job = send();
    auto [writer, run] = held(job, SendOutcome::Done);
    writer->kill();
    writer->wait();
    run.join();
    const auto row = row_of(job);
    EXPECT_EQ(row.state, "verified");
    EXPECT_EQ(upload_row(*row.upload_id).value("md5", ""), file_md5(file));
}

// A system out of threads when the parts sent while the file grew are checked against its final
// bytes: the check asks through the send's seam and hashes on the send's own thread.
TEST_F(Growing, PartsAreCheckedWithoutThreadsOfTheirOwn) {
    tuning.check_writers = true;
    auto refused = std::make_shared<std::atomic<int>>(0);
    tuning.spawn = [refused](SendThread what, std::function<void(std::stop_token)> body) {
        if (what == SendThread::hash) {
            ++*refused;
            throw std::system_error(EAGAIN, std::generic_category(), "no thread");
        }
        return std::jthread(std::move(body));
    };
    write_file(file, 3 * kPart + 10);
    auto job = send();
    auto [writer, run] = held(job, SendOutcome::Done);
    writer->kill();
    writer->wait();
    run.join();
    const auto row = row_of(job);
    EXPECT_EQ(row.state, "verified");
    EXPECT_EQ(upload_row(*row.upload_id).value("md5", ""), file_md5(file));
    EXPECT_GT(refused->load(), 0);
}

// A file stamped one second after the epoch: its recorded time reads as seconds or as
// nanoseconds, and either reading that matches will do.
TEST_F(Growing, CheckLocalReadsSmallTimesEitherWay) {
    write_file(file, 10);
    const struct timespec one_second[2] = {{1, 0}, {1, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), one_second, 0), 0);
    auto job = send();
    auto row = row_of(job);
    const std::pair<std::int64_t, bool> cases[] = {
        {1'000'000'000, true}, {1, true}, {2, false}, {999'999'999, false}, {0, false}};
    for (const auto& [mtime, same] : cases) {
        row.mtime = mtime;
        EXPECT_EQ(job.inner()->check_local(row).has_value(), same) << mtime;
    }
}

// Steps of one growing upload, called one by one.
class GrowingSteps : public Growing {
  protected:
    void SetUp() override {
        Growing::SetUp();
        write_file(file, 10 * kPart);
        job = std::make_unique<SendJob>(send());
        auto prepared = inner().prepare({});
        ASSERT_TRUE(prepared.has_value());
        prepared_ = *prepared;
        row = row_of(*job);
        auto opened = inner().open_growing(row, prepared_, {}, file.string());
        ASSERT_TRUE(opened.has_value());
        upload = std::get<std::shared_ptr<FileUpload>>(*opened);
        auto followed = inner().follow(upload, file.string(), {});
        ASSERT_TRUE(followed.has_value());
        last = std::get<StoppedGrowing>(*followed).last;
        ASSERT_EQ(parts_of(*job).size(), 10u);
    }
    Inner& inner() { return *job->inner(); }

    // Records parts 1..k with an ETag the file does not have.
    void spoil(std::uint64_t k) {
        auto l = inner().ledger.lock();
        for (std::uint64_t n = 1; n <= k; ++n)
            ASSERT_TRUE(
                l->add_send_part(job->id(), "f0", n, "\"00000000000000000000000000000000\"", kPart)
                    .has_value());
    }

    std::unique_ptr<SendJob> job;
    Prepared prepared_;
    SendFileRow row;
    std::shared_ptr<FileUpload> upload;
    growing::Stat last;
};

// Ten full parts: five that fail the check (half the file) are sent again, six give the
// growing upload up and leave the ledger as it was.
TEST_F(GrowingSteps, FiveOfTenPartsAreSentAgainSixGiveUp) {
    spoil(6);
    const auto before = parts_of(*job);
    const auto give_up = inner().finish_growing(*upload, row, last, {});
    ASSERT_TRUE(give_up.has_value());
    EXPECT_EQ(*give_up, Finished::give_up);
    const auto after = parts_of(*job);
    ASSERT_EQ(after.size(), before.size());
    for (const auto& [n, part] : before)
        EXPECT_EQ(after.at(n).etag, part.etag) << n;

    // Part 6 not recorded at all: it is simply sent, and five parts fail the check.
    {
        auto l = inner().ledger.lock();
        ASSERT_TRUE(l->remove_send_parts(job->id(), "f0", std::vector<std::uint64_t>{6}));
    }
    standin().log().clear();
    const auto done = inner().finish_growing(*upload, row, last, {});
    ASSERT_TRUE(done.has_value()) << done.error().text;
    EXPECT_EQ(*done, Finished::done);
    std::map<std::uint32_t, std::uint64_t> sent;
    for (const auto& [n, size] : put_sizes())
        sent.emplace(n, size);
    EXPECT_EQ(sent, (std::map<std::uint32_t, std::uint64_t>{
                        {1, kPart}, {2, kPart}, {3, kPart}, {4, kPart}, {5, kPart}, {6, kPart}}));
    EXPECT_EQ(upload_row(upload->upload_id).value("md5", ""), file_md5(file));
    const auto r = row_of(*job);
    EXPECT_EQ(r.part_count, 10);
    EXPECT_EQ(r.size, static_cast<std::int64_t>(10 * kPart));
    EXPECT_TRUE(r.growing);
}

TEST_F(GrowingSteps, AChangeAfterQuietIsFollowedOnceThenFails) {
    append(file, 100, 9);  // after the last look
    EXPECT_EQ(*inner().finish_growing(*upload, row, last, {}), Finished::follow_again);

    // Following again picks up the new size.
    const auto followed = inner().follow(upload, file.string(), {});
    ASSERT_TRUE(followed.has_value());
    last = std::get<StoppedGrowing>(*followed).last;
    EXPECT_EQ(last.size, 10 * kPart + 100);

    // Now the service misses a part, and the file changes while it is sent again.
    script("complete-upload", 409, {{"error", "upload_incomplete"}, {"missing", {1}}});
    auto slow = fault(testkit::FaultKind::Latency, "PUT", "/u1/*", 1, 0);
    slow.ms = 300;
    standin().add_fault(slow);
    std::jthread change([&] {
        if (eventually([&] { return !actions(standin(), "complete-upload").empty(); }))
            append(file, 100, 11);
    });
    const auto failed = inner().finish_growing(*upload, row, last, {});
    change.join();
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error(), FileErr::failed(kFileChanged));
}

TEST_F(GrowingSteps, AFileThatOutgrowsItsUploadFails) {
    append(file, 1, 2);
    last = *growing::stat(file);
    upload->part_count = 10;
    const auto failed = inner().finish_growing(*upload, row, last, {});
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error(),
              FileErr::failed("This file is bigger than ORVEL takes in one upload."));
}

TEST_F(GrowingSteps, AServiceStillMissingPartsAfterThreeRepairs) {
    script("complete-upload", 409, {{"error", "upload_incomplete"}, {"missing", {1}}});
    const auto failed = inner().finish_growing(*upload, row, last, {});
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error(), FileErr::failed(kMissingParts));
    EXPECT_EQ(actions(standin(), "complete-upload").size(), 4u);
}

TEST_F(GrowingSteps, AStopWhileFollowingKeepsTheUpload) {
    append(file, kPart, 5);
    std::stop_source stop;
    clock->hold_from(clock->waits().size());  // the next wait lasts until stopped
    std::jthread follower([&] {
        const auto r = inner().follow(upload, file.string(), stop.get_token());
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error(), FileErr::stopped());
    });
    std::this_thread::sleep_for(milliseconds(20));
    stop.request_stop();
    follower.join();
    EXPECT_EQ(row_of(*job).upload_id, upload->upload_id);
    EXPECT_TRUE(actions(standin(), "abort-upload").empty());
}

}  // namespace
}  // namespace tundro::send
