/*
 * Tests the path of a project's listing: fetched from the app in parts, saved to disk, read back,
 * and laid out as paths. The layout and naming tests work on values alone, and the saved-file
 * tests use a scratch folder. The fetch tests run the fetch on a second thread while the test
 * plays the app, answering on a Link whose clock is moved by hand. The last two use
 * obtain_listing, which saves what it fetched and falls back on that copy.
 */
#include "drive/helper/listing.h"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "testkit/support.h"

namespace tundro::helper {
namespace {

using nlohmann::json;
using protocol::TreeFile;
using protocol::TreeFolder;
using namespace std::chrono_literals;

TreeFolder folder(std::string id, std::optional<std::string> parent, std::string name) {
    return TreeFolder{std::move(id), std::move(parent), std::move(name)};
}

// Size 1, date 0 and version "v" are fillers for tests that look only at names and places.
TreeFile file(std::string id, std::optional<std::string> folder_id, std::string name) {
    return TreeFile{std::move(id), std::move(folder_id), std::move(name), 1, 0, "", "v"};
}

std::vector<std::string> paths_of(const Layout& l) {
    std::vector<std::string> out;
    for (const auto& f : l.files)
        out.push_back(f.path);
    return out;
}

// One tree and its expected layout. `paths` and `ids` run in parallel, so the id at an index
// belongs to the path at the same index.
struct LayoutCase {
    const char* name;
    Tree tree;
    std::vector<std::string> paths;
    std::vector<std::string> ids;
    std::vector<std::string> dirs;
};

TEST(Layout, FoldersFilesAndWhatIsLeftOut) {
    // A folder is shown only if the chain of its parents ends at the top; a parent id that doesn't
    // exist counts as the top, but a cycle never gets there. `dirs` leaves out folders that a
    // file's path already implies: with A/B/x present, A and A/B are left out and A/B/C stays. The
    // name with a zero byte is given its length, as the string would otherwise end after "n".
    const LayoutCase cases[] = {
        {"bad folder names hide their subtrees, siblings stay",
         {{folder("d", {}, ".."), folder("s", "d", "sub"), folder("ok", {}, "A"),
           folder("sl", {}, "x/y"), folder("dot", {}, ".")},
          {file("f1", "s", "in-bad"), file("f2", "ok", "a"), file("f3", "sl", "b")}},
         {"A/a"},
         {"f2"},
         {}},
        {"a two-folder cycle shows nothing inside",
         {{folder("a", "b", "A"), folder("b", "a", "B")}, {file("f", "a", "x")}},
         {},
         {},
         {}},
        {"an orphan folder sits at the top with its subtree",
         {{folder("o", "missing", "O"), folder("c", "o", "C")}, {file("f", "c", "x")}},
         {"O/C/x"},
         {"f"},
         {}},
        {"a file in an unknown or hidden folder is left out",
         {{folder("h", {}, "")},
          {file("f1", "nope", "a"), file("f2", "h", "b"), file("f3", {}, "top")}},
         {"top"},
         {"f3"},
         {}},
        {"the first of two same-named files keeps the path",
         {{}, {file("f1", {}, "a"), file("f2", {}, "a")}},
         {"a"},
         {"f1"},
         {}},
        {"bad file names are left out",
         {{},
          {file("f1", {}, ""), file("f2", {}, ".."), file("f3", {}, std::string("n\0l", 3)),
           file("f4", {}, "a/b")}},
         {},
         {},
         {}},
        {"only folders without files below them are dirs",
         {{folder("a", {}, "A"), folder("b", "a", "B"), folder("c", "b", "C")},
          {file("f", "b", "x")}},
         {"A/B/x"},
         {"f"},
         {"A/B/C"}},
        {"no files: every shown folder, sorted",
         {{folder("z", {}, "Z"), folder("a", {}, "A"), folder("b", "a", "B")}, {}},
         {},
         {},
         {"A", "A/B", "Z"}},
    };
    for (const auto& c : cases) {
        const auto l = layout(c.tree);
        EXPECT_EQ(paths_of(l), c.paths) << c.name;
        EXPECT_EQ(l.ids, c.ids) << c.name;
        EXPECT_EQ(l.dirs, c.dirs) << c.name;
    }
}

TEST(Layout, TagsSizesAndDates) {
    Tree tree;
    tree.files = {TreeFile{"a", {}, "a", std::nullopt, 42, "", std::nullopt},
                  TreeFile{"b", {}, "b", 5, -3, "", ""}, TreeFile{"c", {}, "c", 7, 42, "", "sha"}};
    const auto l = layout(tree);
    // The tag is the version when there is one, else "t" and the date: 42 gives t42, and an empty
    // version with date -3 gives t-3. An absent size is shown as 0.
    EXPECT_EQ(l.files, (std::vector<LayoutFile>{
                           {"a", "t42", 0, 42}, {"b", "t-3", 5, -3}, {"c", "sha", 7, 42}}));
}

TEST(SafeProject, CleansAndKeepsLookalikeIdsApart) {
    const std::string a = safe_project("p 1");
    EXPECT_TRUE(a.starts_with("p_1-")) << a;
    // "p_1-" is 4 characters, and an 8-character suffix follows. The suffix tells apart ids that
    // clean to the same text.
    EXPECT_EQ(a.size(), 4U + 8U);
    EXPECT_NE(safe_project("p 1"), safe_project("p/1"));                 // both clean to p_1
    EXPECT_TRUE(safe_project("\xc3\xa9t\xc3\xa9").starts_with("_t_-"));  // one "_" a character
    EXPECT_TRUE(safe_project("").starts_with("_-"));
    EXPECT_EQ(tree_file_in("/x", "p 1"), std::filesystem::path("/x/trees/" + a + ".json"));
}

class SavedListing : public ::testing::Test {
  protected:
    testkit::TempDir dir;
    // Built from `dir`, so it has to be declared after it.
    std::filesystem::path path = tree_file_in(dir.path(), "p1");

    void write(const std::string& text) {
        // A stream doesn't create folders, and the "trees" folder doesn't exist yet in a fresh
        // scratch folder.
        std::filesystem::create_directories(path.parent_path());
        std::ofstream(path) << text;
    }
};

TEST_F(SavedListing, RoundTripsWithNullsForAbsentValues) {
    Tree tree;
    tree.folders = {folder("d", {}, "D")};
    tree.files = {TreeFile{"f", "d", "a", std::nullopt, 9, "media", std::nullopt}};
    save_listing(path, "p1", tree);
    std::ifstream in(path);
    const std::string text((std::istreambuf_iterator<char>(in)), {});
    // Compared as exact text, which fixes the order of the keys too. Absent values are written as
    // null, not left out.
    EXPECT_EQ(
        text,
        R"({"project_id":"p1","folders":[{"id":"d","parent_id":null,"name":"D"}],)"
        R"("files":[{"id":"f","folder_id":"d","name":"a","size":null,"modified_at":9,"kind":"media","version":null}]})");
    EXPECT_EQ(load_listing(path, "p1").value(), tree);
    // No .tmp file may be left beside the listing after a save.
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(path).replace_extension("tmp")));
}

TEST_F(SavedListing, RefusesAnotherProjectsAndMalformedFiles) {
    save_listing(path, "p1", Tree{});
    // The file is well formed, but the project id inside it must match the one asked for.
    EXPECT_FALSE(load_listing(path, "p2"));
    // In turn: no files list, text after the end, a repeated key, no project id, a file without a
    // name, and a top level that isn't an object. A plain parse would accept the repeated key, so
    // the reader has to look for it.
    const char* bad[] = {
        R"({"project_id":"p1","folders":[]})",
        R"({"project_id":"p1","folders":[],"files":[]} x)",
        R"({"project_id":"p1","folders":[],"files":[],"files":[]})",
        R"({"folders":[],"files":[]})",
        R"({"project_id":"p1","folders":[],"files":[{"id":"f"}]})",
        "[]",
    };
    for (const char* text : bad) {
        write(text);
        EXPECT_FALSE(load_listing(path, "p1")) << text;
    }
    EXPECT_FALSE(load_listing(dir / "none.json", "p1"));
}

// The app's side of a listing request, played on a link with a hand-moved clock.
class FetchTree : public ::testing::Test {
  protected:
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    base::Queue<json> asked;
    Link link{[this](const json& e) { asked.push(e); }, clock};
    testkit::TempDir dir;
    std::filesystem::path saved = tree_file_in(dir.path(), "p1");

    // Written by the fetching thread, so it is read only after finish() has joined it.
    std::expected<Tree, std::string> result;
    std::jthread fetching;
    std::uint64_t number = 0;

    void start(bool fallback = false) {
        // With `fallback` the saved copy takes part in the fetch; without it the bare fetch is
        // tested.
        fetching = std::jthread([this, fallback] {
            result = fallback ? obtain_listing(link, saved, "p1", "My Project", {})
                              : fetch_tree(link, "p1", {});
        });
        const auto event = asked.pop_for({}, 5s);
        ASSERT_TRUE(event);
        // Taken from the event, because a test may start several fetches on one link and each gets
        // the next number.
        number = (*event)["req"].get<std::uint64_t>();
        EXPECT_EQ(*event, (json{{"event", "need_tree"}, {"project_id", "p1"}, {"req", number}}));
    }
    // Counts the answers of the whole test, not of one fetch. It is compared with the number of
    // limits armed so far, which also runs on over several starts.
    std::size_t answered = 0;
    // Answers once the fetch waits for its next part.
    void answer(json a) {
        // Each wait for a part arms one limit, so the nth answer is held back until the nth wait
        // has begun.
        EXPECT_TRUE(clock->wait_armed(++answered, 5s));
        a["op"] = "tree";
        a["req"] = number;
        EXPECT_TRUE(link.answer(number, std::move(a)));
    }
    void finish() {
        fetching.join();
        EXPECT_FALSE(link.answer(number, {{"op", "tree"}}));  // the number was given back
    }
};

// Only ids and names, the rest being optional; numbers from `from` upwards show the order after
// joining.
json files_json(int from, int count) {
    json files = json::array();
    for (int i = from; i < from + count; ++i) {
        files.push_back({{"id", "f" + std::to_string(i)}, {"name", "n" + std::to_string(i)}});
    }
    return files;
}

TEST_F(FetchTree, PartsOfAtMost2000FilesAreJoinedInOrder) {
    start();
    answer({{"folders", json::array({{{"id", "d"}, {"name", "D"}}})},
            {"files", files_json(0, 2000)},
            {"done", false}});
    answer({{"files", files_json(2000, 2000)}, {"done", false}});
    answer({{"files", files_json(4000, 1)}});  // no "done": the last part
    finish();
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->folders.size(), 1U);
    ASSERT_EQ(result->files.size(), 4001U);
    // The first file of the second part: 2000 + 2000 + 1 files make 4001, with the last at index
    // 4000.
    EXPECT_EQ(result->files[2000].id, "f2000");
    EXPECT_EQ(result->files.back().id, "f4000");
}

TEST_F(FetchTree, AnErrorAnswerEndsItWithTheAppsText) {
    start();
    answer({{"files", files_json(0, 2)}, {"done", false}});
    // The error wins over the files in the same answer, and the part received before it is
    // dropped.
    answer({{"error", "The project is gone."}, {"files", files_json(2, 1)}});
    finish();
    EXPECT_EQ(result.error(), "The project is gone.");
}

TEST_F(FetchTree, AMalformedListRefusesTheWholeListing) {
    // A negative size, a null in place of a list, and a file that isn't an object. Each ends the
    // fetch at once, and no partial listing is returned.
    const json bad[] = {
        {{"files", json::array({{{"id", "f"}, {"name", "a"}, {"size", -1}}})}},
        {{"folders", nullptr}},
        {{"files", json::array({"f"})}},
    };
    for (const auto& a : bad) {
        start();
        answer(a);
        finish();
        ASSERT_FALSE(result) << a;
        EXPECT_TRUE(result.error().starts_with("tree: ")) << result.error();
    }
}

TEST_F(FetchTree, ThirtySecondsOfSilenceBetweenPartsFailIt) {
    start();
    answer({{"files", files_json(0, 1)}, {"done", false}});
    // The limit starts again with each part: this waits until the second one is armed, so that the
    // 29 + 1 seconds count from there.
    ASSERT_TRUE(clock->wait_armed(2, 5s));
    clock->advance(29s);
    // Here only limits still running are counted, whereas wait_armed above counted the first one
    // too, though its wait had ended.
    EXPECT_EQ(clock->armed(), 1U);
    clock->advance(1s);
    finish();
    EXPECT_EQ(result.error(), "ORVEL Tundro didn't send the project's files");
}

TEST_F(FetchTree, TheSavedListingStandsInWhenTheAppCannotList) {
    // The first fetch succeeds and leaves the saved copy that the second one needs.
    start(true);
    answer({{"files", files_json(0, 3)}});
    finish();
    ASSERT_TRUE(result);
    ASSERT_TRUE(std::filesystem::exists(saved));

    start(true);
    answer({{"error", "offline"}});
    finish();
    ASSERT_TRUE(result);
    // The three files come from the saved copy, and the app's error doesn't reach the caller.
    EXPECT_EQ(result->files.size(), 3U);
}

TEST_F(FetchTree, NoListingAndNoSavedOneNamesTheProject) {
    start(true);
    answer({{"error", "offline"}});
    finish();
    // The app's "offline" is replaced by a text with the project's name, not its id.
    EXPECT_EQ(result.error(), "Couldn't list My Project. Check the connection and try again.");
}

}  // namespace
}  // namespace tundro::helper
