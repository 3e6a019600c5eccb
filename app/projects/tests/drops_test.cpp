// Dropped files against the stand-in: what is refused before anything is made, the folders a
// drop makes and in which order, and what the core's library upload is handed.
#include "app/projects/drops.h"

#include <gtest/gtest.h>

#include "app/projects/tests/projects_fixture.h"

namespace tundro::projects {
namespace {

using testing::kProject;
using testing::uuid;
using json = nlohmann::json;

// 256 * 2^30 bytes, the largest size the tests below expect to be accepted; one byte more is
// refused.
constexpr std::uint64_t kGiB256 = 274'877'906'944;

class Drops : public testing::ProjectsStandin {
  protected:
    void SetUp() override {
        ProjectsStandin::SetUp();
        // upload_paths reads the workspace and the project's name from here; without a workspace
        // it answers "Sign in to ORVEL Tundro first."
        auto m = main.lock();
        m->workspace = testkit::kOrg;
        m->projects = std::vector<library::ProjectRow>{{kProject, "Feature", 0}};
    }
    DropHost host() {
        DropHost h;
        // The callbacks capture this and read the members when called, so a test can change
        // signed_in between two drops.
        h.signed_in = [this] { return signed_in; };
        h.send_api = [this] { return api(); };
        h.upload = [this](const DropTarget& t, std::span<const send::Planned> files)
            -> std::expected<std::string, std::string> {
            // Refused before push_back, so uploads holds only drops that had files, and its size
            // gives the next id: "t1", then "t2".
            if (files.empty()) return std::unexpected(std::string("Drop some videos first."));
            uploads.push_back({t, {files.begin(), files.end()}});
            return fmt::format("t{}", uploads.size());
        };
        h.log = [this](std::string_view line) { logs.emplace_back(line); };
        return h;
    }
    std::expected<std::string, std::string> drop(std::vector<std::string> paths,
                                                 std::optional<std::string> open = std::nullopt) {
        return upload_paths(main, host(), kProject, open, paths);
    }
    // A file under the scratch folder (made with its folders), sparse to `size`.
    std::string file(const std::string& rel, std::uint64_t size = 3) {
        const auto path = dir / rel;
        std::filesystem::create_directories(path.parent_path());
        testkit::write_file(path, "abc");
        // The text "abc" is already 3 bytes, so the default needs no resize; another size is set
        // without writing that much data, which lets a test use a 256 GiB file.
        if (size != 3) std::filesystem::resize_file(path, size);
        return path.string();
    }
    // The folders the stand-in made, in the order it made them.
    std::vector<json> made() { return standin().state().rows("project_folders"); }
    std::string id_of(const std::string& name) {
        for (const auto& f : made()) {
            if (f["name"] == name) return f["id"];
        }
        return "";
    }

    struct Upload {
        DropTarget target;
        std::vector<send::Planned> files;
    };
    testkit::TempDir dir;
    bool signed_in = true;
    std::vector<Upload> uploads;
    std::vector<std::string> logs;
};

TEST(DropOrder, FoldersAreMadeByDepthAndInPlanOrderWithinOne) {
    EXPECT_EQ(creation_order({"a/b", "a", "c/d/e"}),
              (std::vector<std::string>{"a", "a/b", "c/d/e"}));
    EXPECT_EQ(creation_order({"A", "A/B", "A/B/C", "D"}),
              (std::vector<std::string>{"A", "D", "A/B", "A/B/C"}));
    // b and a have depth one and keep their input order, then z/y and a/x do the same at depth
    // two; nothing is sorted by name.
    EXPECT_EQ(creation_order({"z/y", "b", "a/x", "a"}),
              (std::vector<std::string>{"b", "a", "z/y", "a/x"}));
    EXPECT_TRUE(creation_order({}).empty());
}

TEST_F(Drops, OneDroppedFolderIsMadeFirstThenItsFoldersParentsFirstAndOnceEach) {
    file("Shoot/a.mov");
    file("Shoot/B/b.mov");
    file("Shoot/B/C/c.MOV");
    file("Shoot/D/d.mp4");
    file("Shoot/B/C/E/e.mov");
    const auto open = uuid('f', 9);
    main.lock()->folder_names[open] = "Dailies";
    const auto id = drop({(dir / "Shoot").string()}, open);
    ASSERT_TRUE(id) << id.error();
    const auto folders = made();
    std::vector<std::string> names;
    for (const auto& f : folders)
        names.push_back(f["name"]);
    // Shoot comes first as the dropped root; below it B and D lie at depth one, B/C at two and
    // B/C/E at three.
    EXPECT_EQ(names, (std::vector<std::string>{"Shoot", "B", "D", "C", "E"}));
    EXPECT_EQ(folders[0]["parent_folder_id"], open);
    EXPECT_EQ(folders[1]["parent_folder_id"], id_of("Shoot"));
    EXPECT_EQ(folders[2]["parent_folder_id"], id_of("Shoot"));
    EXPECT_EQ(folders[3]["parent_folder_id"], id_of("B"));
    EXPECT_EQ(folders[4]["parent_folder_id"], id_of("C"));
    for (const auto& f : folders)
        EXPECT_EQ(f["created_by"], testkit::kUser);

    ASSERT_EQ(uploads.size(), 1u);
    const auto& t = uploads[0].target;
    EXPECT_EQ(t.workspace_id, testkit::kOrg);
    EXPECT_EQ(t.project_id, kProject);
    EXPECT_EQ(t.project_name, "Feature");
    EXPECT_EQ(t.display_name, "Dailies");
    // With one dropped folder the files go under Shoot itself, so the keys of folder_ids start
    // below it: B, D, B/C and B/C/E, four in all. display_name stays that of the open folder.
    EXPECT_EQ(t.base_folder_id, id_of("Shoot"));
    EXPECT_EQ(t.folder_ids.size(), 4u);
    EXPECT_EQ(t.folder_ids.at("B/C"), id_of("C"));
    EXPECT_EQ(t.folder_ids.at("B/C/E"), id_of("E"));
    EXPECT_EQ(uploads[0].files.size(), 5u);
    // Five folders are made, yet the user id is asked for once and reused as created_by.
    EXPECT_EQ(calls("POST", "/rest/v1/rpc/auth_user_uuid"), 1u);
}

TEST_F(Drops, ADropOfSeveralPathsGoesIntoTheOpenFolderOrTheTopLevel) {
    file("Shoot/a.mov");
    const auto loose = file("loose.mov");
    ASSERT_TRUE(drop({(dir / "Shoot").string(), loose}));
    ASSERT_EQ(made().size(), 1u);
    EXPECT_EQ(made()[0]["name"], "Shoot");
    EXPECT_EQ(made()[0]["parent_folder_id"], nullptr);
    ASSERT_EQ(uploads.size(), 1u);
    // With several paths there is no single root folder, so the base stays the open place, here
    // none for the top level, and the dropped folder's own name becomes a key.
    EXPECT_EQ(uploads[0].target.base_folder_id, std::nullopt);
    EXPECT_EQ(uploads[0].target.display_name, "Feature");
    EXPECT_EQ(uploads[0].target.folder_ids.at("Shoot"), made()[0]["id"]);

    // An open folder no page recorded: its name is not known.
    ASSERT_TRUE(drop({loose}, uuid('f', 8)));
    EXPECT_EQ(uploads[1].target.display_name, "");
    EXPECT_EQ(uploads[1].target.base_folder_id, uuid('f', 8));
    EXPECT_EQ(made().size(), 1u);
}

TEST_F(Drops, AnythingButVideosIsRefusedBeforeTheServiceIsAsked) {
    const auto clip = file("CLIP.MOV");
    struct Case {
        std::vector<std::string> paths;
        std::string answer;
    };
    // One unsuitable file refuses the whole drop, even beside a good clip, and the sentence names
    // that file. A name without an extension, or with nothing after its dot, fails just as
    // notes.txt does.
    const std::vector<Case> cases = {
        {{}, "Drop some videos first."},
        {{(dir / "missing.mov").string()}, "Drop some videos first."},
        {{clip, file("notes.txt")},
         "ORVEL Tundro uploads videos. Add notes.txt from ORVEL in the browser."},
        {{file("trailing.")},
         "ORVEL Tundro uploads videos. Add trailing. from ORVEL in the browser."},
        {{file("nodot")}, "ORVEL Tundro uploads videos. Add nodot from ORVEL in the browser."},
        {{file("huge.mov", kGiB256 + 1)},
         "ORVEL Tundro uploads videos. Add huge.mov from ORVEL in the browser."},
        {{"relative/clip.mov"}, "ORVEL Tundro needs the full path of each dropped file."},
    };
    for (const auto& c : cases) {
        const auto got = drop(c.paths);
        ASSERT_FALSE(got) << c.answer;
        EXPECT_EQ(got.error(), c.answer);
    }
    // Checked once after all the cases, so none of the seven sent a request.
    EXPECT_EQ(standin().log().entries().size(), 0u);
    EXPECT_TRUE(uploads.empty());

    // Exactly 256 GiB is a video the service may take.
    ASSERT_TRUE(drop({file("big.mov", kGiB256)}));
    EXPECT_EQ(uploads.at(0).files.at(0).size, kGiB256);

    signed_in = false;
    EXPECT_EQ(drop({clip}).error(), "Sign in to ORVEL Tundro to upload.");
    signed_in = true;
    main.lock()->workspace.reset();
    EXPECT_EQ(drop({clip}).error(), "Sign in to ORVEL Tundro first.");
}

TEST_F(Drops, AFolderThatIsNotMadeStopsTheDropWithNoTransfer) {
    file("A/x.mov");
    file("A/B/y.mov");
    file("A/B/C/z.mov");
    file("D/w.mov");
    // The order is A, D, A/B, A/B/C, so the third creation is A/B. A and D exist by then and stay
    // on the service, which is why two folders are counted below.
    testkit::Fault third{.kind = testkit::FaultKind::Status,
                         .method = "POST",
                         .path = "/rest/v1/project_folders",
                         .nth = 3,
                         .status = 500};
    standin().add_fault(third);
    const auto got = drop({(dir / "A").string(), (dir / "D").string()});
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), "ORVEL didn't make the folders for that drop. Try again in a minute.");
    EXPECT_EQ(made().size(), 2u);
    EXPECT_TRUE(uploads.empty());
    ASSERT_EQ(logs.size(), 1u);
    EXPECT_TRUE(logs[0].starts_with("upload folders: ")) << logs[0];
}

TEST_F(Drops, ANullUserStillMakesTheFoldersAndAFailedOneIsTheAccountsSentence) {
    file("S/a.mov");
    fail("POST", "/rest/v1/rpc/auth_user_uuid", 200, "null");
    ASSERT_TRUE(drop({(dir / "S").string()}));
    ASSERT_EQ(made().size(), 1u);
    // A null user id is no failure: the folder is made with an empty created_by.
    EXPECT_EQ(made()[0]["created_by"], "");

    fail("POST", "/rest/v1/rpc/auth_user_uuid", 503);
    EXPECT_EQ(drop({(dir / "S").string()}).error(),
              "Couldn't load your account. Try again in a minute.");
    // Still the one folder of the first drop: the user id is asked for before a folder is made.
    EXPECT_EQ(made().size(), 1u);

    // An empty folder dropped alone plans nothing: nothing is made.
    std::filesystem::create_directories(dir / "Empty");
    EXPECT_EQ(drop({(dir / "Empty").string()}).error(), "Drop some videos first.");
    EXPECT_EQ(made().size(), 1u);
}

}  // namespace
}  // namespace tundro::projects
