#include "app/projects/items.h"

#include <gtest/gtest.h>

#include "app/projects/main_window.h"
#include "app/projects/tests/projects_fixture.h"
#include "app/projects/workspaces.h"

namespace tundro::projects {
namespace {

using testing::kProject;
using testing::uuid;
using json = nlohmann::json;

// Fills the four fields that matching and drawing a lock use here: the path runs from the project
// down, and file_id is the service's bare id, without "doc:" for a document.
drive::OpenByOther open_by(std::string path, std::string user, std::int64_t since,
                           std::string file_id) {
    drive::OpenByOther o;
    o.path = std::move(path);
    o.user_name = std::move(user);
    o.since = since;
    o.file_id = std::move(file_id);
    return o;
}

class Items : public testing::ProjectsStandin {
  protected:
    void SetUp() override {
        ProjectsStandin::SetUp();
        main.lock()->workspace = testkit::kOrg;
        // The project list names the project.
        refresh_projects(main, api(),
                         {.setting = [](std::string_view) { return std::nullopt; },
                          .helper_installed = [] { return false; },
                          .mount_all = [] { return std::expected<void, std::string>{}; },
                          .wake = [] {}});
        standin().log().clear();
    }
    // n makes both the id and the position, so assets are listed in the order of their numbers. A
    // new asset has no revision, hence no file, size or duration until a test adds one.
    void asset(int n, const std::string& name, std::optional<std::string> folder = std::nullopt) {
        add("review_assets", {{"id", uuid('a', n)},
                              {"project_id", kProject},
                              {"folder_id", folder ? json(*folder) : json(nullptr)},
                              {"archived_at", nullptr},
                              {"stacked_into_id", nullptr},
                              {"position", n},
                              {"name", name},
                              {"kind", "video"},
                              {"created_at", "2026-03-01T10:00:00Z"}});
    }
    // There is no created_at here, which is why the page gives a document modified_at 0.
    void document(int n, const std::string& name) {
        add("project_documents", {{"id", uuid('d', n)},
                                  {"project_id", kProject},
                                  {"folder_id", nullptr},
                                  {"archived_at", nullptr},
                                  {"stacked_into_asset_id", nullptr},
                                  {"file_name", name},
                                  {"file_path", "docs/" + name},
                                  {"file_type", "application/pdf"}});
    }
    void folder(int n, const std::string& name) {
        add("project_folders", {{"id", uuid('f', n)},
                                {"project_id", kProject},
                                {"parent_folder_id", nullptr},
                                {"archived_at", nullptr},
                                {"name", name},
                                {"created_at", "2026-03-01T10:00:00Z"}});
    }
    std::expected<ItemsView, std::string> page(std::optional<std::string> folder = std::nullopt,
                                               std::optional<std::string> cursor = std::nullopt) {
        return project_items(main, api(), kProject, folder, cursor, wake);
    }
    // The drive's view of the project: a tree with one folder "Cuts", a status and conflicts.
    void drive_state(std::vector<drive::OpenByOther> open, std::vector<Conflict> conflicts,
                     bool pinned = false) {
        // The tree alone ties the name Cuts to the id uuid('f', 1); a path such as "Cuts/in
        // cuts.mov" is resolved through it, so the service needs no such folder row.
        auto tree = std::make_shared<drive::DriveTree>();
        tree->folders.push_back({uuid('f', 1), std::nullopt, "Cuts"});
        auto m = main.lock();
        m->drive.trees[kProject] = tree;
        drive::ProjectStatus status;
        status.project_id = kProject;
        status.state = "idle";
        status.pinned = pinned;
        status.open_by_others = std::move(open);
        m->drive.statuses[kProject] = std::move(status);
        m->drive.conflicts[kProject] = std::move(conflicts);
    }
};

TEST_F(Items, RowsCarryWhatThePageDraws) {
    folder(1, "Cuts");
    asset(1, "clip.mov");
    asset(2, "notes");
    document(1, "script.pdf");
    // The revision gives clip.mov its size, poster and media asset; the duration is read from the
    // media_assets row with that id, and 12.5 seconds is drawn as 13. The asset "notes" gets no
    // revision, so these fields are null in its row.
    add("deliverable_revisions", {{"asset_id", uuid('a', 1)},
                                  {"version_number", 1},
                                  {"poster_path", "p/clip.jpg"},
                                  {"file_size", 10},
                                  {"media_asset_id", uuid('e', 1)}});
    add("media_assets", {{"id", uuid('e', 1)}, {"duration_seconds", 12.5}});
    const auto got = page();
    ASSERT_TRUE(got) << got.error();
    const auto key = *main_window::thumb_key("p/clip.jpg");
    // Comparing dumped text checks the key order as well as the values, as ordered_json keeps keys
    // as written. 1772359200 is 2026-03-01T10:00:00Z in Unix seconds.
    EXPECT_EQ(
        to_json(*got).dump(),
        nlohmann::ordered_json::parse(
            fmt::format(
                R"({{"folders":[{{"id":"{}","name":"Cuts","item_count":null,"bytes":null,)"
                R"("thumbs":[],"modified_at":1772359200}}],)"
                R"("assets":[{{"id":"{}","kind":"video","name":"clip.mov",)"
                R"("thumb":"tundro-thumb://localhost/{}","duration":13,"bytes":10,"format":"MOV",)"
                R"("modified_at":1772359200,"live":"cloud","locked_by":null,"conflict_of":null}},)"
                R"({{"id":"{}","kind":"video","name":"notes","thumb":null,"duration":null,)"
                R"("bytes":null,"format":null,"modified_at":1772359200,"live":"cloud",)"
                R"("locked_by":null,"conflict_of":null}},)"
                R"({{"id":"doc:{}","kind":"document","name":"script.pdf","thumb":null,)"
                R"("duration":null,"bytes":null,"format":"PDF","modified_at":0,"live":"cloud",)"
                R"("locked_by":null,"conflict_of":null}}],"next_cursor":null}})",
                uuid('f', 1), uuid('a', 1), key, uuid('a', 2), uuid('d', 1)))
            .dump());
    // What later commands act on.
    auto m = main.lock();
    EXPECT_EQ(m->folder_names.at(uuid('f', 1)), "Cuts");
    EXPECT_EQ(m->asset_files.at(uuid('a', 1)).name, "clip.mov");
    EXPECT_EQ(m->asset_files.at("doc:" + uuid('d', 1)).file,
              fileref::FileRef(fileref::FileRef::Stored{"project-documents", "docs/script.pdf"}));
    EXPECT_FALSE(m->asset_files.contains(uuid('a', 2)));  // no file, nothing recorded
    // The map leads from the key in the tundro-thumb address back to the poster's path.
    EXPECT_EQ(m->thumbs, (std::map<std::string, std::string>{{key, "p/clip.jpg"}}));
}

TEST_F(Items, LocksByIdDocumentIdOrPlaceAndConflicts) {
    asset(1, "a.mov");
    asset(2, "b.mov");
    asset(3, "copy.mov");
    asset(4, "c.mov");
    asset(5, "in cuts.mov", uuid('f', 1));
    document(1, "doc.pdf");
    // a.mov and the document are found by id although their paths match nothing; b.mov, copy.mov
    // and the file in Cuts are found by path because their ids match nothing.
    const auto by_id = open_by("elsewhere/a.mov", "Ana", 11, uuid('a', 1));
    const auto by_doc = open_by("x", "Dee", 12, uuid('d', 1));
    const auto by_place = open_by("b.mov", "Bo", 13, "not-listed");
    const auto on_copy = open_by("copy.mov", "Cy", 14, "x");
    const auto in_folder = open_by("Cuts/in cuts.mov", "Fi", 15, "y");
    // Each conflict gives the original's path and then the copy's. copy.mov is marked with the
    // bare name orig.mov, not its path. The third entry names a folder the tree lacks, so the
    // top-level c.mov must stay "cloud"; matching on file name alone would mark it.
    drive_state({by_id, by_doc, by_place, on_copy, in_folder},
                {{"c.mov", "c (conflict).mov", "Ed"},
                 {"Cuts/orig.mov", "copy.mov", "Ed"},
                 {"a/b.mov", "nowhere/c.mov", "Ed"}});
    asset(6, "c (conflict).mov");

    struct Want {
        std::string id;
        std::string live;
        std::optional<std::string> locked_by;
        std::optional<std::string> conflict_of;
    };
    const std::vector<Want> top = {
        {uuid('a', 1), "locked", "Ana", std::nullopt},
        {uuid('a', 2), "locked", "Bo", std::nullopt},
        // Someone has the conflicting copy open: locked, and still its conflict.
        {uuid('a', 3), "locked", "Cy", "orig.mov"},
        {uuid('a', 4), "cloud", std::nullopt, std::nullopt},
        {uuid('a', 6), "conflict", std::nullopt, "c.mov"},
        {"doc:" + uuid('d', 1), "locked", "Dee", std::nullopt},
    };
    const auto got = page();
    ASSERT_TRUE(got) << got.error();
    // Guards the index loop below: a shorter page would be read past its end.
    ASSERT_EQ(got->assets.size(), top.size());
    for (std::size_t i = 0; i < top.size(); ++i) {
        SCOPED_TRACE(top[i].id);
        const auto& row = got->assets[i];
        EXPECT_EQ(row.id, top[i].id);
        EXPECT_EQ(row.live, top[i].live);
        EXPECT_EQ(row.locked_by ? std::optional(row.locked_by->name) : std::nullopt,
                  top[i].locked_by);
        EXPECT_EQ(row.conflict_of, top[i].conflict_of);
    }
    EXPECT_EQ(got->assets[0].locked_by->since, 11);

    // A path whose folder the tree holds finds its file by place.
    const auto inner = page(uuid('f', 1));
    ASSERT_TRUE(inner) << inner.error();
    ASSERT_EQ(inner->assets.size(), 1u);
    EXPECT_EQ(inner->assets[0].live, "locked");
    EXPECT_EQ(inner->assets[0].locked_by->name, "Fi");
}

TEST_F(Items, APinnedProjectKeepsEveryOtherEntryPinned) {
    asset(1, "a.mov");
    asset(2, "b.mov");
    // A lock outranks the pin: a.mov shows "locked" though the whole project is pinned, and b.mov,
    // with no entry of its own, shows "pinned".
    drive_state({open_by("a.mov", "Ana", 0, "z")}, {}, true);
    const auto got = page();
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(got->assets[0].live, "locked");
    EXPECT_EQ(got->assets[1].live, "pinned");
}

TEST_F(Items, FailuresNameWhatFailedAndSetOffline) {
    folder(1, "Cuts");
    struct Case {
        const char* name;
        std::optional<std::string> folder;
        std::optional<std::string> cursor;
        std::function<void()> fault;
        std::string want;
        bool offline;
    };
    // The order matters, since offline is left over from one case to the next. The 503 leaves it
    // false and the dropped connection sets it; the last two expect true, which is already set by
    // then. The names in the sentences come from main: no record of folder 9 gives "this folder",
    // the top level gives the project's name, and folder 1 gives Cuts.
    const std::vector<Case> cases = {
        {"unknown folder", uuid('f', 9), std::nullopt,
         [&] { fail("GET", "/rest/v1/project_folders", 503); },
         "Couldn't load this folder. Try again in a minute.", false},
        {"top level", std::nullopt, std::nullopt, [&] { drop("GET", "/rest/v1/project_folders"); },
         "Couldn't load Feature. Check the connection and try again.", true},
        {"recorded folder", uuid('f', 1), std::nullopt,
         [&] { fail("GET", "/rest/v1/project_folders", 401, R"({"code":"PGRST301"})", 2); },
         "Sign in to ORVEL Tundro to keep going.", true},
        {"bad cursor", uuid('f', 1), "x:1", [] {}, "Couldn't load Cuts. Try again in a minute.",
         true},
    };
    // The first good page records the folder's name.
    ASSERT_TRUE(page());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        standin().clear_faults();
        c.fault();
        const auto got = page(c.folder, c.cursor);
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error(), c.want);
        EXPECT_EQ(main.lock()->offline, c.offline);
    }
    // Nothing was read for the cursor that does not parse.
    standin().clear_faults();
    standin().log().clear();
    ASSERT_FALSE(page(uuid('f', 1), "3:0"));
    EXPECT_TRUE(standin().requests().empty());

    // offline is still true here, so the first good page clears it and wakes once; the second
    // changes nothing and must not wake again.
    const int before = wakes;
    ASSERT_TRUE(page());
    EXPECT_FALSE(main.lock()->offline);
    EXPECT_EQ(wakes, before + 1);
    ASSERT_TRUE(page());
    EXPECT_EQ(wakes, before + 1);
}

TEST_F(Items, WithoutAClientItsSentence) {
    // The missing client's error comes back word for word, not wrapped in "Couldn't load Feature"
    // like a failed request.
    const auto got = project_items(main, std::unexpected("no client"), kProject, std::nullopt,
                                   std::nullopt, wake);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), "no client");
}

}  // namespace
}  // namespace tundro::projects
