/*
 * Checks how sends are created, stored in the ledger and reopened, with no service answering.
 * SendJob::create, create_library and create_batch validate their input and write rows; the tests
 * then compare the job's snapshot with what a separate ledger handle reads back. SendJob::load
 * rebuilds a job from those rows alone, so a stopped app is imitated by editing rows and loading
 * again. The last tests work on the state inside a job: byte counts, retry delays, limits on parts
 * in flight, and the line naming people who could not be emailed.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>

#include "engine/send/inner.h"
#include "engine/send/tests/send_engine_support.h"

namespace tundro::send {
namespace {

namespace fs = std::filesystem;
using testing::write_file;
using transfer::FileState;
using transfer::TransferState;

// Both ids have the UUID shape because create_library refuses a project or deliverable id without
// it.
constexpr const char* kProject = "0f6b2c1e-8d3a-4e7f-a9b0-1c2d3e4f5a6b";
constexpr const char* kFolder = "1a6b2c1e-8d3a-4e7f-a9b0-1c2d3e4f5a6b";

// Creating makes no service call; an address nobody answers shows any that slipped through.
SendApi offline_api() {
    return SendApi(Endpoints{.base_url = "http://127.0.0.1:9", .publishable_key = "k"},
                   std::make_shared<testing::FixedToken>("t"));
}

// Opens another handle on the same folder, so what a test reads through it comes from the database
// and not from the job's memory.
Ledger open_ledger(const fs::path& dir) {
    auto l = Ledger::open(dir);
    EXPECT_TRUE(l.has_value());
    return std::move(*l);
}

// The ledger sits in a subfolder of the test's own temporary folder, apart from the files being
// sent, so no test sees another's sends.
class CreateSend : public ::testing::Test {
  protected:
    testkit::TempDir dir;
    fs::path ledger_dir() { return dir / "data"; }

    // A valid send to an existing link; tests vary the paths and recipients, or replace a field
    // afterwards.
    SendOptions options(std::vector<fs::path> paths, std::vector<Recipient> to = {}) {
        return SendOptions{.link = {LinkChoice::Existing{"link-1"}},
                           .ledger_dir = ledger_dir(),
                           .paths = std::move(paths),
                           .org_id = "org",
                           .project_id = kProject,
                           .project_name = "Project",
                           .link_title = "Dailies",
                           .to = std::move(to)};
    }
};

// Follows one send through its life: created from dropped paths, checked in memory and in the
// ledger, given the rows of an interrupted run, then loaded again and compared.
TEST_F(CreateSend, MadeDroppedAndReopenedFromTheLedger) {
    write_file(dir / "Shoot/a.mov", 10);
    write_file(dir / "Shoot/day1/b.pdf", 20);
    write_file(dir / "c.mov", 30);
    // The folder yields two files, and Shoot/a.mov is dropped again on its own, which is not
    // folded away: four files of 10 + 20 + 30 + 10 = 70 bytes. Names and addresses are trimmed and
    // addresses lower-cased, so the second person repeats the first and is left out, and a blank
    // name falls back to the address.
    auto made =
        SendJob::create(offline_api(), options({dir / "Shoot", dir / "c.mov", dir / "Shoot/a.mov"},
                                               {{" Ann ", " Ann@Example.com ", "u1"},
                                                {"Other", "ann@example.COM", "u2"},
                                                {"  ", "bob@example.com", std::nullopt}}));
    ASSERT_TRUE(made.has_value()) << made.error().message();
    // Held in an optional so that the job can be destroyed midway, before the send is loaded from
    // the ledger.
    std::optional<SendJob> job = std::move(*made);
    const std::string id = job->id();
    EXPECT_EQ(id.size(), 16u);
    const auto first = job->snapshot();
    // The title counts dropped paths, not files: the first one's name and the two others.
    EXPECT_EQ(first.title, "Shoot and 2 more");
    EXPECT_EQ(first.state, TransferState::queued);
    EXPECT_EQ(first.kind, transfer::TransferKind::send);
    EXPECT_EQ(first.files_total, 4u);
    EXPECT_EQ(first.bytes_total, 70u);
    EXPECT_EQ(first.files[1].path, "Shoot/day1/b.pdf");
    EXPECT_EQ(job->to(),
              (std::vector<RecipientView>{{"Ann", "ann@example.com", false, {}},
                                          {"bob@example.com", "bob@example.com", false, {}}}));

    {
        auto ledger = open_ledger(ledger_dir());
        const auto row = ledger.send(id);
        ASSERT_TRUE(row && *row);
        EXPECT_EQ((*row)->link_id, "link-1");
        EXPECT_FALSE((*row)->new_link_title.has_value());
        // Several paths were dropped, so there is no root name; a single dropped folder does get
        // one. The destination is the first dropped path.
        EXPECT_FALSE((*row)->root_name.has_value());
        EXPECT_EQ((*row)->destination, (dir / "Shoot").string());
        const auto files = ledger.send_files(id);
        ASSERT_TRUE(files.has_value());
        ASSERT_EQ(files->size(), 4u);
        // File keys are "f" and the file's position in the send, and later calls address files and
        // parts by them.
        EXPECT_EQ((*files)[0].file_key, "f0");
        EXPECT_EQ((*files)[3].file_key, "f3");
        EXPECT_TRUE((*files)[0].video);
        EXPECT_EQ((*files)[0].content_type, "video/quicktime");
        EXPECT_FALSE((*files)[1].video);
        EXPECT_EQ((*files)[1].content_type, "application/pdf");
        // The app stopped mid-run: a part of f1 sent, f0 done, an e-mail on its way.
        ASSERT_TRUE(ledger.add_send_part(id, "f1", 1, "\"e\"", 8).has_value());
        // This part has no value where part 1 has one, yet its 8 bytes still count when the send
        // is loaded.
        ASSERT_TRUE(ledger.add_send_part(id, "f1", 2, std::nullopt, 8).has_value());
        ASSERT_TRUE(ledger.set_send_file_state(id, "f0", "verified", std::nullopt).has_value());
        ASSERT_TRUE(ledger.set_send_file_state(id, "f3", "failed", "gone").has_value());
        ASSERT_TRUE(ledger.set_send_file_state(id, "f2", "running", std::nullopt).has_value());
        ASSERT_TRUE(ledger.set_send_recipient(id, "bob@example.com", "sending", std::nullopt));
        // put_send takes a whole row, so the stored one is copied and only its state changed.
        auto r = **row;
        r.state = "running";
        ASSERT_TRUE(ledger.put_send(r).has_value());
    }
    // From here on the ledger is the only thing that carries the send over.
    job.reset();

    auto again = SendJob::load(offline_api(), ledger_dir(), id, SendTuning{});
    ASSERT_TRUE(again.has_value()) << again.error().message();
    // Nothing can still be running after a reopen, so the send comes back paused and the running
    // f2 goes back to queued. Finished and failed files keep their state, and the failed one keeps
    // its reason. Bytes done are 10 for the verified f0 plus 2 x 8 for the recorded parts of f1,
    // which makes 26; f2 and f3 add nothing.
    const auto t = again->snapshot();
    EXPECT_EQ(t.state, TransferState::paused);
    EXPECT_EQ(t.files[0].state, FileState::verified);
    EXPECT_EQ(t.files[0].bytes_done, 10u);
    EXPECT_EQ(t.files[1].bytes_done, 16u);  // its two recorded parts
    EXPECT_EQ(t.files[2].state, FileState::queued);
    EXPECT_EQ(t.files[3].state, FileState::failed);
    EXPECT_EQ(t.files[3].error, "gone");
    EXPECT_EQ(t.files_done, 1u);
    EXPECT_EQ(t.files_failed, 1u);
    EXPECT_EQ(t.bytes_done, 26u);
    const auto to = again->to();
    // A recipient left at "sending" may or may not have been emailed, so the reopened send reports
    // it as unconfirmed, and the ledger row below shows that the new state is stored too.
    EXPECT_EQ(to[1].error, "ORVEL Tundro closed before this email was confirmed.");
    auto ledger = open_ledger(ledger_dir());
    EXPECT_EQ((*ledger.send_recipients(id))[1].state, "unconfirmed");

    const auto saved = saved_sends(ledger_dir());
    ASSERT_TRUE(saved.has_value());
    ASSERT_EQ(saved->size(), 1u);
    EXPECT_EQ(saved->front().id, id);
    // An unknown id is an error with its own message, not an empty job.
    const auto missing = SendJob::load(offline_api(), ledger_dir(), "nope", SendTuning{});
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().message(), "no such send");

    // A ledger that does not open is named as the sends' ledger.
    write_file(dir / "not a folder", 1);
    const auto unopened = SendJob::load(offline_api(), dir / "not a folder", id, SendTuning{});
    ASSERT_FALSE(unopened.has_value());
    EXPECT_TRUE(unopened.error().message().starts_with("the send ledger: "))
        << unopened.error().message();
    const auto unlisted = saved_sends(dir / "not a folder");
    ASSERT_FALSE(unlisted.has_value());
    EXPECT_TRUE(unlisted.error().message().starts_with("the send ledger: "))
        << unlisted.error().message();
}

// The stored word decides the state on loading. "running" becomes paused, since the run it
// described is over, and a word the code does not know, such as "odd", also gives paused instead
// of a failure.
TEST_F(CreateSend, ReopenedStateFollowsTheRow) {
    write_file(dir / "a.mov", 1);
    std::string id;
    {
        auto job = SendJob::create(offline_api(), options({dir / "a.mov"}));
        ASSERT_TRUE(job.has_value());
        id = job->id();
    }
    const std::pair<const char*, TransferState> cases[] = {
        {"queued", TransferState::queued}, {"running", TransferState::paused},
        {"paused", TransferState::paused}, {"done", TransferState::done},
        {"failed", TransferState::failed}, {"odd", TransferState::paused}};
    for (const auto& [word, state] : cases) {
        {
            // The inner block closes this handle before the send is loaded.
            auto ledger = open_ledger(ledger_dir());
            auto row = **ledger.send(id);
            row.state = word;
            ASSERT_TRUE(ledger.put_send(row).has_value());
        }
        auto again = SendJob::load(offline_api(), ledger_dir(), id, SendTuning{});
        ASSERT_TRUE(again.has_value());
        EXPECT_EQ(again->snapshot().state, state) << word;
    }
}

TEST_F(CreateSend, Recipients) {
    write_file(dir / "a.mov", 1);
    const auto many = [](int n, bool dup, bool last_bad) {
        std::vector<Recipient> to;
        for (int i = 0; i < n; ++i) {
            to.push_back({"", "p" + std::to_string(i) + "@example.com", std::nullopt});
        }
        if (dup) to.back().email = "P0@EXAMPLE.com";
        if (last_bad) to.back().email = "nobody";
        return to;
    };
    // rows is compared only when no refusal is expected.
    struct Case {
        std::vector<Recipient> to;
        std::optional<std::string> refusal;
        std::size_t rows;
    };
    const Case cases[] = {
        {many(11, true, false), std::nullopt, 10},
        {many(10, false, false), std::nullopt, 10},
        {many(11, false, false), "Up to 10 people.", 0},
        {many(11, false, true), "Enter a valid email address.", 0},
        {{}, std::nullopt, 0},
    };
    // The cases share one ledger, so the three accepted ones add up to the count checked at the
    // end.
    for (const auto& c : cases) {
        auto job = SendJob::create(offline_api(), options({dir / "a.mov"}, c.to));
        if (c.refusal) {
            ASSERT_FALSE(job.has_value());
            EXPECT_EQ(job.error().message(), *c.refusal);
        } else {
            ASSERT_TRUE(job.has_value());
            EXPECT_EQ(job->to().size(), c.rows);
        }
    }
    // Refusals write nothing.
    EXPECT_EQ(saved_sends(ledger_dir())->size(), 3u);
}

// With a new link the row holds the wanted title and no link id. A single dropped folder also
// becomes the root name and the send's title.
TEST_F(CreateSend, NewLinkAndSingleFolder) {
    write_file(dir / "Shoot/a.mov", 1);
    // A folder dropped with a trailing slash is titled by its own name all the same.
    for (const char* dropped : {"Shoot", "Shoot/"}) {
        // A filesystem path ending in a slash has an empty filename, so taking the title straight
        // from it would give nothing for the second case.
        auto o = options({dir.path().string() + "/" + dropped});
        // Replaces the existing link that options() picks by default.
        o.link = {LinkChoice::New{"Fresh"}};
        auto job = SendJob::create(offline_api(), std::move(o));
        ASSERT_TRUE(job.has_value()) << dropped;
        auto ledger = open_ledger(ledger_dir());
        const auto row = **ledger.send(job->id());
        EXPECT_FALSE(row.link_id.has_value()) << dropped;
        EXPECT_EQ(row.new_link_title, "Fresh") << dropped;
        EXPECT_EQ(row.root_name, "Shoot") << dropped;
        EXPECT_EQ(row.title, "Shoot") << dropped;
    }
}

// The send, its files and its recipients must be written together: when the last of these fails,
// none may stay behind, or a half-made send would turn up among the saved ones.
TEST_F(CreateSend, AllOrNothingWhenARecipientCannotBeWritten) {
    write_file(dir / "a.mov", 1);
    (void)open_ledger(ledger_dir());
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((ledger_dir() / "tundro-ledger.sqlite").c_str(), &db), SQLITE_OK);
    // The trigger is stored in the database itself, so it also acts on the connection the job
    // opens later. It aborts any insert into send_recipients, and its text comes back at the end
    // of the job's error message.
    ASSERT_EQ(sqlite3_exec(db,
                           "CREATE TRIGGER refuse BEFORE INSERT ON send_recipients "
                           "BEGIN SELECT RAISE(ABORT, 'no recipients'); END",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(db);
    auto job = SendJob::create(offline_api(),
                               options({dir / "a.mov"}, {{"A", "a@example.com", std::nullopt}}));
    ASSERT_FALSE(job.has_value());
    EXPECT_EQ(job.error().message(), "Unexpected answer from ORVEL: the ledger: no recipients");
    EXPECT_TRUE(saved_sends(ledger_dir())->empty());
    auto ledger = open_ledger(ledger_dir());
    EXPECT_TRUE(ledger.send_files("")->empty());
}

// A planned file that need not exist on disk, as its path and size are given directly. It starts
// out marked as growing, so the tests can see which kinds of send keep that mark and which drop
// it.
Planned planned(std::string rel, std::uint64_t size = 1, std::string folder = "") {
    // Takes what follows the last slash: "d/a.mov" gives "a.mov", and a name without a slash is
    // kept whole.
    const auto name = rel.substr(rel.rfind('/') == std::string::npos ? 0 : rel.rfind('/') + 1);
    return Planned{.local_path = "/nowhere/" + rel,
                   .rel_path = rel,
                   .folder_path = std::move(folder),
                   .name = name,
                   .size = size,
                   .mtime = 5,
                   .growing = true};
}

// A library send is stricter than a link send: it takes videos only, while the PDF in the first
// test was accepted. Its folders must already have ids, and a new version of an asset is exactly
// one file.
TEST_F(CreateSend, LibraryChecks) {
    const auto opts = [&] {
        return LibraryOptions{.ledger_dir = ledger_dir(),
                              .org_id = "org",
                              .project_id = kProject,
                              .project_name = "P",
                              .link_title = "Library"};
    };
    // An empty change leaves the valid options as they are, and no refusal means the send must be
    // created.
    struct Case {
        const char* what;
        std::function<void(LibraryOptions&)> change;
        std::vector<Planned> files;
        std::optional<std::string> refusal;
    };
    // 256 x 2^30 bytes, that is 256 GiB. The limit is inclusive: this size passes and one byte
    // more is refused.
    const std::uint64_t limit = 274'877'906'944;
    // Several refusals are paired with the nearest input that passes. Folder "d" is refused until
    // the folders map has an id for it, and two files are refused once asset_id is set while one
    // is fine. The deliverable id loses its first character and so its UUID shape, whereas the
    // device id may be any text.
    const Case cases[] = {
        {"nothing", {}, {}, "There's nothing to upload."},
        {"not a video", {}, {planned("a.pdf")}, "ORVEL doesn't take this kind of file."},
        {"too large", {}, {planned("a.mov", limit + 1)}, "ORVEL doesn't take this kind of file."},
        {"largest", {}, {planned("a.mov", limit)}, std::nullopt},
        {"unknown folder",
         {},
         {planned("d/a.mov", 1, "d")},
         "A folder name here doesn't work on ORVEL."},
        {"known folder",
         [](auto& o) { o.folders["d"] = kFolder; },
         {planned("d/a.mov", 1, "d")},
         std::nullopt},
        {"two versions",
         [](auto& o) { o.asset_id = kFolder; },
         {planned("a.mov"), planned("b.mov")},
         "Unexpected answer from ORVEL: a new version is one file"},
        {"one version", [](auto& o) { o.asset_id = kFolder; }, {planned("a.mov")}, std::nullopt},
        {"project id",
         [](auto& o) { o.project_id = "p"; },
         {planned("a.mov")},
         "Unexpected answer from ORVEL: a folder id"},
        {"deliverable id",
         [](auto& o) { o.deliverable_id = std::string(kFolder).substr(1); },
         {planned("a.mov")},
         "Unexpected answer from ORVEL: a folder id"},
        {"device id any form",
         [](auto& o) { o.device_id = "dev"; },
         {planned("a.mov")},
         std::nullopt},
    };
    for (const auto& c : cases) {
        auto o = opts();
        // Calling an empty std::function throws, so the cases without a change skip it.
        if (c.change) c.change(o);
        auto job = SendJob::create_library(offline_api(), std::move(o), c.files);
        if (c.refusal) {
            ASSERT_FALSE(job.has_value()) << c.what;
            EXPECT_EQ(job.error().message(), *c.refusal) << c.what;
        } else {
            ASSERT_TRUE(job.has_value()) << c.what;
        }
    }

    auto bare = SendJob::create_library(offline_api(), opts(), std::vector{planned("a.mov")});
    ASSERT_TRUE(bare.has_value());
    EXPECT_TRUE(bare->is_library());
    EXPECT_EQ(bare->root_folder_id(), "");
    auto ledger = open_ledger(ledger_dir());
    // The prepared record is compared as text, so the order of its keys and the lack of spaces
    // matter as well as the values. It is already present right after creation, with an explicit
    // null for the deliverable that was not given.
    EXPECT_EQ((**ledger.send(bare->id())).prepared,
              R"({"rootFolderId":"","folders":{},"linkId":"","library":{"deliverableId":null}})");
    // The file was planned as growing, but a library send stores it as not growing.
    EXPECT_FALSE((*ledger.send_files(bare->id()))[0].growing);
}

// A batch comes with its id already chosen by the caller, and its row is looked up under that id.
TEST_F(CreateSend, WatchBatch) {
    const auto batch = [&](std::string name) {
        return Batch{.id = "0123456789abcdef",
                     .ledger_dir = ledger_dir(),
                     .watch_id = "w1",
                     .folder = dir.path(),
                     .name = std::move(name),
                     .org_id = "org",
                     .project_id = kProject,
                     .project_name = "P",
                     .link_id = "l",
                     .link_title = "L"};
    };
    std::vector<Planned> files;
    // Parent folders count too: "d0/e" stands for "d0" and "d0/e", so 1000 files bring 2000
    // folders, which is still accepted.
    for (int i = 0; i < 1000; ++i) {
        const auto d = "d" + std::to_string(i) + "/e";  // two folder paths each
        files.push_back(planned(d + "/a.mov", 1, d));
    }
    auto ok = SendJob::create_batch(offline_api(), batch(std::string(300, 'n')), files);
    ASSERT_TRUE(ok.has_value());
    EXPECT_EQ(ok->snapshot().kind, transfer::TransferKind::watch);
    auto ledger = open_ledger(ledger_dir());
    const auto row = **ledger.send("0123456789abcdef");
    // The 300-character name is cut to 255 for the root name instead of being refused.
    EXPECT_EQ(row.root_name, std::string(255, 'n'));
    EXPECT_EQ(row.watch_id, "w1");
    const auto rows = *ledger.send_files("0123456789abcdef");
    EXPECT_TRUE(rows[0].growing);  // a growing video stays growing in a batch

    // One more folder makes 2001 and tips the batch over the limit.
    files.push_back(planned("x/a.mov", 1, "x"));
    const auto refused = SendJob::create_batch(offline_api(), batch("n"), files);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message(), "That's too many folders at once. Add fewer at a time.");

    auto blank = SendJob::create_batch(
        offline_api(),
        [&] {
            // A control character and spaces leave nothing usable as a name, so the batch is still
            // created, without a root name.
            auto b = batch("\x01  ");
            // Needs an id of its own, as the first batch already holds the other one in this
            // ledger.
            b.id = "1123456789abcdef";
            return b;
        }(),
        std::vector{planned("a.pdf")});
    ASSERT_TRUE(blank.has_value());
    EXPECT_FALSE((**ledger.send("1123456789abcdef")).root_name.has_value());
    // Only a video keeps the growing mark in a batch; the PDF loses it although it was planned
    // with it.
    EXPECT_FALSE((*ledger.send_files("1123456789abcdef"))[0].growing);
}

// The model's small services, on a created send.
TEST_F(CreateSend, ModelOperations) {
    write_file(dir / "a.mov", 100);
    write_file(dir / "b.mov", 50);
    auto job = SendJob::create(offline_api(), options({dir / "a.mov", dir / "b.mov"}));
    ASSERT_TRUE(job.has_value());
    // The state behind the job, so changes made through it show up in the job's snapshot.
    auto& s = *job->inner();
    // Bytes done stay between zero and the file's size: 30 - 50 stops at 0, and adding 500 stops
    // at 100. The other file's count is left alone.
    s.add_bytes("f0", 30);
    s.add_bytes("f0", -50);
    EXPECT_EQ(s.model.lock()->transfer.files[0].bytes_done, 0u);
    s.add_bytes("f0", 500);
    EXPECT_EQ(s.model.lock()->transfer.files[0].bytes_done, 100u);
    EXPECT_EQ(s.model.lock()->transfer.files[1].bytes_done, 0u);
    // Taking bytes back is not progress, so neither the moved total nor the time of last progress
    // may change; otherwise a send that keeps losing ground would look as if it were advancing.
    const auto moved = s.model.lock()->moved;
    const auto last = s.model.lock()->last_progress;
    s.add_bytes("f0", -10);
    EXPECT_EQ(s.model.lock()->moved, moved);
    EXPECT_EQ(s.model.lock()->last_progress, last);

    // Verifying a file fills its count up to the full size, here from 3 to 50, whatever was
    // counted before.
    s.set_file_bytes("f1", 3);
    s.set_file("f1", FileState::verified, std::nullopt);
    EXPECT_EQ(job->snapshot().files[1].bytes_done, 50u);
    s.set_file("f1", FileState::running, std::nullopt);
    auto ledger = open_ledger(ledger_dir());
    EXPECT_EQ((*ledger.send_files(job->id()))[1].state, "verified");  // running is not written
    // An unknown key is no error, and the channel's version still goes up.
    const auto version = s.channel.version();
    s.set_file("nope", FileState::failed, "x");
    EXPECT_GT(s.channel.version(), version);

    // The wait doubles from one second, 2^n, and is capped at 30: n = 4 gives 16, while n = 5
    // would give 32 and is cut. The largest 32-bit value checks that a huge count stays at the cap
    // instead of overflowing.
    const std::pair<std::uint32_t, int> backoff[] = {
        {0, 1}, {1, 2}, {4, 16}, {5, 30}, {4'294'967'295u, 30}};
    for (const auto& [n, secs] : backoff) {
        EXPECT_EQ(s.backoff(n), std::chrono::seconds(secs)) << n;
    }

    // Pausing takes effect at once even though no run is active, and the reason is kept with the
    // stop state.
    job->pause();
    EXPECT_EQ(job->snapshot().state, TransferState::paused);
    EXPECT_EQ(s.stop.lock()->reason, Stop::paused());
}

// Out-of-range tuning is brought into range, not refused. A start of 0 parts becomes 1, a start of
// 100 is cut to the maximum of 64, and 0 files at once becomes 1 slot, since zero of either would
// let nothing move.
TEST(SendTuningLimits, InFlightAndSlots) {
    testkit::TempDir dir;
    struct Case {
        std::size_t start, max, pool, files;
        std::uint64_t limit;
        std::size_t slots;
    };
    const Case cases[] = {{16, 64, 64, 3, 16, 3}, {0, 64, 64, 0, 1, 1}, {100, 64, 64, 3, 64, 3}};
    for (const auto& c : cases) {
        SendTuning t;
        t.parts_start = c.start;
        t.parts_max = c.max;
        t.pool_idle = c.pool;
        t.files_at_once = c.files;
        auto ledger = Ledger::open(dir.path());
        ASSERT_TRUE(ledger.has_value());
        const auto job =
            SendJob::with(offline_api(), std::move(*ledger), SendRow{.id = "x"}, std::nullopt, t);
        EXPECT_EQ(job.inner()->inflight.limit(), c.limit);
        EXPECT_EQ(job.inner()->file_slots, c.slots);
    }
    auto ledger = Ledger::open(dir.path());
    const auto job = SendJob::with(offline_api(), std::move(*ledger), SendRow{.id = "x"},
                                   std::nullopt, SendTuning{});
    // After a cap of 0 is lifted again with nullopt, the limit stands at 16; asking for 1000 is
    // held to 64.
    job.inner()->set_max_parts(0);
    job.inner()->set_max_parts(std::nullopt);
    EXPECT_EQ(job.inner()->inflight.limit(), 16u);
    job.inner()->set_max_parts(1000);
    EXPECT_EQ(job.inner()->inflight.limit(), 64u);
}

// Nobody to name gives no line at all, rather than an empty one. Three addresses are joined by a
// comma and then "and", with no comma before the "and".
TEST(SendEmailLine, Joins) {
    EXPECT_EQ(email_line({}), std::nullopt);
    const std::vector<std::string> one{"a@x.io"};
    const std::vector<std::string> three{"a@x.io", "b@x.io", "c@x.io"};
    EXPECT_EQ(email_line(one), "Couldn't email a@x.io.");
    EXPECT_EQ(email_line(three), "Couldn't email a@x.io, b@x.io and c@x.io.");
}

}  // namespace
}  // namespace tundro::send
