// What reaches the disk before the drive answers: COMMITs, snapshots before the journal names
// them, journal failures, unfinished saves across a crash, batched journal writes, appended
// journal records and crashes between them, the size limit, writes that do not block the tree,
// and handles of an earlier run.
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <map>
#include <nlohmann/json.hpp>
#include <set>

#include "base/fd.h"
#include "base/hash.h"
#include "drive/drivefs/marks.h"
#include "drive/drivefs/tests/fixture.h"

namespace tundro::drivefs::testing {
namespace {

using namespace std::chrono_literals;
using nfs::nfsstat3;

// A disk that keeps only what was synced: a file's bytes as of its last sync (by inode), a
// folder's names as of its last sync. What a power cut would leave is durable(path): a name
// synced with its folder and a file never synced leaves an empty file.
class SyncedDisk {
  public:
    Disk disk() {
        return Disk{[this](int fd) { return sync_file(fd); },
                    [this](int fd) { return sync_folder(fd); },
                    [this](int fd) { return sync_marked(fd); }};
    }

    // The commit mark a power cut would leave on the file at `p`.
    std::optional<Mark> durable_mark(const std::filesystem::path& p) const {
        const std::scoped_lock l(m_);
        const auto folder = folders_.find(p.parent_path());
        if (folder == folders_.end()) return std::nullopt;
        const auto inode = folder->second.find(p.filename().string());
        if (inode == folder->second.end()) return std::nullopt;
        const auto mark = marks_.find(inode->second);
        if (mark == marks_.end()) return std::nullopt;
        return mark->second;
    }

    std::optional<std::string> durable(const std::filesystem::path& p) const {
        const std::scoped_lock l(m_);
        const auto folder = folders_.find(p.parent_path());
        if (folder == folders_.end()) return std::nullopt;
        const auto inode = folder->second.find(p.filename().string());
        if (inode == folder->second.end()) return std::nullopt;
        const auto bytes = files_.find(inode->second);
        if (bytes == files_.end()) return std::string();
        return bytes->second;
    }
    // Syncs of files or folders so named.
    std::size_t file_syncs_of(const std::string& name) const {
        const std::scoped_lock l(m_);
        const auto it = file_syncs_.find(name);
        return it == file_syncs_.end() ? 0 : it->second;
    }
    // Bytes that syncs of files so named made durable beyond what their inode held before.
    std::size_t new_bytes_of(const std::string& name) const {
        const std::scoped_lock l(m_);
        const auto it = new_bytes_.find(name);
        return it == new_bytes_.end() ? 0 : it->second;
    }
    // Runs after every sync with the path synced (the journal lands by one), with the lock
    // released. Set under the lock: the drive's journal task syncs while a test sets it.
    void after_sync(std::function<void(const std::filesystem::path&)> f) {
        const std::scoped_lock l(m_);
        after_sync_ = std::move(f);
    }

  private:
    std::function<void(const std::filesystem::path&)> hook_after_sync() const {
        const std::scoped_lock l(m_);
        return after_sync_;
    }
    static std::filesystem::path path_of(int fd) {
        return std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd));
    }
    int sync_file(int fd) {
        const int r = ::fdatasync(fd);
        const auto p = path_of(fd);
        struct stat st {};
        if (::fstat(fd, &st) != 0) return -1;
        {
            const std::scoped_lock l(m_);
            auto& bytes = files_[st.st_ino];
            const auto before = bytes.size();
            bytes = ScriptedHook::read_file(p);
            ++file_syncs_[p.filename().string()];
            new_bytes_[p.filename().string()] += bytes.size() > before ? bytes.size() - before : 0;
        }
        if (const auto f = hook_after_sync()) f(p);
        return r;
    }
    // A sync that keeps the file's metadata: its bytes and its commit mark.
    int sync_marked(int fd) {
        struct stat st {};
        if (::fstat(fd, &st) != 0) return -1;
        if (const auto mark = read_mark(fd)) {
            const std::scoped_lock l(m_);
            marks_[st.st_ino] = *mark;
        }
        return sync_file(fd);
    }
    int sync_folder(int fd) {
        const int r = ::fsync(fd);
        const auto p = path_of(fd);
        {
            const std::scoped_lock l(m_);
            ++file_syncs_[p.filename().string()];
            auto& names = folders_[p];
            names.clear();
            for (const auto& e : std::filesystem::directory_iterator(p)) {
                struct stat st {};
                if (::stat(e.path().c_str(), &st) == 0) names[e.path().filename()] = st.st_ino;
            }
        }
        if (const auto f = hook_after_sync()) f(p);
        return r;
    }

    mutable std::mutex m_;
    std::map<ino_t, std::string> files_;
    std::map<ino_t, Mark> marks_;
    std::map<std::filesystem::path, std::map<std::string, ino_t>> folders_;
    std::map<std::string, std::size_t> file_syncs_;
    std::map<std::string, std::size_t> new_bytes_;
    std::function<void(const std::filesystem::path&)> after_sync_;
};

void set_mark(const std::filesystem::path& p, const Mark& mark) {
    const base::Fd fd(::open(p.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(fd && write_mark(fd.get(), mark)) << p;
}

nfs::sattr3 sized(std::uint64_t size) {
    nfs::sattr3 a;
    a.size = size;
    return a;
}

std::span<const std::byte> bytes(std::string_view s) {
    return std::as_bytes(std::span(s.data(), s.size()));
}

class Durability : public DriveTest {
  protected:
    void SetUp() override {
        DriveTest::SetUp();
        disk_ = synced_.disk();
    }
    FileId create(std::string_view name) {
        const auto made = drive_->create(kRoot, name, {});
        EXPECT_TRUE(made);
        return made ? made->first : 0;
    }
    std::filesystem::path spool_of(const std::string& path) {
        return drive_->shared()->spool(save_at(path)->spool);
    }
    // What a power cut would leave of the journal: its durable snapshot and log, read back.
    std::optional<Journal> durable_state() const {
        const auto text = synced_.durable(staging() / "journal.json");
        if (!text) return std::nullopt;
        auto j = parse_journal(*text);
        if (!j) return std::nullopt;
        replay_log(*j, synced_.durable(staging() / "journal.log").value_or(""));
        return *j;
    }
    std::optional<nlohmann::json> durable_journal() const {
        const auto j = durable_state();
        if (!j) return std::nullopt;
        return nlohmann::json::parse(journal_text(*j));
    }
    // The journal's files as a power cut now would leave them.
    struct Image {
        std::optional<std::string> snapshot, log;
    };
    Image image() const {
        return {synced_.durable(staging() / "journal.json"),
                synced_.durable(staging() / "journal.log")};
    }
    void put_image(const Image& i) const {
        for (const auto& [name, bytes] :
             {std::pair{"journal.json", i.snapshot}, std::pair{"journal.log", i.log}}) {
            std::filesystem::remove(staging() / name);
            if (bytes) std::ofstream(staging() / name, std::ios::binary) << *bytes;
        }
    }
    // Built again from what a power cut now would leave: the journal's durable image, and of
    // the spool files only those whose names reached the disk, with their durable bytes.
    void cut_power() {
        const auto cut = image();
        std::map<std::filesystem::path, std::optional<std::string>> spool;
        std::map<std::filesystem::path, Mark> marks;
        for (const auto& e : std::filesystem::directory_iterator(staging() / "spool")) {
            spool[e.path()] = synced_.durable(e.path());
            if (const auto mark = synced_.durable_mark(e.path())) marks[e.path()] = *mark;
        }
        restart([&] {
            put_image(cut);
            for (const auto& [p, bytes] : spool) {
                std::filesystem::remove(p);
                if (bytes) std::ofstream(p, std::ios::binary) << *bytes;
                if (bytes && marks.contains(p)) set_mark(p, marks.at(p));
            }
        });
    }
    // Local folders or saves at the root made within one journal window, as changes that need
    // no sync of their own (deletes, settling) pile up between two writes.
    void add_in_one_window(int n, bool folders, std::string_view prefix) {
        const auto& s = drive_->shared();
        auto t = s->tree.write();
        for (int i = 0; i < n; ++i) {
            const auto name =
                folders ? fmt::format("{:0>200}", i) : fmt::format("{}{:04}.mov", prefix, i);
            FileId id = 0;
            if (folders) {
                id = t->add(kRoot, name, Folder{{}, true});
            } else {
                const auto spool = make_id(s->sequence);
                std::ofstream(s->spool(spool)).flush();
                id = t->add(kRoot, name, Local{save_of(spool, true), now_.fn()()});
            }
            s->save_journal(*t, id);
        }
    }
    // Built again from the staging folder as it is now, as after the helper was killed: its
    // going writes nothing more.
    void kill_restart() {
        std::map<std::filesystem::path, std::string> files;
        std::map<std::filesystem::path, Mark> marks;
        for (const auto& e : std::filesystem::recursive_directory_iterator(staging())) {
            if (!e.is_regular_file()) continue;
            files[e.path()] = ScriptedHook::read_file(e.path());
            if (const auto mark = read_mark(e.path())) marks[e.path()] = *mark;
        }
        restart([&] {
            std::filesystem::remove_all(staging());
            for (const auto& [p, bytes] : files) {
                std::filesystem::create_directories(p.parent_path());
                std::ofstream(p, std::ios::binary) << bytes;
                if (marks.contains(p)) set_mark(p, marks.at(p));
            }
        });
    }
    // Whether a power cut now leaves the save at `path` whole, as a restart reads it: finished in
    // the journal, or unfinished there with a commit mark on its spool file that reached its
    // floor.
    bool durably_whole(const std::string& path) const {
        const auto entry = durable_entry(path);
        if (entry.is_null()) return false;
        if (!entry.value("unfinished", false)) return true;
        const auto floor = entry.value("floor", std::uint64_t{0});
        const auto mark =
            synced_.durable_mark(staging() / "spool" / entry["spool"].get<std::string>());
        const auto bytes = synced_.durable(staging() / "spool" / entry["spool"].get<std::string>());
        return floor != 0 && mark && mark->count >= floor && bytes && mark->size == bytes->size() &&
               mark->hash == base::fnv1a64(*bytes);
    }
    // The durable journal's entry for `path`, or null.
    nlohmann::json durable_entry(const std::string& path) const {
        const auto j = durable_journal();
        if (!j) return nullptr;
        for (const auto& f : (*j)["files"]) {
            if (f["path"] == path) return f;
        }
        return nullptr;
    }

    SyncedDisk synced_;
};

TEST_F(Durability, CommitPutsTheSaveItsNameAndItsJournalEntryOnDisk) {
    build({.sizes = {100}});
    const auto id = create("a.mov");
    ASSERT_TRUE(drive_->write(id, 0, bytes("take one")));
    const auto spool = spool_of("a.mov");
    // An unstable write promises nothing yet.
    EXPECT_NE(synced_.durable(spool), "take one");
    ASSERT_TRUE(drive_->commit(id, 0, 0));
    EXPECT_EQ(synced_.durable(spool), "take one");
    EXPECT_EQ(durable_entry("a.mov")["spool"], spool.filename().string());

    // A rewrite of a save already on disk.
    ASSERT_TRUE(drive_->setattr(id, sized(0)));
    ASSERT_TRUE(drive_->write(id, 0, bytes("take two")));
    ASSERT_TRUE(drive_->commit(id, 0, 0));
    EXPECT_EQ(synced_.durable(spool), "take two");
}

TEST_F(Durability, TheJournalNamesAnUploadOnlyOnceItsSnapshotIsOnDisk) {
    build({.sizes = {100}});
    // Every time the journal lands, each upload it names must have its whole snapshot on disk.
    std::mutex m;
    std::vector<std::string> faults;
    synced_.after_sync([&](const std::filesystem::path&) {
        const auto j = durable_journal();
        if (!j) return;
        for (const auto& f : (*j)["files"]) {
            if (f["sending"].is_null()) continue;
            const auto id = f["sending"].get<std::string>();
            if (synced_.durable(staging() / "outbox" / id) != "the whole take") {
                const std::scoped_lock l(m);
                faults.push_back(id);
            }
        }
    });
    const auto id = create("a.mov");
    ASSERT_TRUE(drive_->write(id, 0, bytes("the whole take")));
    ASSERT_TRUE(drive_->commit(id, 0, 0));
    now_.advance(5s);
    ASSERT_EQ(drive_->settle_pass(), 1u);
    const auto r = hook_->wait_requests(1);
    ASSERT_EQ(r.size(), 1u);
    // By the time the upload is asked for, both are on disk.
    EXPECT_EQ(synced_.durable(staging() / "outbox" / r[0].id), "the whole take");
    EXPECT_EQ(durable_entry("a.mov")["sending"], r[0].id);
    {
        const std::scoped_lock l(m);
        EXPECT_TRUE(faults.empty());
    }
    synced_.after_sync(nullptr);
    hook_->then(sent("a", "v1"));
    outcome_applied("a.mov");
}

TEST_F(Durability, AJournalThatCannotBeWrittenIsReportedAndFailsTheCommit) {
    // A folder where the journal's temporary file goes: every write of the journal fails, from
    // the snapshot the drive makes as it opens on.
    std::filesystem::create_directories(staging() / "journal.json.tmp");
    build({.sizes = {100}});
    // A new name that cannot be recorded is not answered as made.
    EXPECT_EQ(drive_->create(kRoot, "a.mov", {}).error(), nfsstat3::NFS3ERR_IO);
    EXPECT_EQ(drive_->mkdir(kRoot, "Cuts", {}).error(), nfsstat3::NFS3ERR_IO);
    const auto id = id_of("a.mov");
    ASSERT_TRUE(drive_->write(id, 0, bytes("x")));
    EXPECT_EQ(drive_->commit(id, 0, 0).error(), nfsstat3::NFS3ERR_IO);
    // A write that the journal must record first is refused while it cannot be.
    EXPECT_EQ(drive_->write(id, 1, bytes("y")).error(), nfsstat3::NFS3ERR_IO);
    EXPECT_EQ(drive_->commit(id, 0, 0).error(), nfsstat3::NFS3ERR_IO);
    // One report for the run of failures.
    const auto failed = events_->all<upload::StagingFailed>();
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].project_id, "p1");
    std::filesystem::remove(staging() / "journal.json.tmp");
    EXPECT_TRUE(drive_->write(id, 1, bytes("y")));
    EXPECT_TRUE(drive_->commit(id, 0, 0));
    EXPECT_EQ(durable_entry("a.mov")["path"], "a.mov");
}

TEST_F(Durability, SavesLeftUnfinishedByACrashAreKeptButNotSent) {
    struct Case {
        const char* name;
        bool committed;
        std::size_t settled_after_restart;
    };
    for (const auto& c : {Case{"finished", true, 1}, Case{"unfinished", false, 0}}) {
        SCOPED_TRACE(c.name);
        build({.sizes = {100}});
        const auto id = create("a.mov");
        ASSERT_TRUE(drive_->write(id, 0, bytes("half a take")));
        if (c.committed) {
            ASSERT_TRUE(drive_->commit(id, 0, 0));
        }
        restart();
        now_.advance(5s);
        EXPECT_EQ(drive_->settle_pass(), c.settled_after_restart);
        serve();
        EXPECT_EQ(nfs_->read_file("/a.mov"), "half a take");
        if (!c.committed) {
            // Saved again by the user: it goes.
            const auto again = id_of("a.mov");
            ASSERT_TRUE(drive_->write(again, 0, bytes("whole")));
            ASSERT_TRUE(drive_->commit(again, 0, 0));
            now_.advance(5s);
            EXPECT_EQ(drive_->settle_pass(), 1u);
        }
        hook_->then(sent("a", "v1"));
        outcome_applied("a.mov");
        nfs_.reset();
        server_.reset();
        drive_.reset();
        uploader_.reset();
        hook_ = std::make_shared<ScriptedHook>();
        events_ = std::make_shared<RecordingEvents>();
        std::filesystem::remove_all(staging());
    }
}

TEST_F(Durability, AnUploadAnsweredJustBeforeACrashIsNotSentAgainAsANewFile) {
    struct Case {
        const char* name;
        std::chrono::milliseconds window;
        bool snapshot_gone;  // killed once the snapshot is gone, else as the answer is applied
    };
    for (const auto& c : {Case{"as the answer is applied", std::chrono::hours(1), false},
                          Case{"once the snapshot is gone", 50ms, true}}) {
        SCOPED_TRACE(c.name);
        journal_window_ = c.window;
        build({.sizes = {100}});
        const auto id = create("a.mov");
        ASSERT_TRUE(drive_->write(id, 0, bytes("the take")));
        ASSERT_TRUE(drive_->commit(id, 0, 0));
        now_.advance(5s);
        ASSERT_EQ(drive_->settle_pass(), 1u);
        const auto first = hook_->wait_requests(1);
        ASSERT_EQ(first.size(), 1u);
        const auto snapshot = staging() / "outbox" / first[0].id;
        hook_->then(sent("a", "v1"));
        if (c.snapshot_gone) {
            ASSERT_TRUE(eventually([&] { return !std::filesystem::exists(snapshot); }));
        } else {
            outcome_applied("a.mov");
        }
        // Killed here: the staging folder as it is now is all the next run has.
        kill_restart();
        // The answer is ready before any re-send: it goes out from the outbox on its own thread.
        hook_->then(sent("a", "v1"));
        now_.advance(5s);
        drive_->settle_pass();
        if (!c.snapshot_gone) {
            // The outcome never reached the journal, so the snapshot goes again.
            ASSERT_EQ(hook_->wait_requests(1).size(), 1u);
        }
        outcome_applied("a.mov");
        // Sent again, it may only go under its own id (the app answers that from its memory).
        for (const auto& r : hook_->wait_requests(0))
            EXPECT_EQ(r.id, first[0].id);
        const auto save = save_at("a.mov");
        ASSERT_TRUE(save && save->asset);
        EXPECT_EQ(save->asset->asset_id, "a");
        drive_.reset();
        uploader_.reset();
        hook_ = std::make_shared<ScriptedHook>();
        events_ = std::make_shared<RecordingEvents>();
        std::filesystem::remove_all(staging());
    }
}

TEST_F(Durability, ASaveCutOffBeforeItsCommitIsNotSentWhileTheDriveRuns) {
    struct Case {
        const char* name;
        bool existed;  // saved whole once before, then saved again and cut off
    };
    for (const auto& c : {Case{"new file", false}, Case{"saved again", true}}) {
        SCOPED_TRACE(c.name);
        build({.sizes = {100}});
        const auto id = create("a.mov");
        if (c.existed) {
            ASSERT_TRUE(drive_->write(id, 0, bytes("the whole first take")));
            ASSERT_TRUE(drive_->commit(id, 0, 0));
            now_.advance(5s);
            ASSERT_EQ(drive_->settle_pass(), 1u);
            hook_->then(sent("a", "v1"));
            outcome_applied("a.mov");
            ASSERT_TRUE(drive_->setattr(id, sized(0)));
        }
        // The mount dies here: no COMMIT ever comes for these bytes.
        ASSERT_TRUE(drive_->write(id, 0, bytes("half a")));
        now_.advance(10s);
        EXPECT_EQ(drive_->settle_pass(), 0u);
        EXPECT_EQ(drive_->pending(), 0u);  // held, not going up
        // Saved whole by the next mount: that save goes.
        ASSERT_TRUE(drive_->setattr(id, sized(0)));
        ASSERT_TRUE(drive_->write(id, 0, bytes("the second take")));
        ASSERT_TRUE(drive_->commit(id, 0, 0));
        EXPECT_EQ(drive_->pending(), 1u);
        now_.advance(5s);
        ASSERT_EQ(drive_->settle_pass(), 1u);
        const auto r = hook_->wait_requests(c.existed ? 2 : 1);
        EXPECT_EQ(hook_->snapshots().back(), "the second take");
        hook_->then(sent("a", "v2"));
        outcome_applied("a.mov");
        drive_.reset();
        uploader_.reset();
        hook_ = std::make_shared<ScriptedHook>();
        events_ = std::make_shared<RecordingEvents>();
        std::filesystem::remove_all(staging());
    }
}

TEST_F(Durability, ACommitDoesNotCoverAWriteStillOnItsWayToTheFile) {
    build({.sizes = {100}});
    const auto id = create("a.mov");
    ASSERT_TRUE(drive_->write(id, 0, bytes("whole")));
    ASSERT_TRUE(drive_->commit(id, 0, 0));
    const auto spool = spool_of("a.mov");
    // The next write stops after it is counted and before its bytes land: in the journal
    // write that marks the save unfinished.
    std::promise<void> parked;
    std::promise<void> go;
    auto go_on = go.get_future().share();
    std::atomic<bool> once{false};
    synced_.after_sync([&](const std::filesystem::path& p) {
        if (p.filename() == "journal.log" && !once.exchange(true)) {
            parked.set_value();
            go_on.wait();
        }
    });
    auto write = std::async(std::launch::async,
                            [&] { return drive_->write(id, 5, bytes(" and more")).has_value(); });
    parked.get_future().wait();
    const auto syncs = synced_.file_syncs_of(spool.filename().string());
    auto commit = std::async(std::launch::async, [&] { return drive_->commit(id, 0, 0); });
    // The COMMIT has synced the file; only then do the write's bytes land.
    ASSERT_TRUE(
        eventually([&] { return synced_.file_syncs_of(spool.filename().string()) > syncs; }));
    go.set_value();
    EXPECT_TRUE(write.get());
    EXPECT_TRUE(commit.get());
    synced_.after_sync(nullptr);
    // A journal that shows the save finished must have its bytes on disk.
    const auto entry = durable_entry("a.mov");
    ASSERT_FALSE(entry.is_null());
    if (durably_whole("a.mov")) {
        EXPECT_EQ(synced_.durable(spool), "whole and more");
    }
    EXPECT_TRUE(save_at("a.mov")->unfinished);
    ASSERT_TRUE(drive_->commit(id, 0, 0));
    EXPECT_FALSE(save_at("a.mov")->unfinished);
    EXPECT_EQ(synced_.durable(spool), "whole and more");
}

TEST_F(Durability, NewNamesAreOnDiskBeforeTheyAreAnswered) {
    journal_window_ = std::chrono::hours(1);
    build({.sizes = {100}});
    const auto saved = create("saved.mov");
    ASSERT_TRUE(drive_->write(saved, 0, bytes("a whole take")));
    ASSERT_TRUE(drive_->commit(saved, 0, 0));
    // Created and closed: no write, so no COMMIT either.
    ASSERT_NE(create("empty.mov"), 0u);
    ASSERT_TRUE(drive_->mkdir(kRoot, "Cuts", {}));
    ASSERT_TRUE(drive_->rename(kRoot, "saved.mov", id_of("Cuts"), "take.mov"));
    cut_power();
    // Spool files made ahead for saves to come do not come back as saves.
    EXPECT_EQ(id_of("Recovered saves"), 0u);
    EXPECT_TRUE(save_at("empty.mov"));
    EXPECT_NE(id_of("Cuts"), 0u);
    EXPECT_FALSE(save_at("saved.mov"));
    ASSERT_TRUE(save_at("Cuts/take.mov"));
    serve();
    EXPECT_EQ(nfs_->read_file("/Cuts/take.mov"), "a whole take");
    EXPECT_EQ(nfs_->read_file("/empty.mov"), "");
}

TEST_F(Durability, CreationsShareTheSyncsOfTheSpoolFolder) {
    journal_window_ = std::chrono::hours(1);
    build({.sizes = {100}});
    // Every sync of the spool folder waits a little, so that creations pile up behind it.
    synced_.after_sync([&](const std::filesystem::path& p) {
        if (p.filename() == "spool") std::this_thread::sleep_for(20ms);
    });
    const auto folder_syncs = [&] { return synced_.file_syncs_of("spool"); };
    const auto before = folder_syncs();
    std::vector<std::future<bool>> made;
    for (int i = 0; i < 16; ++i) {
        made.push_back(std::async(std::launch::async, [&, i] {
            return drive_->create(kRoot, fmt::format("f{:02}.mov", i), {}).has_value();
        }));
    }
    for (auto& m : made)
        EXPECT_TRUE(m.get());
    synced_.after_sync(nullptr);
    EXPECT_LT(folder_syncs() - before, 16u);
    // One after another, as a copy of many small files makes them.
    const auto sequential = folder_syncs();
    for (int i = 0; i < 40; ++i) {
        ASSERT_NE(create(fmt::format("g{:02}.mov", i)), 0u);
    }
    EXPECT_LE(folder_syncs() - sequential, 3u);
    for (const auto* prefix : {"f", "g"}) {
        for (int i = 0; i < 16; ++i) {
            EXPECT_TRUE(synced_.durable(spool_of(fmt::format("{}{:02}.mov", prefix, i))));
        }
    }
}

TEST_F(Durability, AWriteAfterACommitIsJournaledUnfinishedBeforeItLands) {
    build({.sizes = {100}});
    const auto id = create("a.mov");
    ASSERT_TRUE(drive_->write(id, 0, bytes("whole")));
    ASSERT_TRUE(drive_->commit(id, 0, 0));
    EXPECT_TRUE(durably_whole("a.mov"));
    // A crash after this write must not send the save: the journal on disk says so already,
    // past the mark of the COMMIT before.
    ASSERT_TRUE(drive_->write(id, 5, bytes(" and more")));
    EXPECT_EQ(durable_entry("a.mov")["unfinished"], true);
    EXPECT_FALSE(durably_whole("a.mov"));
    ASSERT_TRUE(drive_->commit(id, 0, 0));
    EXPECT_TRUE(durably_whole("a.mov"));
}

TEST_F(Durability, ACreateAndItsCommitShareOneJournalWrite) {
    // Only the answers write the journal here, not the window's task.
    journal_window_ = std::chrono::hours(1);
    build({.sizes = {100}});
    // Small files copied in one after another: each pays the journal write that answers its
    // CREATE and the sync of its bytes, whose commit mark stands for the COMMIT.
    const auto journal_syncs = synced_.file_syncs_of("journal.log");
    constexpr int kFiles = 20;
    for (int i = 0; i < kFiles; ++i) {
        const auto name = fmt::format("f{:02}.mov", i);
        const auto id = create(name);
        ASSERT_TRUE(drive_->write(id, 0, bytes(name)));
        ASSERT_TRUE(drive_->commit(id, 0, 0));
        EXPECT_EQ(synced_.file_syncs_of(spool_of(name).filename().string()), 1u);
        EXPECT_TRUE(durably_whole(name));
    }
    EXPECT_EQ(synced_.file_syncs_of("journal.log") - journal_syncs, std::size_t{kFiles});
    // A power cut keeps every one of them, whole and to be sent.
    cut_power();
    now_.advance(5s);
    EXPECT_EQ(drive_->settle_pass(), std::size_t{kFiles});
    serve();
    for (int i = 0; i < kFiles; ++i) {
        const auto name = fmt::format("f{:02}.mov", i);
        EXPECT_EQ(nfs_->read_file("/" + name), name);
    }
}

TEST_F(Durability, ACommitMarkStandsOnlyForTheBytesItWasMadeFor) {
    // A killed helper leaves the journal as its CREATE wrote it (unfinished) and the mark of
    // the COMMIT; metadata may reach the disk before the bytes of an overwrite.
    journal_window_ = std::chrono::hours(1);
    struct Case {
        const char* name;
        std::optional<std::string> bytes_left;  // none: as written
        std::size_t sent;
    };
    for (const auto& c : {Case{"bytes as marked", std::nullopt, 1},
                          Case{"bytes not yet there", std::string("final"), 0}}) {
        SCOPED_TRACE(c.name);
        build({.sizes = {100}});
        const auto id = create("late.mov");
        ASSERT_TRUE(drive_->write(id, 0, bytes("final bytes")));
        ASSERT_TRUE(drive_->commit(id, 0, 0));
        ASSERT_EQ(durable_entry("late.mov")["unfinished"], true);
        if (c.bytes_left) {
            // The same file, so that the mark stays on it.
            std::ofstream(spool_of("late.mov"), std::ios::binary | std::ios::in) << "stale";
        }
        kill_restart();
        now_.advance(5s);
        EXPECT_EQ(drive_->settle_pass(), c.sent);
        nfs_.reset();
        server_.reset();
        drive_.reset();
        uploader_.reset();
        hook_ = std::make_shared<ScriptedHook>();
        events_ = std::make_shared<RecordingEvents>();
        std::filesystem::remove_all(staging());
    }
}

TEST_F(Durability, JournalChangesOfAWindowGoToDiskInOneWrite) {
    journal_window_ = std::chrono::hours(1);
    build({.sizes = {100}});
    // The run's snapshot is made as the drive opens, so the first save pays a log record only.
    const auto snapshots = synced_.file_syncs_of("journal.json.tmp");
    EXPECT_GE(snapshots, 1u);
    std::vector<FileId> ids;
    for (int i = 0; i < 20; ++i) {
        ids.push_back(create(fmt::format("f{:02}.mov", i)));
        ASSERT_TRUE(drive_->write(ids.back(), 0, bytes("small")));
    }
    // Deletes wait for the window: none of them syncs the journal.
    const auto before = synced_.file_syncs_of("journal.log");
    for (int i = 0; i < 19; ++i) {
        ASSERT_TRUE(drive_->remove(kRoot, fmt::format("f{:02}.mov", i)));
    }
    EXPECT_EQ(synced_.file_syncs_of("journal.log"), before);
    // A COMMIT of a save the journal holds already waits for none of them.
    ASSERT_TRUE(drive_->commit(ids.back(), 0, 0));
    EXPECT_EQ(synced_.file_syncs_of("journal.log"), before);
    // A new folder needs the journal on disk: one write covers every change so far.
    ASSERT_TRUE(drive_->mkdir(kRoot, "Edit", {}));
    EXPECT_EQ(synced_.file_syncs_of("journal.log"), before + 1);
    EXPECT_EQ(synced_.file_syncs_of("journal.json.tmp"), snapshots);
    const auto j = durable_journal();
    ASSERT_TRUE(j);
    EXPECT_EQ((*j)["files"].size(), 1u);
    // Going away writes what the window still holds.
    ASSERT_TRUE(drive_->remove(kRoot, "f19.mov"));
    drive_.reset();
    EXPECT_EQ(journal().find("f19.mov"), std::string::npos);
}

TEST_F(Durability, ACommitWritesWhatItsSaveNeedsWhateverTheProjectHolds) {
    journal_window_ = std::chrono::hours(1);
    build({.sizes = {100}});
    const auto save = [&](const std::string& name) {
        const auto id = create(name);
        ASSERT_TRUE(drive_->write(id, 0, bytes("four kilobytes, say")));
        ASSERT_TRUE(drive_->commit(id, 0, 0));
    };
    for (int i = 0; i < 50; ++i) {
        save(fmt::format("take{:02}.mov", i));
    }
    const auto journal_bytes = [&] {
        return synced_.new_bytes_of("journal.json.tmp") + synced_.new_bytes_of("journal.log") +
               synced_.new_bytes_of("journal.log.tmp");
    };
    const auto before = journal_bytes();
    save("one more.mov");
    // The new save's records, not the fifty-one saves of the project.
    EXPECT_LT(journal_bytes() - before, 2048u);
    const auto j = durable_state();
    ASSERT_TRUE(j);
    ASSERT_EQ(j->files.size(), 51u);
    EXPECT_EQ(j->files.back().path, "one more.mov");
    EXPECT_TRUE(durably_whole("one more.mov"));
}

TEST_F(Durability, ACrashAnywhereInTheJournalLeavesWhatWasAnswered) {
    // A power cut leaves the durable journal, and sometimes a torn record after it.
    struct Case {
        const char* name;
        std::string tail;  // bytes the cut left after the last synced record
    };
    for (const auto& c : {Case{"after a record", ""},
                          Case{"in the middle of a record", R"({"file":{"path":"c.mov","spo)"},
                          Case{"in a block not yet written", std::string(512, '\0')}}) {
        SCOPED_TRACE(c.name);
        build({.sizes = {100}});
        const auto a = create("a.mov");
        ASSERT_TRUE(drive_->write(a, 0, bytes("take a")));
        ASSERT_TRUE(drive_->commit(a, 0, 0));
        const auto b = create("b.mov");
        ASSERT_TRUE(drive_->write(b, 0, bytes("take b")));
        ASSERT_TRUE(drive_->commit(b, 0, 0));
        auto cut = image();
        ASSERT_TRUE(cut.log);
        *cut.log += c.tail;
        restart([&] { put_image(cut); });
        // Both answered saves come back finished, and go.
        now_.advance(5s);
        EXPECT_EQ(drive_->settle_pass(), 2u);
        // The uploader hands them out one at a time.
        ASSERT_EQ(hook_->wait_requests(1).size(), 1u);
        hook_->then(sent("a", "v1"));
        const auto r = hook_->wait_requests(2);
        ASSERT_EQ(r.size(), 2u);
        EXPECT_EQ((std::set<std::string>{r[0].rel_path, r[1].rel_path}),
                  (std::set<std::string>{"a.mov", "b.mov"}));
        hook_->then(sent("b", "v1"));
        outcome_applied("a.mov");
        outcome_applied("b.mov");
        drive_.reset();
        uploader_.reset();
        hook_ = std::make_shared<ScriptedHook>();
        events_ = std::make_shared<RecordingEvents>();
        std::filesystem::remove_all(staging());
    }
}

TEST_F(Durability, ACrashBetweenANewSnapshotAndItsLogKeepsTheSnapshot) {
    journal_window_ = std::chrono::hours(1);
    build({.sizes = {100}});
    // The run's snapshot is made as the drive opens: the save below goes to the log.
    const auto a = create("a.mov");
    ASSERT_TRUE(drive_->write(a, 0, bytes("take a")));
    ASSERT_TRUE(drive_->commit(a, 0, 0));
    // Folders with long names grow the log far past the snapshot: the next journal write is a
    // new snapshot.
    add_in_one_window(1500, true, "");
    ASSERT_TRUE(drive_->shared()->sync_journal());
    ASSERT_GT(std::filesystem::file_size(staging() / "journal.log"), 256u << 10);
    // The cut comes once the new snapshot is in place and before the new log is: the old log,
    // which still shows the save unsent, is left.
    std::optional<Image> cut;
    synced_.after_sync([&](const std::filesystem::path& p) {
        if (!cut && p == staging() && !std::filesystem::exists(staging() / "journal.log.tmp")) {
            cut = image();
        }
    });
    now_.advance(5s);
    ASSERT_EQ(drive_->settle_pass(), 1u);
    const auto sending = hook_->wait_requests(1);
    ASSERT_EQ(sending.size(), 1u);
    synced_.after_sync(nullptr);
    ASSERT_TRUE(cut);
    ASSERT_TRUE(cut->log);
    restart([&] { put_image(*cut); });
    // The upload in flight goes again under its id; the stale log did not make it a new save.
    const auto again = hook_->wait_requests(1);
    ASSERT_EQ(again.size(), 1u);
    EXPECT_EQ(again[0].id, sending[0].id);
    now_.advance(5s);
    EXPECT_EQ(drive_->settle_pass(), 0u);
    hook_->then(sent("a", "v1"));
    outcome_applied("a.mov");
}

TEST_F(Durability, TheLogIsFoldedIntoANewSnapshotOnceItOutgrowsIt) {
    journal_window_ = std::chrono::hours(1);
    build({.sizes = {100}});
    const auto first = create("first.mov");
    ASSERT_TRUE(drive_->commit(first, 0, 0));
    // Enough new saves in one window for a log far past the snapshot.
    add_in_one_window(4000, false, "f");
    ASSERT_TRUE(drive_->commit(first, 0, 0));
    EXPECT_GT(std::filesystem::file_size(staging() / "journal.log"), 256u << 10);
    const auto last = create("last.mov");
    // The next write was the whole journal, with a fresh log.
    EXPECT_LT(std::filesystem::file_size(staging() / "journal.log"), 100u);
    ASSERT_TRUE(drive_->commit(last, 0, 0));
    const auto j = durable_state();
    ASSERT_TRUE(j);
    EXPECT_EQ(j->files.size(), 4002u);
    restart();
    EXPECT_TRUE(save_at("f3999.mov"));
    EXPECT_TRUE(save_at("last.mov"));
}

TEST_F(Durability, WritesAndSizesPastTheLimitAreRefused) {
    build({.sizes = {100}});
    const auto id = create("a.mov");
    const std::uint64_t max = nfs::fsinfo3{}.maxfilesize;
    struct Case {
        std::uint64_t offset;
        std::string_view data;
    };
    for (const auto& c : {Case{max, "x"}, Case{max - 1, "xy"}, Case{~0ULL, "x"}}) {
        SCOPED_TRACE(c.offset);
        const auto r = drive_->write(id, c.offset, bytes(c.data));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), nfsstat3::NFS3ERR_FBIG);
    }
    EXPECT_EQ(drive_->setattr(id, sized(max + 1)).error(), nfsstat3::NFS3ERR_FBIG);
    EXPECT_TRUE(drive_->write(id, 0, bytes("fits")));
    EXPECT_EQ(std::filesystem::file_size(spool_of("a.mov")), 4u);
}

TEST_F(Durability, AWriteStuckOnItsFileDoesNotHoldUpTheTree) {
    build({.sizes = {100}});
    const auto id = create("a.mov");
    // The spool file becomes a pipe nobody reads: opening it for writing blocks.
    const auto spool = spool_of("a.mov");
    std::filesystem::remove(spool);
    ASSERT_EQ(::mkfifo(spool.c_str(), 0600), 0);
    auto stuck = std::async(std::launch::async, [&] { return drive_->write(id, 0, bytes("x")); });
    // Lookups and attributes of the tree go on meanwhile.
    auto other = std::async(std::launch::async, [&] {
        return drive_->lookup(kRoot, "folder") && drive_->getattr(kRoot).has_value();
    });
    ASSERT_EQ(other.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(other.get());
    EXPECT_EQ(stuck.wait_for(0s), std::future_status::timeout);
    // A reader lets the open through (a pipe takes no positioned write: the answer is an error).
    const base::Fd reader(::open(spool.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    ASSERT_TRUE(reader);
    stuck.get();
}

TEST_F(Durability, HandlesOfAnEarlierRunNameTheSameFilesOrNone) {
    build({.sizes = {100, 200}});
    const auto saved = create("a.mov");
    ASSERT_TRUE(drive_->write(saved, 0, bytes("take")));
    ASSERT_TRUE(drive_->commit(saved, 0, 0));
    ASSERT_TRUE(drive_->mkdir(kRoot, "Cuts", {}));
    const auto gone = create("gone.mov");
    ASSERT_TRUE(drive_->remove(kRoot, "gone.mov"));
    const auto side = create("._a.mov");
    // Made again under a name that an earlier entry of this run had.
    ASSERT_TRUE(drive_->mkdir(kRoot, "Again", {}));
    const auto first_again = drive_->id_to_fh(id_of("Again"));
    ASSERT_TRUE(drive_->rmdir(kRoot, "Again"));
    ASSERT_TRUE(drive_->mkdir(kRoot, "Again", {}));
    EXPECT_EQ(drive_->fh_to_id(first_again.bytes()).error(), nfsstat3::NFS3ERR_STALE);

    std::map<std::string, nfs::nfs_fh3> same;
    for (const auto* path : {".metadata_never_index", "folder", "folder/f0.mov", "a.mov"}) {
        same[path] = drive_->id_to_fh(id_of(path));
    }
    const auto root = drive_->id_to_fh(kRoot);
    // A folder made on the drive may be renamed and its path taken by another: no promise.
    ASSERT_TRUE(drive_->rename(kRoot, "Cuts", kRoot, "Old cuts"));
    ASSERT_TRUE(drive_->mkdir(kRoot, "Cuts", {}));
    const auto renamed_fh = drive_->id_to_fh(id_of("Old cuts"));
    const auto gone_fh = drive_->id_to_fh(gone);
    const auto side_fh = drive_->id_to_fh(side);
    restart();
    // A restarted helper answers handles of files that are still the same file.
    for (const auto& [path, fh] : same) {
        SCOPED_TRACE(path);
        EXPECT_EQ(drive_->fh_to_id(fh.bytes()), id_of(path));
    }
    EXPECT_EQ(drive_->fh_to_id(root.bytes()), kRoot);
    // Nothing else may answer to an old handle.
    for (const auto& fh : {gone_fh, side_fh, renamed_fh}) {
        EXPECT_EQ(drive_->fh_to_id(fh.bytes()).error(), nfsstat3::NFS3ERR_STALE);
    }
    serve();
    EXPECT_EQ(nfs_->read_file("/a.mov"), "take");
    // A listed file at another version is another file.
    nfs_.reset();
    server_.reset();
    setup_.tag = "t2";
    restart();
    EXPECT_EQ(drive_->fh_to_id(same["folder/f0.mov"].bytes()).error(), nfsstat3::NFS3ERR_STALE);
    EXPECT_EQ(drive_->fh_to_id(same["folder"].bytes()), id_of("folder"));
}

}  // namespace
}  // namespace tundro::drivefs::testing
