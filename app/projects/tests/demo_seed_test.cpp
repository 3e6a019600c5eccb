// The demo workspace scripts/run serves (testkit/seed/default.json), read as the main window
// reads it: the demo user's workspace lists the demo project, whose folders hold files that
// the object store can hand out.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/projects/items.h"
#include "engine/library/items.h"
#include "testkit/service.h"
#include "testkit/support.h"

namespace tundro::projects {
namespace {

using json = nlohmann::json;

constexpr const char* kDemoToken = "at_demo_user";
constexpr const char* kDemoWorkspace = "1c6f2a1d-7d2b-4b9f-8b68-3a2e4d5c6b02";
constexpr const char* kDemoProject = "2d7a3b2e-8e3c-4caf-9c79-4b3f5e6d7c03";

class DemoSeed : public testkit::StandinTest {
  protected:
    json seed() const override {
        auto seed = testkit::load_seed(TUNDRO_STANDIN_DEFAULT_SEED);
        EXPECT_TRUE(seed) << seed.error().message();
        return seed ? *seed : json::object();
    }
    SendApi api() {
        return SendApi(testkit::endpoints_of(standin()),
                       std::make_shared<testkit::FixedToken>(kDemoToken));
    }
};

TEST_F(DemoSeed, TheDemoProjectShowsFoldersAndFilesThatDownload) {
    const auto projects = library::projects(api(), kDemoWorkspace);
    ASSERT_TRUE(projects) << projects.error().message();
    ASSERT_EQ(projects->size(), 1u);
    EXPECT_EQ(projects->front().id, kDemoProject);
    EXPECT_EQ(projects->front().title, "Harbour Lights");

    struct File {
        std::string name;
        library::AssetKind kind;
        std::uint64_t bytes;
        bool operator==(const File&) const = default;
    };
    struct Folder {
        std::string path;  // names from the project down; "" for the project itself
        std::vector<std::string> folders;
        std::vector<File> files;
    };
    using K = library::AssetKind;
    const std::vector<Folder> want{
        {"", {"Dailies", "Edit"}, {}},
        {"Dailies",
         {"Day 2"},
         {{"A001_C002.mov", K::Video, 33554432}, {"notes.txt", K::Document, 12}}},
        {"Dailies/Day 2", {}, {{"A002_C001.mov", K::Video, 16777216}}},
        {"Edit", {}, {{"Harbour Lights v3.mov", K::Video, 50331648}}},
    };

    MainLock main;
    std::map<std::string, std::string> ids;  // folder path -> id, as the pages name them
    for (const auto& folder : want) {
        SCOPED_TRACE(folder.path);
        std::optional<std::string> id;
        if (!folder.path.empty()) {
            ASSERT_TRUE(ids.contains(folder.path));
            id = ids[folder.path];
        }
        // The main window's page of the folder.
        const auto view = project_items(main, api(), kDemoProject, id, std::nullopt, [] {});
        ASSERT_TRUE(view) << view.error();
        EXPECT_FALSE(view->next_cursor);
        std::vector<std::string> folders;
        for (const auto& f : view->folders) {
            folders.push_back(f.name);
            ids[folder.path.empty() ? f.name : folder.path + "/" + f.name] = f.id;
        }
        EXPECT_EQ(folders, folder.folders);
        std::vector<File> files;
        for (const auto& a : view->assets)
            files.push_back({a.name, a.kind, a.bytes.value_or(0)});
        EXPECT_EQ(files, folder.files);

        // Each file's newest version names a media asset whose object holds its bytes.
        const auto page = library::items(api(), kDemoProject, id, library::Cursor{});
        ASSERT_TRUE(page) << page.error().message();
        for (const auto& a : page->assets) {
            SCOPED_TRACE(a.name);
            ASSERT_TRUE(a.file);
            const auto* media = a.file->get<fileref::FileRef::Media>();
            ASSERT_NE(media, nullptr);
            const auto row = standin().state().row("assets", "id", media->id);
            ASSERT_TRUE(row);
            const auto object = standin().store().object(row->value("file_key", ""));
            ASSERT_NE(object, nullptr);
            EXPECT_EQ(object->size, a.size.value_or(0));
        }
    }
}

}  // namespace
}  // namespace tundro::projects
