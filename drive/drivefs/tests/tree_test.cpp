// The tree, the layout of a listing, names (temporary, conflict copies) and the journal format.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "drive/drivefs/drive.h"
#include "drive/drivefs/journal.h"
#include "drive/drivefs/shared.h"
#include "drive/drivefs/tests/fixture.h"
#include "testkit/support.h"

namespace tundro::drivefs::testing {
namespace {

TEST(Tree, PathsChildrenAndLocalFolders) {
    Tree t;
    const auto a = t.add(kRoot, "a", Folder{});
    const auto b = t.add(a, "b", Folder{});
    const auto c = t.add(b, "c", Memory{});
    EXPECT_EQ(t.path(kRoot), "");
    EXPECT_EQ(t.path(c), "a/b/c");
    t.add(kRoot, "Report.mov", Memory{});
    EXPECT_FALSE(t.child(kRoot, "report.mov"));

    // Empty segments are skipped, so "x//y/" means x and then y. Folders that are missing on the
    // way are created and marked local.
    const auto made = t.dir_by_path("x//y/");
    EXPECT_EQ(t.path(made), "x/y");
    EXPECT_TRUE(std::get<Folder>(t.nodes.at(made).kind).local);
    // A second call must find the same folder; an unchanged node count shows that nothing was
    // added on the way.
    const auto count = t.nodes.size();
    EXPECT_EQ(t.dir_by_path("x/y"), made);
    EXPECT_EQ(t.nodes.size(), count);

    // A file cannot have children. The node still gets an id, but no parent lists it, so it counts
    // as unlinked and child() cannot find it.
    const auto orphan = t.add(c, "under-a-file", Memory{});
    EXPECT_FALSE(t.child(c, "under-a-file"));
    EXPECT_FALSE(t.linked(orphan));
    EXPECT_TRUE(t.linked(c));
    // Only b is unlinked, yet c below it is no longer linked either: a node is linked only while
    // its whole chain up to the root is.
    t.unlink(b);
    EXPECT_FALSE(t.linked(c));
}

// A local folder may move as long as nothing in it is known to the project. One original, or one
// save that already has an asset, holds the whole folder in place.
TEST(Tree, WhatMayMove) {
    Tree t;
    const auto local = t.dir_by_path("cuts");
    EXPECT_TRUE(t.movable(local));  // empty local folder
    const auto save = t.add(local, "a.mov", Local{save_of("s", true), {}});
    EXPECT_TRUE(t.movable(local));
    // Setting the asset is the only change here, so it alone turns the folder from movable to
    // fixed.
    std::get<Local>(t.nodes.at(save).kind).save.asset = Replaces{"cuts/a.mov", "v1", "a1"};
    EXPECT_FALSE(t.movable(local));  // holds a save already sent
    const auto with_original = t.dir_by_path("other");
    t.add(with_original, "o.mov", Original{0, 1});
    EXPECT_FALSE(t.movable(with_original));
    EXPECT_FALSE(t.movable(kRoot));
    // A default Folder is not local: it stands for one the project lists, which cannot be moved
    // even when empty.
    EXPECT_FALSE(t.movable(t.add(kRoot, "listed", Folder{})));
    EXPECT_TRUE(t.movable(t.add(kRoot, "._x", Memory{{}, true})));
}

// The match is on markers at the start (".#", ".~"), at the end (".part", "~") or within the
// extension (".sb-"), and ignores case, as "Doc.TMP" shows.
TEST(Names, TemporaryNames) {
    for (const auto* n :
         {"Doc.TMP", "~lock.doc", ".#notes", "movie.crdownload", "a.sb-12ab", ".~report", "x.part",
          "y.download", "z.temp", "vimdoc.txt~", "cut.mov~"}) {
        EXPECT_TRUE(is_temp_name(n)) << n;
    }
    // Near misses: an ending without its dot, a longer extension that only begins like ".temp", an
    // empty name, and a tilde in the middle.
    for (const auto* n : {"tmp", "report.temporary", "part", "", "a~b.mov"}) {
        EXPECT_FALSE(is_temp_name(n)) << n;
    }
}

TEST(Names, ConflictCopies) {
    struct Case {
        std::string name, user;
        std::vector<std::string> taken;
        std::string want;
    };
    // The suffix goes before the last extension: "archive.tar.gz" splits into "archive.tar" and
    // ".gz". A leading dot does not start an extension and a final dot leaves none, so ".env" and
    // "take." get the suffix at the end. The user name is trimmed, and a blank one gives plain
    // "(copy)". Numbers start at 2, since the first copy has none.
    const std::vector<Case> cases = {
        {"scene.mov", "guest", {}, "scene (guest's copy).mov"},
        {"scene.mov", "guest", {"scene (guest's copy).mov"}, "scene (guest's copy 2).mov"},
        {"scene.mov",
         "guest",
         {"scene (guest's copy).mov", "scene (guest's copy 2).mov"},
         "scene (guest's copy 3).mov"},
        {"scene.mov", "", {}, "scene (copy).mov"},
        {"scene.mov", "   ", {"scene (copy).mov"}, "scene (copy 2).mov"},
        {"scene.mov", "  ana ", {}, "scene (ana's copy).mov"},
        {".env", "guest", {}, ".env (guest's copy)"},
        {"archive.tar.gz", "guest", {}, "archive.tar (guest's copy).gz"},
        {"take.", "guest", {}, "take. (guest's copy)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name + " / " + c.user);
        Tree t;
        for (const auto& n : c.taken)
            t.add(kRoot, n, Memory{});
        EXPECT_EQ(conflict_name(t, kRoot, std::nullopt, c.name, c.user), c.want);
    }
    // Every number taken: the process id, without the extension.
    Tree full;
    full.add(kRoot, "s (copy).mov", Memory{});
    // With the unnumbered name this takes 999 names, which uses up the numbers conflict_name tries
    // before it falls back to the process id.
    for (int n = 2; n <= 999; ++n)
        full.add(kRoot, fmt::format("s (copy {}).mov", n), Memory{});
    EXPECT_EQ(conflict_name(full, kRoot, std::nullopt, "s.mov", ""),
              fmt::format("s (copy {})", ::getpid()));
    // The save's own node does not count as taken.
    Tree self;
    const auto id = self.add(kRoot, "s (copy).mov", Memory{});
    // Without the id this call would give "s (copy 2).mov". Passing it lets a save that already
    // has its conflict name keep it.
    EXPECT_EQ(conflict_name(self, kRoot, id, "s.mov", ""), "s (copy).mov");
}

TEST(Journal, TextAndReading) {
    Journal j;
    j.dirs = {"Edit"};
    auto s = save_of("2a-7", false);
    s.original = Replaces{"a.mov", "t1", std::nullopt};
    s.sending = "2b-8";
    j.files.push_back({"Edit/a.mov", s});
    const auto text = journal_text(j);
    // The exact text is compared, so the order of keys and the indentation count too. Unset values
    // differ: "asset" and "failed" are written as null, while a missing asset_id, times, mode and
    // generation are left out.
    EXPECT_EQ(text,
              "{\n  \"dirs\": [\n    \"Edit\"\n  ],\n  \"files\": [\n    {\n      \"path\": "
              "\"Edit/a.mov\",\n      \"spool\": \"2a-7\",\n      \"original\": {\n        "
              "\"path\": \"a.mov\",\n        \"version\": \"t1\"\n      },\n      \"asset\": "
              "null,\n      \"sending\": \"2b-8\",\n      \"dirty\": false,\n      \"failed\": "
              "null\n    }\n  ]\n}");
    const auto back = parse_journal(text);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->files.at(0).save, s);
    // Times and permission bits a program set come back as they were set.
    auto timed = s;
    // These values need 61 bits. A double keeps 53, so in this range it moves in steps of 256 and
    // would lose the final 1 of mtime_ns; the times must be read and written as integers.
    timed.atime_ns = 1'700'000'000'123'456'789;
    timed.mtime_ns = 1'600'000'000'000'000'001;
    timed.mode = 0755;
    const auto timed_back = parse_journal(journal_text(Journal{{}, {{"a.mov", timed}}}));
    ASSERT_TRUE(timed_back);
    EXPECT_EQ(timed_back->files.at(0).save, timed);
    EXPECT_EQ(journal_text(Journal{}), "{\n  \"dirs\": [],\n  \"files\": []\n}");

    struct Case {
        std::string text;
        bool ok;
    };
    // Unknown keys are ignored, and a null or absent original is accepted. "dirty" and "dirs" are
    // required, an asset needs more than its path, and the top level must be an object. One bad
    // file entry makes the whole journal unreadable.
    const std::vector<Case> cases = {
        {R"({"dirs":[],"files":[{"path":"a","spool":"s","dirty":true,"extra":1}],"x":2})", true},
        {R"({"dirs":[],"files":[{"path":"a","spool":"s","dirty":true,"original":null}]})", true},
        {R"({"dirs":[],"files":[{"path":"a","spool":"s"}]})", false},
        {R"({"dirs":[],"files":[{"path":"a","spool":"s","dirty":true,"asset":{"path":"a"}}]})",
         false},
        {R"({"files":[]})", false},
        {"[]", false},
        {"", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parse_journal(c.text).has_value(), c.ok) << c.text;
    }
}

TEST(Journal, LogRecordsApplyToTheirSnapshotUpToATornTail) {
    using K = JournalRecord::Kind;
    // A file record is matched to an entry by its spool, not by its path, so a record with a known
    // spool and a new path is a rename.
    const auto file = [](std::string path, std::string spool, bool dirty) {
        return JournalRecord{K::file, {std::move(path), save_of(std::move(spool), dirty)}, {}};
    };
    // No separator is added here; record_line has to end each record itself.
    const auto lines = [](std::initializer_list<JournalRecord> rs) {
        std::string out;
        for (const auto& r : rs)
            out += record_line(r);
        return out;
    };
    Journal base;
    base.generation = 7;
    base.dirs = {"Edit"};
    base.files.push_back({"a.mov", save_of("s1", true)});
    base.files.push_back({"b.mov", save_of("s2", true)});
    const std::string header = "{\"generation\":7}\n";
    // Traced over base: s1 moves from "a.mov" to "Edit/a.mov", s2 ("b.mov") is dropped and s3 is
    // added as "c.mov". "New" joins the folders and "Edit" leaves them. That makes 5 records, two
    // files and one folder.
    const std::string body =
        lines({file("Edit/a.mov", "s1", false), JournalRecord{K::drop, {}, "s2"},
               file("c.mov", "s3", true), JournalRecord{K::dir, {}, "New"},
               JournalRecord{K::undir, {}, "Edit"}});
    struct Case {
        const char* name;
        std::string log;
        std::size_t applied;
        std::vector<std::string> paths;
        std::vector<std::string> dirs;
    };
    // The log counts only if its header is whole and names the snapshot's generation. Replay then
    // stops at the first line it cannot read and keeps what it applied before. In the zeros case
    // the drop of s1 comes after the damage, so "Edit/a.mov" stays and the count is 1. An unknown
    // record stops replay in the same way, even with five good ones behind it.
    const std::vector<Case> cases = {
        {"every record", header + body, 5, {"Edit/a.mov", "c.mov"}, {"New"}},
        {"another generation's log",
         "{\"generation\":6}\n" + body,
         0,
         {"a.mov", "b.mov"},
         {"Edit"}},
        {"a torn last record",
         header + body + R"({"file":{"path":"d.mov","sp)",
         5,
         {"Edit/a.mov", "c.mov"},
         {"New"}},
        {"zeros where the tail was not written",
         header + lines({file("Edit/a.mov", "s1", false)}) + std::string(40, '\0') + "\n" +
             lines({JournalRecord{K::drop, {}, "s1"}}),
         1,
         {"Edit/a.mov", "b.mov"},
         {"Edit"}},
        {"a header alone", header, 0, {"a.mov", "b.mov"}, {"Edit"}},
        {"a torn header", "{\"generation\":7", 0, {"a.mov", "b.mov"}, {"Edit"}},
        {"an unknown record",
         header + "{\"move\":\"s1\"}\n" + body,
         0,
         {"a.mov", "b.mov"},
         {"Edit"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // replay_log edits the journal in place, so each case starts from its own copy.
        auto j = base;
        EXPECT_EQ(replay_log(j, c.log), c.applied);
        std::vector<std::string> paths;
        for (const auto& f : j.files)
            paths.push_back(f.path);
        EXPECT_EQ(paths, c.paths);
        EXPECT_EQ(j.dirs, c.dirs);
    }
    // A snapshot of no generation (written before logs existed) takes no log.
    auto old = base;
    // The header matches here, 0 with 0, and the log is still refused: 0 means that no log belongs
    // to the snapshot.
    old.generation = 0;
    EXPECT_EQ(replay_log(old, "{\"generation\":0}\n" + body), 0u);
    // The generation survives the snapshot's text.
    EXPECT_EQ(parse_journal(journal_text(base))->generation, 7u);
}

TEST(Journal, ReplacesJson) {
    const Replaces r{"a.mov", "t1", std::nullopt};
    EXPECT_EQ(to_json(r).dump(), R"({"path":"a.mov","version":"t1"})");
    EXPECT_EQ(read_replaces(nlohmann::json::parse(to_json(r).dump())), r);
    // An explicit null is read like a missing key, although to_json leaves the key out.
    EXPECT_EQ(read_replaces(nlohmann::json::parse(R"({"path":"a","version":"v","asset_id":null})")),
              (Replaces{"a", "v", std::nullopt}));
    EXPECT_EQ(to_json(Replaces{"a", "v", "x"}).dump(),
              R"({"path":"a","version":"v","asset_id":"x"})");
}

TEST(Staging, FollowsTheCollisionProofName) {
    const std::filesystem::path cache = "/cache";
    // Simply replacing the space with an underscore would put both projects in one folder and mix
    // their staged files.
    EXPECT_NE(staging_folder(cache, "a b"), staging_folder(cache, "a_b"));
    EXPECT_EQ(staging_folder(cache, "p1").parent_path(), cache / "staging");
    EXPECT_EQ(server_id_of(""), 0xcbf29ce484222325ULL);
    // The id fills the first eight bytes of every handle, and a handle with a different id is
    // STALE, so the same project must get the same id each time.
    EXPECT_EQ(server_id_of("p1"), server_id_of("p1"));
}

class Layout : public ::testing::Test {
  protected:
    // Builds a drive from a plain listing, with no settle task. The tests look only at the tree
    // that comes out.
    std::shared_ptr<DriveFs> lay(std::vector<cache::FileInfo> files,
                                 std::vector<std::string> folders) {
        DriveOptions o;
        o.settle_task = false;
        auto d = DriveFs::with_tree(nullptr, files, folders, dir_.path() / "staging", 1,
                                    std::make_shared<cache::Stats>(),
                                    Writes{"p", "", std::chrono::seconds(5),
                                           std::make_shared<RecordingEvents>(), nullptr, nullptr},
                                    o);
        EXPECT_TRUE(d);
        return *d;
    }
    static std::vector<std::string> tree_paths(DriveFs& d) {
        const auto t = d.shared()->tree.read();
        std::vector<std::string> out;
        for (const auto& [id, n] : t->nodes) {
            // The node map can hold nodes that no parent lists, so those are left out. Sorting
            // makes the result independent of the map's order.
            if (id != kRoot && t->linked(id)) out.push_back(t->path(id));
        }
        std::ranges::sort(out);
        return out;
    }
    testkit::TempDir dir_;
};

TEST_F(Layout, ListingsBecomeTheTree) {
    // The first "b/dup.mov" wins, and the empty path gives no node. "." and ".." are skipped, not
    // resolved: "./x/../take.mov" becomes "x/take.mov", not "take.mov", and the three spellings of
    // "x/y" become one folder. "a/b.mov/c" would need a folder inside a file, so it is dropped.
    const auto d = lay({{"b/dup.mov", "first", 1},
                        {"b/dup.mov", "second", 2},
                        {"a/b.mov", "t", 3},
                        {"./x/../take.mov", "t", 4},
                        {"", "t", 5}},
                       {"a/b.mov/c", "x/./y", "x//y", "x/../y", "z"});
    EXPECT_EQ(tree_paths(*d),
              (std::vector<std::string>{".metadata_never_index", "a", "a/b.mov", "b", "b/dup.mov",
                                        "x", "x/take.mov", "x/y", "z"}));
    const auto t = d->shared()->tree.read();
    const auto dup = t->child(*t->child(kRoot, "b"), "dup.mov");
    // Index 0 is the position in the list given to lay(), which confirms that the node stands for
    // "first" and not for "second".
    EXPECT_EQ(std::get<Original>(t->nodes.at(*dup).kind).index, 0u);
    // Listed entries have ids that the next run gives them again.
    const auto marker = t->child(kRoot, ".metadata_never_index");
    ASSERT_TRUE(marker);
    EXPECT_EQ(*marker, stable_id("m"));
    // The id comes from a key made of "d/" and the folder's path, so it does not depend on the
    // folder's place in the listing.
    EXPECT_EQ(*t->child(kRoot, "z"), stable_id("d/z"));
}

}  // namespace
}  // namespace tundro::drivefs::testing
