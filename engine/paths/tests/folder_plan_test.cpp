/*
 * Checks how FolderPlan turns the paths of a download into local relative paths, so that two files
 * don't end up at one name. Paths go into a plan in order, since each planned name is remembered
 * and changes what a later request gets. plan_text goes through plan_on_disk, which also looks at
 * the folder given to for_download; a plan without a root goes by names alone. reserve and
 * reserve_folders have to run before the planning they should affect. Disk cases each start from a
 * fresh TempDir, because what lies there decides the result.
 */
#include "engine/paths/folder_plan.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "engine/paths/paths.h"
#include "engine/text/unicode_text.h"
#include "testkit/growth.h"
#include "testkit/scratch.h"

namespace tundro {
namespace {

using testkit::TempDir;

// The separator goes in only once there is text before it, so a single segment comes back bare and
// an empty list gives an empty string.
std::string joined(const std::vector<std::string>& segments) {
    std::string out;
    for (const auto& segment : segments) {
        if (!out.empty()) out += '/';
        out += segment;
    }
    return out;
}

// Plans the path and returns the result joined with "/", or "UnsafePath".
std::string plan_text(FolderPlan& plan, std::string_view path, bool has_checksum = true,
                      std::uint64_t size = 0) {
    // With the default size of 0, a file of one or more bytes already on disk has the wrong size
    // and pushes the plan to the next number. Tests that want a match on disk must pass the size
    // themselves.
    const auto planned = plan.plan_on_disk(path, has_checksum, size);
    return planned ? joined(*planned) : std::string(UnsafePath::debug());
}

// One request and the result expected for it. Steps share a plan, so moving one changes the
// numbers of those after it.
struct Step {
    std::string path;
    std::string planned;
};

TEST(FolderPlan, NumbersCollisionsInTheOrderAsked) {
    const TempDir dir;
    auto plan = FolderPlan::for_download(dir.path());
    // Names are compared without regard to case but returned in the spelling asked for: "CLIP.MOV"
    // finds the plain name and number 2 taken and becomes "CLIP (3).MOV". A plan for a download
    // also keeps "ascmhl" and names ending in the partial suffix free from the start, so both are
    // numbered on their first request, with nothing else there.
    const Step steps[] = {
        {"Clip.mov", "Clip.mov"},
        {"clip.mov", "clip (2).mov"},
        {"CLIP.MOV", "CLIP (3).MOV"},
        {"Folder/a.txt", "Folder/a.txt"},
        {"folder/A.TXT", "folder/A (2).TXT"},
        {"ascmhl/x.mov", "ascmhl (2)/x.mov"},
        {"x.mov.orvelpart", "x.mov.orvelpart (2)"},
        {"a/../b", "UnsafePath"},
        // Further cases on the same plan.
        {"ASCMHL", "ASCMHL (3)"},  // "ascmhl (2)" is the folder above
        {"ascmhlx/y", "ascmhlx/y"},
        {"x.mov", "x.mov"},
        {"x.mov.orvelpart", "x.mov.orvelpart (3)"},
        {"Clip.mov", "Clip (4).mov"},  // numbers the service's name, not a previous candidate
    };
    for (const auto& step : steps)
        EXPECT_EQ(plan_text(plan, step.path), step.planned) << step.path;
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));  // planning writes nothing
}

// The number goes after the whole name here. "X.MOV (2).orvelpart" would still be a partial name,
// that of a file called "X.MOV (2)", while "X.MOV.orvelpart (2)" no longer ends in the suffix.
TEST(FolderPlan, PartialSiblingsOfPlannedFilesStayFree) {
    const TempDir dir;
    auto plan = FolderPlan::for_download(dir.path());
    EXPECT_EQ(plan_text(plan, "x.mov"), "x.mov");
    // The partial file of x.mov is taken: a file named like it moves on.
    EXPECT_EQ(plan_text(plan, "X.MOV.orvelpart"), "X.MOV.orvelpart (2)");
}

TEST(FolderPlan, CollisionsUnderFullUnicodeLowerCasing) {
    const Step steps[] = {
        {"\u00C4rger.mov", "\u00C4rger.mov"},
        {"\u00E4rger.mov", "\u00E4rger (2).mov"},
        // NFC first: a decomposed name meets its composed twin.
        {"a\u0308rger.mov", "\u00E4rger (3).mov"},
        // Full mapping: U+0130 lower-cases to "i" + U+0307, not to "i".
        {"\u0130.mov", "\u0130.mov"},
        {"i\u0307.mov", "i\u0307 (2).mov"},
        {"i.mov", "i.mov"},
        // Final sigma in context: ΟΔΟΣ lower-cases to οδος with a final ς.
        {"\u039F\u0394\u039F\u03A3", "\u039F\u0394\u039F\u03A3"},
        {"\u03BF\u03B4\u03BF\u03C2", "\u03BF\u03B4\u03BF\u03C2 (2)"},
        // Case folding is not lower-casing: ß and SS stay apart.
        {"STRASSE", "STRASSE"},
        {"stra\u00DFe", "stra\u00DFe"},
        // Folder segments collide too, but keep their own spelling.
        {"\u00C9T\u00C9/a", "\u00C9T\u00C9/a"},
        {"\u00E9t\u00E9/A", "\u00E9t\u00E9/A (2)"},
    };
    // The same steps run through a plan without a root and one over an empty folder. Both must
    // number alike, which shows that the collision rules don't depend on the disk.
    FolderPlan in_memory;
    const TempDir dir;
    auto on_disk = FolderPlan::for_download(dir.path());
    for (const auto& step : steps) {
        const auto planned = in_memory.plan(step.path);
        // Stops the test on a refusal, since the next line reads the planned value.
        ASSERT_TRUE(planned.has_value()) << step.path;
        EXPECT_EQ(joined(*planned), step.planned) << step.path;
        EXPECT_EQ(plan_text(on_disk, step.path), step.planned) << step.path;
    }
}

// A reserved path blocks its name without being returned by the plan. The folder "sub" shares the
// reserved "Sub" and isn't numbered, as folders may be joined; inside it the two spellings of the
// file do collide, so only the file gets " (2)".
TEST(FolderPlan, ReservedPathsAreTaken) {
    const TempDir dir;
    auto plan = FolderPlan::for_download(dir.path());
    plan.reserve("Clip.mov");
    plan.reserve("Sub/\u00C9.mov");
    EXPECT_EQ(plan_text(plan, "CLIP.mov"), "CLIP (2).mov");
    EXPECT_EQ(plan_text(plan, "sub/\u00E9.MOV"), "sub/\u00E9 (2).MOV");
}

// A file may not take the name of a folder that another path of the download needs, in
// whichever order they come; the download reserves the folders of its listing first.
TEST(FolderPlan, FilesAndFoldersOfOneNameAreNumbered) {
    struct Case {
        const char* name;
        std::vector<std::string> listing;  // folders reserved from all of it, then planned
        bool reserve_first;
        std::vector<std::string> planned;
    };
    // In "file first", reserving "clip" takes nothing, as it has no folder part, while
    // "Clip/a.txt" takes "Clip"; the file then has to move to "clip (2)". In the hash-list case
    // the folder is already moved to "ascmhl (2)" when reserved, which leaves 3 for the file. In
    // the last case "x.mov" itself is free, but its partial file would land on a folder, so the
    // file is numbered.
    const std::vector<Case> cases = {
        {"folder first", {"clip/a.txt", "clip"}, false, {"clip/a.txt", "clip (2)"}},
        {"file first", {"clip", "Clip/a.txt"}, true, {"clip (2)", "Clip/a.txt"}},
        {"deeper folder", {"a/b", "a/b/c.txt"}, true, {"a/b (2)", "a/b/c.txt"}},
        {"hash-list folder",
         {"ascmhl", "ascmhl/inner.txt"},
         true,
         {"ascmhl (3)", "ascmhl (2)/inner.txt"}},
        {"a folder is no file's partial",
         {"x.mov.orvelpart/y", "x.mov"},
         true,
         {"x.mov.orvelpart/y", "x (2).mov"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const TempDir dir;
        auto plan = FolderPlan::for_download(dir.path());
        // The whole listing is reserved before the first path is planned. Reserving and planning
        // path by path would give "clip" its plain name before the folder of the next path was
        // known.
        if (c.reserve_first) {
            for (const auto& path : c.listing)
                plan.reserve_folders(path);
        }
        std::vector<std::string> planned;
        for (const auto& path : c.listing)
            planned.push_back(plan_text(plan, path));
        EXPECT_EQ(planned, c.planned);
    }
    // Reserved rows keep their folders too.
    FolderPlan plan;
    plan.reserve("Day 1/a.mov");
    EXPECT_EQ(joined(plan.plan("day 1").value()), "day 1 (2)");
}

TEST(FolderPlan, ManyEqualNamesAreNumberedInOnePass) {
    // The reserved number 3 is stepped over: the requests get the plain name, 2, 4 and 5. A gap
    // made by a reservation must not stop the count or be handed out again.
    FolderPlan in_memory;
    in_memory.reserve("same (3).mov");
    for (const auto* name : {"same.mov", "same (2).mov", "same (4).mov", "same (5).mov"})
        EXPECT_EQ(joined(in_memory.plan("same.mov").value()), name);

    const TempDir dir;
    // These five bytes don't match the size of 0 asked for, so the disk takes number 2 and the
    // second request goes straight to 3.
    testkit::write_file(dir.path() / "same (2).mov", "there");
    auto on_disk = FolderPlan::for_download(dir.path());
    for (const auto* name : {"same.mov", "same (3).mov", "same (4).mov"})
        EXPECT_EQ(plan_text(on_disk, "same.mov"), name);

    // Planning four times as many equal names takes about four times as long, not sixteen
    // (the bound leaves room for a loaded or sanitized run).
    const auto plan_many = [](std::size_t n) {
        // A new plan for each run, so that names from an earlier run don't add to the work
        // measured in this one.
        FolderPlan plan;
        for (std::size_t i = 0; i < n; ++i)
            (void)plan.plan("same.mov");
    };
    // The limit lies between the factor of 4 for linear work and 16 for quadratic work. Looking
    // for a free number from 2 upwards on each request would be quadratic.
    EXPECT_LT(testkit::growth(plan_many, 1500), 10.0);
}

// The last line is the point: "b" still gets its plain name after "a/../b" was refused, so a
// refusal must leave no segment behind in the plan.
TEST(FolderPlan, RefusedPathsTakeNothing) {
    FolderPlan plan;
    EXPECT_FALSE(plan.plan("a/../b").has_value());
    EXPECT_FALSE(plan.plan("").has_value());
    EXPECT_EQ(joined(plan.plan("b").value()), "b");
}

TEST(FolderPlan, WithoutARootNothingOnDiskCounts) {
    const TempDir dir;
    testkit::write_file(dir.path() / "x.mov", "there");
    const auto previous = std::filesystem::current_path();
    // The working folder is moved to where "x.mov" lies, so that a plan which wrongly looked up
    // relative paths without a root would find the file and number it.
    std::filesystem::current_path(dir.path());
    FolderPlan plan;
    EXPECT_EQ(joined(plan.plan_on_disk("x.mov", false, 1).value()), "x.mov");
    EXPECT_EQ(joined(plan.plan_on_disk("ascmhl/x.mov", true, 0).value()), "ascmhl/x.mov");
    EXPECT_EQ(joined(plan.plan_on_disk("x.mov.orvelpart", true, 0).value()), "x.mov.orvelpart");
    // The working folder belongs to the whole process, so it is put back for the tests that
    // follow.
    std::filesystem::current_path(previous);
}

TEST(FolderPlan, WhatIsOnDiskPushesToTheNextNumber) {
    struct Case {
        std::string name;
        std::function<void(const std::filesystem::path&)> prepare;
        bool has_checksum;
        std::uint64_t size;
        std::string planned;
    };
    // The size is captured by value, because the returned function runs later, when the parameter
    // is gone.
    const auto file_of = [](std::size_t size) {
        return [size](const std::filesystem::path& root) {
            testkit::write_file(root / "x.mov", std::string(size, 'x'));
        };
    };
    // A file in place keeps its name only if it is a regular file of the size asked for and the
    // download has a checksum; the other obstacles push to the next number. Links count as
    // themselves: one to a file of 100 bytes doesn't match a size of 100, and a dangling one is
    // still in the way. In "numbered one taken too", the plain name has the wrong size and number
    // 2 has a partial file beside it, so 3 is the first that is free.
    const Case cases[] = {
        {"same size with checksum", file_of(100), true, 100, "x.mov"},
        {"other size", file_of(100), true, 99, "x (2).mov"},
        {"no checksum", file_of(100), false, 100, "x (2).mov"},
        {"partial file of another download",
         [](const auto& root) { testkit::write_file(root / "x.mov.orvelpart", ""); }, true, 0,
         "x (2).mov"},
        {"folder", [](const auto& root) { std::filesystem::create_directory(root / "x.mov"); },
         true, 0, "x (2).mov"},
        {"symbolic link to a file of that size",
         [](const auto& root) {
             testkit::write_file(root / "real", std::string(100, 'x'));
             std::filesystem::create_symlink(root / "real", root / "x.mov");
         },
         true, 100, "x (2).mov"},
        {"dangling symbolic link",
         [](const auto& root) { std::filesystem::create_symlink(root / "none", root / "x.mov"); },
         true, 0, "x (2).mov"},
        {"numbered one taken too",
         [](const auto& root) {
             testkit::write_file(root / "x.mov", "1");
             testkit::write_file(root / "x (2).mov.orvelpart", "");
         },
         true, 0, "x (3).mov"},
        {"case differs on disk: the disk decides",
         [](const auto& root) { testkit::write_file(root / "X.MOV", "1"); }, true, 0, "x.mov"},
    };
    for (const auto& c : cases) {
        const TempDir dir;
        c.prepare(dir.path());
        auto plan = FolderPlan::for_download(dir.path());
        EXPECT_EQ(plan_text(plan, "x.mov", c.has_checksum, c.size), c.planned) << c.name;
    }
}

// Where the disk holds something other than a folder at a folder's name, the folder is
// numbered and every file in it follows; files beside it keep their place.
TEST(FolderPlan, AFileOnDiskWhereAFolderGoesNumbersTheFolder) {
    struct Case {
        const char* name;
        std::function<void(const std::filesystem::path&)> prepare;
        std::vector<Step> steps;
    };
    // The path is captured by value, as the returned function outlives the parameter.
    const auto file_at = [](std::string path) {
        return [path](const std::filesystem::path& root) {
            // Makes the folders above the file first, so that "Day 1/cam.A" can be written into an
            // empty root. For "clip" the parent is the root itself.
            std::filesystem::create_directories((root / path).parent_path());
            testkit::write_file(root / path, "already here");
        };
    };
    // A choice made for a folder holds for later paths: "clip/b.mov" follows "clip/a.mov" into
    // "clip (2)" rather than getting a number of its own. In "the numbered name taken too", the
    // disk holds the plain name and 2, the first step plans a file at 3, and so the folder goes to
    // 4. A folder is numbered before its extension like a file, "cam (2).A".
    const std::vector<Case> cases = {
        {"a file",
         file_at("clip"),
         {{"clip/a.mov", "clip (2)/a.mov"},
          {"clip/b.mov", "clip (2)/b.mov"},
          {"clip/Inner/c.mov", "clip (2)/Inner/c.mov"},
          {"clip.mov", "clip.mov"}}},
        {"deeper, and named like a file",
         file_at("Day 1/cam.A"),
         {{"Day 1/cam.A/a.mov", "Day 1/cam (2).A/a.mov"}, {"Day 1/x.mov", "Day 1/x.mov"}}},
        {"the numbered name taken too",
         [](const auto& root) {
             testkit::write_file(root / "clip", "");
             testkit::write_file(root / "clip (2)", "");
         },
         {{"clip (3)", "clip (3)"}, {"clip/a.mov", "clip (4)/a.mov"}}},
        {"a numbered folder already there is joined",
         [](const auto& root) {
             testkit::write_file(root / "clip", "");
             std::filesystem::create_directories(root / "clip (2)");
             testkit::write_file(root / "clip (2)" / "a.mov", "1");
         },
         {{"clip/a.mov", "clip (2)/a (2).mov"}}},
        {"a symbolic link",
         [](const auto& root) {
             std::filesystem::create_directories(root / "elsewhere");
             std::filesystem::create_directory_symlink(root / "elsewhere", root / "clip");
         },
         {{"clip/a.mov", "clip (2)/a.mov"}}},
        {"a real folder is used",
         [](const auto& root) { std::filesystem::create_directories(root / "clip"); },
         {{"clip/a.mov", "clip/a.mov"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const TempDir dir;
        c.prepare(dir.path());
        auto plan = FolderPlan::for_download(dir.path());
        for (const auto& step : c.steps)
            EXPECT_EQ(plan_text(plan, step.path), step.planned) << step.path;
    }
}

// Both "a.mov" and "b.mov" exist with one byte, but in different folders. "Day 1/b.mov" stays as
// it is, because the "b.mov" in the root is no obstacle there. For "ascmhl" the look-up must use
// the numbered folder, where nothing lies yet.
TEST(FolderPlan, LooksInsideTheRightFolder) {
    const TempDir dir;
    std::filesystem::create_directories(dir.path() / "Day 1");
    testkit::write_file(dir.path() / "Day 1" / "a.mov", "1");
    testkit::write_file(dir.path() / "b.mov", "1");
    auto plan = FolderPlan::for_download(dir.path());
    EXPECT_EQ(plan_text(plan, "Day 1/a.mov"), "Day 1/a (2).mov");
    EXPECT_EQ(plan_text(plan, "Day 1/b.mov"), "Day 1/b.mov");
    EXPECT_EQ(plan_text(plan, "ascmhl/b.mov"), "ascmhl (2)/b.mov");
}

// Many files of one long name: every planned partial file can be created.
TEST(FolderPlan, LongNamesNumberedHighStillHaveRoomForTheirPartialFile) {
    std::string wide;
    for (int i = 0; i < 120; ++i)
        wide += "\u00E9";  // two bytes each
    // That is 240 + 5 + 4 = 249 bytes, above max_name_bytes, so the name is already cut before it
    // is numbered.
    const std::string name = wide + std::string(5, 'x') + ".mov";
    const TempDir dir;
    auto plan = FolderPlan::for_download(dir.path());
    std::string last;
    // A name of 240 bytes with " (99)" and the ten bytes of the partial suffix makes exactly 255.
    // From " (100)" on it would be 256, so the rounds have to go past 100 to reach the numbers for
    // which the stem must shrink.
    for (int i = 0; i < 120; ++i)
        last = plan_text(plan, name);
    EXPECT_NE(last.find(" (120).mov"), std::string::npos);
    // The stem consists of two-byte characters, so a cut by bytes alone could leave half of one.
    EXPECT_TRUE(unicode::is_utf8(last));
    const auto partial = dir.path() / (last + std::string(paths::partial_suffix));
    // Creating the file lets the file system itself judge the length. O_EXCL makes the call fail
    // if the name is already there.
    const int fd = ::open(partial.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    EXPECT_GE(fd, 0) << "name of " << partial.filename().native().size() << " bytes";
    if (fd >= 0) ::close(fd);
}

}  // namespace
}  // namespace tundro
