// The staging folder across restarts: saves in flight, missing snapshots, saves over originals
// and a journal that cannot be read.
#include <fcntl.h>

#include <fstream>

#include "drive/drivefs/journal.h"
#include "drive/drivefs/tests/fixture.h"

namespace tundro::drivefs::testing {
namespace {

using namespace std::chrono_literals;

// These tests put saves into the staging folder, rebuild the drive over that folder with
// restart(), and check what the new drive makes of it. settle_in_flight() leaves an upload
// unanswered, so the restart meets a save that was being sent. The other helpers damage the
// journal or list the copies set aside. After restart() a test calls serve() before it uses nfs_
// again, and it moves now_ by hand to bring a quiet time to its end.
class Restart : public DriveTest {
  protected:
    void SetUp() override {
        DriveTest::SetUp();
        build({.sizes = {100}});
        serve();
    }
    // Expects exactly one save to be due, so call it before a second one is written. No outcome is
    // scripted here, so the upload stays open. The returned id is also the name of the snapshot in
    // the outbox.
    std::string settle_in_flight(const std::string& path) {
        now_.advance(5s);
        EXPECT_EQ(drive_->settle_pass(), 1u);
        const auto r = hook_->wait_requests(1);
        EXPECT_EQ(r.back().rel_path, path);
        return r.back().id;
    }
    void corrupt_journal(std::string_view text) {
        // The stream is a temporary, closed at the end of the statement, so the whole text is in
        // the file before a restart reads it.
        std::ofstream(staging() / "journal.json", std::ios::trunc) << text;
    }
    std::vector<std::filesystem::path> set_aside_files() {
        std::vector<std::filesystem::path> out;
        for (const auto& e : std::filesystem::directory_iterator(staging())) {
            if (e.path().filename().string().starts_with("journal.corrupt-")) out.push_back(e);
        }
        return out;
    }
};

TEST_F(Restart, InFlightSaveIsQueuedAgainUnderItsIdBeforeNewSaves) {
    ASSERT_EQ(put("/a.mov", "in flight"), 0);
    const auto id = settle_in_flight("a.mov");
    ASSERT_EQ(put("/b.mov", "new"), 0);
    restart();
    serve();
    // No settle pass has run since the restart, so this request can come only from what the
    // staging folder recorded.
    const auto first = hook_->wait_requests(1);
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0].id, id);
    EXPECT_EQ(first[0].rel_path, "a.mov");
    EXPECT_EQ(first[0].size, 9u);
    EXPECT_EQ(hook_->snapshots()[0], "in flight");
    // A restored dirty save waits one quiet time from construction.
    EXPECT_EQ(drive_->settle_pass(), 0u);
    now_.advance(5s);
    EXPECT_EQ(drive_->settle_pass(), 1u);
    hook_->then(sent("a", "v1"));
    const auto both = hook_->wait_requests(2);
    ASSERT_EQ(both.size(), 2u);
    EXPECT_EQ(both[1].rel_path, "b.mov");
    hook_->then(sent("b", "v1"));
    events_->wait_for<upload::Sent>(2);
}

TEST_F(Restart, MissingSnapshotMakesTheSaveDirtyAgain) {
    ASSERT_EQ(put("/a.mov", "x"), 0);
    const auto id = settle_in_flight("a.mov");
    // Removing the snapshot inside restart() gives the new drive a journal that names an upload
    // whose bytes are gone from the outbox.
    restart([&] { std::filesystem::remove(staging() / "outbox" / id); });
    const auto save = save_at("a.mov");
    ASSERT_TRUE(save);
    EXPECT_TRUE(save->dirty);
    EXPECT_FALSE(save->sending);
    EXPECT_TRUE(events_->all<upload::Queued>().empty());
    now_.advance(5s);
    EXPECT_EQ(drive_->settle_pass(), 1u);
}

TEST_F(Restart, SaveHidesTheOriginalOfItsName) {
    ASSERT_EQ(put("/folder/clip.tmp", "mine"), 0);
    ASSERT_EQ(nfs_rename(ctx(), "/folder/clip.tmp", "/folder/f0.mov"), 0);
    ASSERT_EQ(nfs_mkdir(ctx(), "/Edit"), 0);
    restart();
    serve();
    EXPECT_EQ(nfs_->list("/folder"), (std::vector<std::string>{"f0.mov"}));
    EXPECT_EQ(nfs_->read_file("/folder/f0.mov"), "mine");
    EXPECT_EQ(save_at("folder/f0.mov")->original, (Replaces{"folder/f0.mov", "t1", std::nullopt}));
    // Edit holds no save that could imply it, so an empty folder has to be recorded in its own
    // right to come back.
    EXPECT_EQ(nfs_->list("/"),
              (std::vector<std::string>{".metadata_never_index", "Edit", "folder"}));
}

TEST_F(Restart, StraySnapshotsGoAndStraySpoolFilesComeBackAsSettledSaves) {
    // A spool file the journal does not list is a save whose journal write never happened
    // (a full disk, a crash): it is kept, and sent only when the user saves it again.
    ASSERT_EQ(put("/a.mov", "x"), 0);
    std::ofstream(staging() / "spool" / "stray") << "unlisted save";
    std::ofstream(staging() / "outbox" / "stray") << "s";
    restart();
    EXPECT_FALSE(std::filesystem::exists(staging() / "outbox" / "stray"));
    EXPECT_TRUE(save_at("a.mov"));
    const auto stray = save_at("Recovered saves/stray");
    ASSERT_TRUE(stray);
    // Settling takes dirty saves, so a clean one stays on the drive without being uploaded.
    EXPECT_FALSE(stray->dirty);
    EXPECT_NE(journal().find("Recovered saves/stray"), std::string::npos);
    serve();
    EXPECT_EQ(nfs_->read_file("/Recovered saves/stray"), "unlisted save");
    now_.advance(5s);
    drive_->settle_pass();
    for (const auto& r : hook_->wait_requests(0))
        EXPECT_NE(r.rel_path, "Recovered saves/stray");
}

TEST_F(Restart, UnreadableJournalKeepsEverySave) {
    ASSERT_EQ(put("/a.mov", "first save"), 0);
    const auto id = settle_in_flight("a.mov");
    ASSERT_EQ(put("/b.mov", "second save"), 0);
    // The spool names are taken now because the paths are lost with the journal, and the recovered
    // saves are named after their spool files.
    const auto spools = std::vector{save_at("a.mov")->spool, save_at("b.mov")->spool};
    // The first text does not parse. The second is valid JSON with a number where a path belongs,
    // so it fails one step later.
    for (const auto* text : {"{not json", "{\"dirs\": [], \"files\": [{\"path\": 1}]}"}) {
        SCOPED_TRACE(text);
        corrupt_journal(text);
        restart();
        for (const auto& s : spools)
            EXPECT_TRUE(std::filesystem::exists(drive_->shared()->spool(s)));
        // With a readable journal an unlisted snapshot is deleted. Here nothing can tell a stray
        // from a live one, so the snapshot stays.
        EXPECT_TRUE(std::filesystem::exists(drive_->shared()->outbox(id)));
        // The saves come back under their spool names, and the journal knows them again.
        for (const auto& s : spools)
            EXPECT_TRUE(save_at("Recovered saves/" + s)) << s;
        EXPECT_NE(journal().find("Recovered saves/" + spools[0]), std::string::npos);
    }
    // Each unreadable journal was set aside; the second did not replace the first.
    const auto aside = set_aside_files();
    ASSERT_EQ(aside.size(), 2u);
    std::set<std::string> texts;
    for (const auto& p : aside)
        texts.insert(ScriptedHook::read_file(p));
    // A set is compared because a directory is listed in no fixed order.
    EXPECT_EQ(texts,
              (std::set<std::string>{"{not json", "{\"dirs\": [], \"files\": [{\"path\": 1}]}"}));
    serve();
    EXPECT_EQ(nfs_->read_file("/Recovered saves/" + spools[1]), "second save");
    EXPECT_EQ(drive_->pending(), 0u);  // nothing is sent unasked
}

}  // namespace
}  // namespace tundro::drivefs::testing
