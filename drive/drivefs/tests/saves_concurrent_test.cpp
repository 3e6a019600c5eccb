// Saves through a real NFS client: writes, settling after the quiet time, the upload queue,
// outcomes and conflict copies, deletes and renames.
#include <fcntl.h>
#include <sys/stat.h>

#include "drive/drivefs/tests/fixture.h"

namespace tundro::drivefs::testing {
namespace {

using nfs::nfsstat3;
using namespace std::chrono_literals;

// A save is followed here from its first write to the outcome of its upload. A write goes to a
// spool file and marks the save dirty, settle_pass() hands a snapshot of it to the uploader after
// 5 s without a change, and the outcome scripted with hook_->then() is recorded on the save. Tests
// work through the NFS client where they can and call drive_ directly to see an exact status.
// Outcomes arrive while the test runs on, so it waits with outcome_applied() or on an event before
// it checks the save.
constexpr std::string_view kInPlace =
    "An original can't be changed in place on the drive. Save the new file under another name, "
    "or save over it from your app, and it uploads as a new version.";

// A gate that records what it was asked and refuses while told to.
class RecordingGate : public Gate {
  public:
    std::expected<void, Refusal> before_change(const std::string& path) override {
        // The drive may ask from the thread that serves NFS while the test reads or changes these
        // fields, so each method takes the mutex.
        const std::scoped_lock l(m_);
        // The path is recorded before the decision, so refused changes show up in asked() too.
        asked_.push_back(path);
        if (refuse_by_) return std::unexpected(Refusal{*refuse_by_});
        return {};
    }
    std::vector<std::string> asked() {
        const std::scoped_lock l(m_);
        return asked_;
    }
    // A name makes each later change fail with that holder, and nullopt lets changes through
    // again.
    void refuse(std::optional<std::string> by) {
        const std::scoped_lock l(m_);
        refuse_by_ = std::move(by);
    }

  private:
    std::mutex m_;
    std::vector<std::string> asked_;
    std::optional<std::string> refuse_by_;
};

class Saves : public DriveTest {
  protected:
    void SetUp() override {
        DriveTest::SetUp();
        build({.sizes = {100}, .gate = gate_});
        serve();
    }
    // Settles after the quiet time and waits for the upload to begin.
    UploadRequest settle_one(std::size_t nth) {
        now_.advance(5s);
        // Exactly one save may be due. A second dirty save that is also quiet would fail here and
        // make back() ambiguous.
        EXPECT_EQ(drive_->settle_pass(), 1u);
        // The hook keeps the requests of the whole test, so nth is the total so far and not the
        // number expected from this pass.
        const auto requests = hook_->wait_requests(nth);
        EXPECT_EQ(requests.size(), nth);
        return requests.back();
    }
    // Returns the number of bytes written or a negative error from the open or the write. The file
    // is opened without O_TRUNC, so bytes outside the written range stay.
    int pwrite_at(const std::string& path, std::uint64_t offset, std::string_view bytes) {
        nfsfh* fh = nullptr;
        // A failed open leaves no handle, so there is nothing to close on this path.
        if (const int rc = nfs_open(ctx(), path.c_str(), O_WRONLY, &fh); rc != 0) return rc;
        const int rc = nfs_pwrite(ctx(), fh, offset, bytes.size(), bytes.data());
        nfs_close(ctx(), fh);
        return rc;
    }
    std::shared_ptr<RecordingGate> gate_ = std::make_shared<RecordingGate>();
};

TEST_F(Saves, NewFileIsHandedOutOnceQuiet) {
    ASSERT_EQ(put("/folder/report.mov", "first"), 0);
    auto save = save_at("folder/report.mov");
    ASSERT_TRUE(save);
    EXPECT_TRUE(save->dirty);
    // The save is in the journal before any upload starts, so a restart at this point would still
    // know its path.
    EXPECT_NE(journal().find("\"path\": \"folder/report.mov\""), std::string::npos);
    EXPECT_EQ(drive_->pending(), 1u);

    now_.advance(4s);
    EXPECT_EQ(drive_->settle_pass(), 0u);  // not quiet yet
    const auto r = settle_one(1);
    EXPECT_EQ(r.rel_path, "folder/report.mov");
    EXPECT_EQ(r.size, 5u);
    EXPECT_FALSE(r.replaces);
    EXPECT_EQ(hook_->snapshots().back(), "first");
    EXPECT_EQ(events_->all<upload::Queued>().size(), 1u);
    // The save carries the id of its upload, which is how a later outcome finds it.
    EXPECT_EQ(*save_at("folder/report.mov")->sending, r.id);

    hook_->then(sent("asset-1", "v1"));
    outcome_applied("folder/report.mov");
    save = save_at("folder/report.mov");
    EXPECT_FALSE(save->sending);
    // The version and asset id from the outcome are kept, and the next upload of this file names
    // them as what it replaces.
    EXPECT_EQ(save->asset, (Replaces{"folder/report.mov", "v1", "asset-1"}));
    EXPECT_EQ(drive_->pending(), 0u);
    // The snapshot goes with the upload, once its outcome is on disk.
    EXPECT_TRUE(eventually([&] { return !std::filesystem::exists(r.path); }));
    EXPECT_EQ(nfs_->read_file("/folder/report.mov"), "first");
}

TEST_F(Saves, WriteDuringUploadSendsASecondVersion) {
    ASSERT_EQ(put("/take.mov", "one"), 0);
    const auto first = settle_one(1);
    // Offset 3 is the end of "one", so the spool file becomes "onetwo". The running upload reads
    // its own snapshot and does not see the change.
    ASSERT_EQ(pwrite_at("/take.mov", 3, "two"), 3);
    auto save = save_at("take.mov");
    // Both flags are set at once: the first version is on its way and newer bytes wait for their
    // turn.
    EXPECT_TRUE(save->dirty);
    EXPECT_TRUE(save->sending);
    EXPECT_EQ(drive_->settle_pass(), 0u);  // one upload of a save at a time

    hook_->then(sent("asset-1", "v1"));
    outcome_applied("take.mov");
    const auto second = settle_one(2);
    EXPECT_NE(second.id, first.id);
    // The second upload builds on v1. Without the first outcome applied it would have no version
    // to replace and would look like a new file.
    EXPECT_EQ(second.replaces, (Replaces{"take.mov", "v1", "asset-1"}));
    EXPECT_EQ(hook_->snapshots().back(), "onetwo");
    hook_->then(sent("asset-1", "v2"));
    events_->wait_for<upload::Sent>(2);
}

TEST_F(Saves, TemporaryAndSkippedNamesStayLocal) {
    ASSERT_EQ(nfs_mkdir(ctx(), "/cache.tmp"), 0);
    for (const auto* p :
         {"/notes.tmp", "/~lock.doc", "/.~report", "/cache.tmp/a.mov", "/Thumbs.db", "/peak.cfa"}) {
        ASSERT_EQ(put(p, "x"), 0) << p;
    }
    now_.advance(10s);
    // 10 s is twice the quiet time, so it is the names that hold these files back.
    // /cache.tmp/a.mov has an ordinary name and stays local because of its folder.
    EXPECT_EQ(drive_->settle_pass(), 0u);
    EXPECT_EQ(drive_->pending(), 0u);
    // An ordinary name makes it a save like any other.
    ASSERT_EQ(nfs_rename(ctx(), "/notes.tmp", "/notes.txt"), 0);
    EXPECT_EQ(drive_->pending(), 1u);
    EXPECT_EQ(drive_->settle_pass(), 0u);  // the rename counts as a change
    // The count of 1 also shows that none of the other names was ever sent.
    EXPECT_EQ(settle_one(1).rel_path, "notes.txt");
}

TEST_F(Saves, OriginalsNeverChangeInPlace) {
    const std::array<std::byte, 1> one{};
    // The client refuses a read-only file itself; the drive refuses it too.
    EXPECT_LT(pwrite_at("/folder/f0.mov", 0, "x"), 0);
    EXPECT_EQ(drive_->write(id_of("folder/f0.mov"), 0, one).error(), nfsstat3::NFS3ERR_ACCES);
    auto refused = events_->all<upload::Refused>();
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_EQ(refused[0].op, "write");
    EXPECT_EQ(refused[0].path, "folder/f0.mov");
    EXPECT_EQ(refused[0].reason, kInPlace);
    // An empty holder sets this apart from a refusal caused by somebody's lock.
    EXPECT_FALSE(refused[0].by);

    const auto id = id_of("folder/f0.mov");
    nfs::sattr3 same;
    // The original is 100 bytes long, so this size changes nothing and is accepted without a
    // refusal event. Programs may send such a request along with other attributes.
    same.size = 100;
    EXPECT_TRUE(drive_->setattr(id, same));
    nfs::sattr3 other;
    other.size = 5;
    EXPECT_EQ(drive_->setattr(id, other).error(), nfsstat3::NFS3ERR_ACCES);
    refused = events_->all<upload::Refused>();
    // One event for the write and one for the truncation to 5 bytes; the request for the same size
    // added none.
    ASSERT_EQ(refused.size(), 2u);
    EXPECT_EQ(refused[1].op, "truncate");
    // The marker refuses without a word.
    EXPECT_EQ(drive_->write(id_of(".metadata_never_index"), 0, one).error(),
              nfsstat3::NFS3ERR_ACCES);
    EXPECT_EQ(events_->all<upload::Refused>().size(), 2u);
    EXPECT_EQ(drive_->symlink(kRoot, "l", "t", {}).error(), nfsstat3::NFS3ERR_NOTSUPP);
}

TEST_F(Saves, TimesAndModeAProgramSetsAreKeptAndNotSent) {
    ASSERT_EQ(put("/folder/cut.mov", "abc"), 0);
    // The save is sent first, so a dirty flag seen later could come only from setting the
    // attributes.
    settle_one(1);
    hook_->then(sent("asset-1", "v1"));
    outcome_applied("folder/cut.mov");
    const auto id = id_of("folder/cut.mov");

    nfs::sattr3 set;
    set.atime = {nfs::time_how::SET_TO_CLIENT_TIME, {1'400'000'000, 5}};
    set.mtime = {nfs::time_how::SET_TO_CLIENT_TIME, {1'500'000'000, 123}};
    set.mode = 0600;
    const auto answered = drive_->setattr(id, set);
    ASSERT_TRUE(answered);
    EXPECT_EQ(answered->mtime, (nfs::nfstime3{1'500'000'000, 123}));
    // The mode is checked inside, but the time comparison is returned, so a caller can also expect
    // the time to differ.
    const auto shows = [&](std::uint32_t mtime, std::uint32_t mode) {
        nfs_stat_64 st{};
        EXPECT_EQ(nfs_stat64(ctx(), "/folder/cut.mov", &st), 0) << nfs_->error();
        // The mask drops the file type bits and leaves the permissions with the setuid, setgid and
        // sticky bits.
        EXPECT_EQ(st.nfs_mode & 07777, mode);
        return st.nfs_mtime == mtime;
    };
    EXPECT_TRUE(shows(1'500'000'000, 0600));
    // Not a change to upload; the spool file carries the time too.
    EXPECT_FALSE(save_at("folder/cut.mov")->dirty);
    now_.advance(10s);
    EXPECT_EQ(drive_->settle_pass(), 0u);
    EXPECT_EQ(drive_->pending(), 0u);
    struct stat spool {};
    ASSERT_EQ(::stat(drive_->shared()->spool(save_at("folder/cut.mov")->spool).c_str(), &spool), 0);
    EXPECT_EQ(spool.st_mtim.tv_sec, 1'500'000'000);

    // From the journal after a restart, with the uploaded version kept as it was.
    restart();
    serve();
    EXPECT_TRUE(shows(1'500'000'000, 0600));
    EXPECT_EQ(save_at("folder/cut.mov")->asset, (Replaces{"folder/cut.mov", "v1", "asset-1"}));
    // A write gives the file its own time again, as on a local disk; the mode stays.
    ASSERT_EQ(pwrite_at("/folder/cut.mov", 3, "d"), 1);
    EXPECT_FALSE(shows(1'500'000'000, 0600));
    // The stored time is cleared by the write. If it stayed, the file would go on showing the old
    // time after its bytes had changed.
    EXPECT_FALSE(save_at("folder/cut.mov")->mtime_ns);

    // An original is read-only: a time or another mode is refused, never taken and dropped.
    const auto original = id_of("folder/f0.mov");
    nfs::sattr3 touch;
    touch.mtime = {nfs::time_how::SET_TO_SERVER_TIME, {}};
    EXPECT_EQ(drive_->setattr(original, touch).error(), nfsstat3::NFS3ERR_ACCES);
    nfs::sattr3 writable;
    writable.mode = 0644;
    EXPECT_EQ(drive_->setattr(original, writable).error(), nfsstat3::NFS3ERR_ACCES);
    const auto refused = events_->all<upload::Refused>();
    ASSERT_EQ(refused.size(), 2u);
    EXPECT_EQ(refused[0].op, "setattr");
    // An original already has this mode, so nothing would change and the request is accepted.
    nfs::sattr3 read_only;
    read_only.mode = 0444;
    EXPECT_TRUE(drive_->setattr(original, read_only));
    // A folder takes a copy's times without keeping them; another owner is refused.
    EXPECT_TRUE(drive_->setattr(id_of("folder"), touch));
    nfs::sattr3 owner;
    // An id one above the user's own is certain to be a different owner.
    owner.uid = ::getuid() + 1;
    EXPECT_EQ(drive_->setattr(id, owner).error(), nfsstat3::NFS3ERR_PERM);
    nfs::sattr3 setuid;
    // The leading 4 is the setuid bit. It is refused even on a save whose ordinary mode bits may
    // be set.
    setuid.mode = 04755;
    EXPECT_EQ(drive_->setattr(id, setuid).error(), nfsstat3::NFS3ERR_PERM);
}

TEST_F(Saves, CreateRules) {
    ASSERT_EQ(put("/a.mov", "12345"), 0);
    const auto id = id_of("a.mov");
    nfs::sattr3 sized;
    sized.size = 2;
    // A plain create over an existing save opens it again: the id stays and the given size cuts it
    // from 5 bytes to 2. The exclusive form below fails on the same name.
    const auto again = drive_->create(kRoot, "a.mov", sized);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->first, id);
    EXPECT_EQ(again->second.size, 2u);
    EXPECT_EQ(drive_->create_exclusive(kRoot, "a.mov").error(), nfsstat3::NFS3ERR_EXIST);
    EXPECT_EQ(drive_->mkdir(kRoot, "a.mov", {}).error(), nfsstat3::NFS3ERR_EXIST);
    EXPECT_EQ(drive_->create(kRoot, "folder", {}).error(), nfsstat3::NFS3ERR_EXIST);
    // The parent here is a file, which is a different error from a bad or taken name.
    EXPECT_EQ(drive_->create(id, "x", {}).error(), nfsstat3::NFS3ERR_NOTDIR);
    // The last name is not valid UTF-8, because the byte after \xc3 is not a continuation byte.
    for (const auto* bad : {"", ".", "..", "a/b", "\xc3\x28"}) {
        EXPECT_EQ(drive_->create(kRoot, bad, {}).error(), nfsstat3::NFS3ERR_INVAL) << bad;
    }
}

TEST_F(Saves, SideFilesStayInMemoryWithinTheirBound) {
    ASSERT_EQ(put("/._report.mov", "abc"), 0);
    ASSERT_EQ(put("/.DS_Store", "x"), 0);
    EXPECT_EQ(nfs_->list("/"), (std::vector<std::string>{".metadata_never_index", "folder"}));
    // The file is missing from the listing but can still be looked up by name, so the program that
    // wrote it finds it again.
    const auto id = id_of("._report.mov");
    const std::array<std::byte, 4> four{std::byte{'z'}, std::byte{'z'}, std::byte{'z'},
                                        std::byte{'z'}};
    // Past the 1 MiB bound: dropped, answered as done. An offset near 2^64 must not wrap.
    for (const auto offset : {std::uint64_t{1} << 20, ~std::uint64_t{0} - 1, ~std::uint64_t{0}}) {
        const auto a = drive_->write(id, offset, four);
        ASSERT_TRUE(a) << offset;
        // The size stays at the three bytes of "abc", so a dropped write does not stretch the file
        // either.
        EXPECT_EQ(a->size, 3u);
        std::array<std::byte, 8> back{};
        const auto r = drive_->read(id, 0, back);
        ASSERT_TRUE(r);
        EXPECT_EQ(std::string_view(reinterpret_cast<const char*>(back.data()), r->count), "abc");
    }
    // This write starts at 1048572 and ends at 1048576, exactly on the bound, so it is kept and
    // the file grows to 1 MiB.
    EXPECT_EQ(drive_->write(id, (1U << 20) - 4, four)->size, 1u << 20);
    EXPECT_EQ(journal().find("._report"), std::string::npos);
    // The six writes are one for each put, the three dropped ones and the last one, so a dropped
    // write is counted like a kept one.
    EXPECT_EQ(stats_->swallowed.load(), 2u + 2u + 4u);  // two creations, six writes
}

TEST_F(Saves, SaveOverAnOriginalThroughRename) {
    ASSERT_EQ(put("/folder/clip.tmp", "new cut"), 0);
    const auto id = id_of("folder/clip.tmp");
    ASSERT_EQ(nfs_rename(ctx(), "/folder/clip.tmp", "/folder/f0.mov"), 0);
    // The gate is asked once, for the name that belongs to the original. Writing clip.tmp touched
    // nothing of the project and asked nothing.
    EXPECT_EQ(gate_->asked(), (std::vector<std::string>{"folder/f0.mov"}));
    // The id moves with the file, so a handle a program got under the old name still leads to the
    // same save.
    EXPECT_EQ(id_of("folder/f0.mov"), id);
    auto save = save_at("folder/f0.mov");
    ASSERT_TRUE(save);
    // The save remembers the version of the original it covers. There is no asset id yet because
    // nothing has been sent.
    EXPECT_EQ(save->original, (Replaces{"folder/f0.mov", "t1", std::nullopt}));
    EXPECT_TRUE(save->dirty);
    EXPECT_EQ(nfs_->read_file("/folder/f0.mov"), "new cut");
    EXPECT_EQ(drive_->busy_originals(), (std::set<std::string>{"folder/f0.mov"}));

    // It stands for the original now: not deletable, not movable, its changes need the lock.
    EXPECT_EQ(nfs_unlink(ctx(), "/folder/f0.mov"), -EACCES);
    EXPECT_EQ(events_->all<upload::Refused>().back().reason,
              "This file is an original in ORVEL. Delete it there.");
    EXPECT_EQ(nfs_rename(ctx(), "/folder/f0.mov", "/folder/g.mov"), -EACCES);
    gate_->refuse("ana");
    EXPECT_LT(pwrite_at("/folder/f0.mov", 0, "x"), 0);
    const auto refused = events_->all<upload::Refused>().back();
    EXPECT_EQ(refused.op, "write");
    EXPECT_EQ(refused.reason, "locked");
    EXPECT_EQ(refused.by, "ana");
    EXPECT_EQ(nfs_->read_file("/folder/f0.mov"), "new cut");
    // Size changes ask the gate too: setattr, and create with a size over the save.
    const auto id_now = id_of("folder/f0.mov");
    nfs::sattr3 cut;
    cut.size = 1;
    EXPECT_EQ(drive_->setattr(id_now, cut).error(), nfsstat3::NFS3ERR_ACCES);
    // Creating over an existing name with a size is a truncation in effect. If it skipped the
    // gate, it would be a way round the lock.
    EXPECT_EQ(drive_->create(id_of("folder"), "f0.mov", cut).error(), nfsstat3::NFS3ERR_ACCES);
    const auto refusals = events_->all<upload::Refused>();
    EXPECT_EQ(refusals.back().op, "truncate");
    EXPECT_EQ(refusals[refusals.size() - 2].op, "truncate");
    EXPECT_EQ(nfs_->read_file("/folder/f0.mov"), "new cut");
    // The lock is lifted so that the rest of the test is about the upload alone.
    gate_->refuse(std::nullopt);

    // The upload is a new version of the original.
    const auto r = settle_one(1);
    EXPECT_EQ(r.replaces, (Replaces{"folder/f0.mov", "t1", std::nullopt}));
}

TEST_F(Saves, LockedUploadBecomesAConflictCopy) {
    ASSERT_EQ(put("/folder/clip.tmp", "mine"), 0);
    ASSERT_EQ(nfs_rename(ctx(), "/folder/clip.tmp", "/folder/f0.mov"), 0);
    const auto id = id_of("folder/f0.mov");
    settle_one(1);
    hook_->then(std::unexpected(UploadError{UploadError::Locked{"ana"}}));
    const auto conflicts = events_->wait_for<upload::Conflict>(1);
    ASSERT_EQ(conflicts.size(), 1u);
    EXPECT_EQ(conflicts[0].path, "folder/f0.mov");
    EXPECT_EQ(conflicts[0].new_path, "folder/f0 (guest's copy).mov");
    EXPECT_EQ(conflicts[0].by, "ana");
    // No settle pass runs in between: the conflict itself queues the copy, so the user's bytes do
    // not wait for another quiet time.
    const auto copy = hook_->wait_requests(2).back();
    EXPECT_EQ(copy.rel_path, "folder/f0 (guest's copy).mov");
    // The copy goes up as a new file and so cannot collide with the locked original.
    EXPECT_FALSE(copy.replaces);
    EXPECT_EQ(ScriptedHook::read_file(copy.path), "mine");
    // The copy keeps the save's id; the original is listed again beside it.
    EXPECT_EQ(id_of("folder/f0 (guest's copy).mov"), id);
    const auto save = save_at("folder/f0 (guest's copy).mov");
    EXPECT_FALSE(save->original);
    EXPECT_EQ(save->sending, copy.id);
    // 100 bytes is the size the original was built with, while the save held the four bytes of
    // "mine".
    EXPECT_EQ(nfs_->read_file("/folder/f0.mov")->size(), 100u);
    hook_->then(sent("asset-9", "v1"));
    events_->wait_for<upload::Sent>(1);
}

TEST_F(Saves, FailedOutcomeKeepsTheSave) {
    ASSERT_EQ(put("/a.mov", "bytes"), 0);
    settle_one(1);
    hook_->then(std::unexpected(UploadError{UploadError::Fail{"too big"}}));
    outcome_applied("a.mov");
    const auto save = save_at("a.mov");
    EXPECT_EQ(save->failed, "too big");
    EXPECT_FALSE(save->sending);
    // The save is neither sending nor dirty, so it is not tried again by itself. Its bytes stay
    // readable and the reason is kept with it.
    EXPECT_FALSE(save->dirty);
    EXPECT_EQ(nfs_->read_file("/a.mov"), "bytes");
    // An outcome for an id nobody carries changes nothing.
    const auto before = journal();
    // The outcome is passed in directly because no upload with this id exists. Comparing the whole
    // journal text shows that no entry was touched.
    drive_->shared()->outcome("nobody", Outcome{Outcome::Sent{"x", "y"}});
    EXPECT_EQ(journal(), before);
}

TEST_F(Saves, SnapshotThatCannotBeMadeFails) {
    ASSERT_EQ(put("/a.mov", "bytes"), 0);
    // Without its spool file the save has nothing to copy into the outbox, so the failure comes
    // before any upload.
    std::filesystem::remove(drive_->shared()->spool(save_at("a.mov")->spool));
    now_.advance(5s);
    // The pass counts the save it took up even though the snapshot then failed.
    EXPECT_EQ(drive_->settle_pass(), 1u);
    const auto save = save_at("a.mov");
    ASSERT_TRUE(save->failed);
    EXPECT_TRUE(save->failed->starts_with("snapshot: ")) << *save->failed;
    // A sending mark left behind here would block the save for good, since no outcome would ever
    // arrive to clear it.
    EXPECT_FALSE(save->sending);
}

TEST_F(Saves, DeletesAndRenames) {
    // A save already sent may be deleted; it stays in the project.
    ASSERT_EQ(put("/sent.mov", "s"), 0);
    settle_one(1);
    hook_->then(sent("a1", "v1"));
    outcome_applied("sent.mov");
    // The path is worked out before the delete, because afterwards there is no save to ask for its
    // spool name.
    const auto spool = drive_->shared()->spool(save_at("sent.mov")->spool);
    EXPECT_EQ(nfs_rename(ctx(), "/sent.mov", "/other.mov"), -EACCES);
    ASSERT_EQ(nfs_unlink(ctx(), "/sent.mov"), 0);
    EXPECT_FALSE(std::filesystem::exists(spool));
    EXPECT_EQ(events_->all<upload::RemovedLocally>().size(), 1u);
    // This count is the baseline for the checks below, as the refused rename above has already
    // added an event.
    const auto refusals = events_->all<upload::Refused>().size();

    // Originals and the project's folders stay.
    EXPECT_EQ(nfs_unlink(ctx(), "/folder/f0.mov"), -EACCES);
    EXPECT_EQ(events_->all<upload::Refused>().back().reason,
              "Originals can't be deleted from the drive. Delete it in ORVEL.");
    EXPECT_EQ(nfs_rmdir(ctx(), "/folder"), -ENOTEMPTY);
    // The one new event is from deleting the original. The folder is refused with a plain status
    // and no message to the user.
    EXPECT_EQ(events_->all<upload::Refused>().size(), refusals + 1);
    ASSERT_EQ(nfs_rename(ctx(), "/folder/f0.mov", "/folder/g.mov"), -EACCES);
    EXPECT_EQ(events_->all<upload::Refused>().back().reason,
              "Originals, and files already sent to ORVEL, can't be moved or renamed on the "
              "drive. Do it in ORVEL.");
    EXPECT_EQ(nfs_unlink(ctx(), "/.metadata_never_index"), -EACCES);

    // Local folders move with their new saves, but never into themselves.
    ASSERT_EQ(nfs_mkdir(ctx(), "/cuts"), 0);
    ASSERT_EQ(nfs_mkdir(ctx(), "/cuts/inner"), 0);
    ASSERT_EQ(put("/cuts/inner/a.mov", "a"), 0);
    // The target lies inside the folder being moved, which would cut the folder off from the tree.
    EXPECT_EQ(nfs_rename(ctx(), "/cuts", "/cuts/inner/cuts"), -EINVAL);
    ASSERT_EQ(nfs_rename(ctx(), "/cuts", "/folder/cuts"), 0);
    EXPECT_EQ(nfs_->read_file("/folder/cuts/inner/a.mov"), "a");
    // The nested folder is recorded under its new path, so a restart does not bring back the old
    // place.
    EXPECT_NE(journal().find("\"folder/cuts/inner\""), std::string::npos);
    EXPECT_EQ(nfs_rename(ctx(), "/folder/cuts", "/.metadata_never_index"), -EEXIST);

    ASSERT_EQ(nfs_unlink(ctx(), "/folder/cuts/inner/a.mov"), 0);  // never sent: no event
    // The count is still 1, from sent.mov. This save never left the drive, so no copy remains in
    // the project to tell the user about.
    EXPECT_EQ(events_->all<upload::RemovedLocally>().size(), 1u);
    // Its last file was just deleted, and an empty local folder may be removed, unlike a folder of
    // the project.
    ASSERT_EQ(nfs_rmdir(ctx(), "/folder/cuts/inner"), 0);
}

TEST_F(Saves, RenameOntoAnotherSaveInheritsIt) {
    ASSERT_EQ(put("/a.mov", "a"), 0);
    settle_one(1);
    hook_->then(sent("asset-a", "v1"));
    outcome_applied("a.mov");
    ASSERT_EQ(put("/b.tmp", "b"), 0);
    const auto b = id_of("b.tmp");
    // The old spool path is noted first, because after the rename a.mov leads to the spool file of
    // b.tmp.
    const auto a_spool = drive_->shared()->spool(save_at("a.mov")->spool);
    ASSERT_EQ(nfs_rename(ctx(), "/b.tmp", "/a.mov"), 0);
    EXPECT_EQ(id_of("a.mov"), b);
    // The bytes and the id come from b.tmp, while the link to the uploaded asset comes from the
    // save it replaced.
    EXPECT_EQ(save_at("a.mov")->asset, (Replaces{"a.mov", "v1", "asset-a"}));
    EXPECT_FALSE(std::filesystem::exists(a_spool));
    // With the inherited link the new bytes become the next version of asset-a. Without it they
    // would go up as a second file of the same name.
    EXPECT_EQ(settle_one(2).replaces, (Replaces{"a.mov", "v1", "asset-a"}));
}

TEST_F(DriveTest, SettlingTaskHandsOutQuietSaves) {
    open({});
    UploaderOptions uo;
    uo.clock = clock_;
    uploader_ = Uploader::create(hook_, events_, uo);
    DriveOptions o;
    o.now = now_.fn();
    // This test builds its own drive so that the background task runs every 10 ms of real time,
    // while the other tests call settle_pass() themselves.
    o.settle_every = std::chrono::milliseconds(10);
    auto d = DriveFs::with_tree(sched_, {}, {}, staging(), 1, stats_,
                                Writes{"p1", "", 5s, events_, uploader_, nullptr}, o);
    ASSERT_TRUE(d);
    drive_ = *d;
    const auto made = drive_->create(kRoot, "a.mov", {});
    ASSERT_TRUE(made);
    ASSERT_TRUE(drive_->commit(made->first, 0, 0));  // a whole save
    // 50 ms leaves room for several passes of the task. now_ has not moved, so each of them finds
    // the save too recent.
    std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(events_->all<upload::Queued>().empty());  // not quiet yet
    now_.advance(5s);
    // Nothing here calls settle_pass(), so the request can come only from the task.
    EXPECT_EQ(hook_->wait_requests(1).size(), 1u);
    drive_.reset();  // stops the task
}

}  // namespace
}  // namespace tundro::drivefs::testing
