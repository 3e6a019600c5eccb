/*
 * Checks the name and path rules of paths.h, from cleaning one name up to creating folders. Tables
 * of input and expected output pin down safe_file_name, js_trim, safe_relative_path and the
 * numbering functions, which work on text alone. safe_join is tested on its own and on the output
 * of safe_relative_path, the order in which a path from the service passes through them.
 * create_dirs_inside runs against real folders, files and symbolic links in a TempDir. The length
 * tests also create files, so that the limits are measured against the file system.
 */
#include "engine/paths/paths.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "engine/text/unicode_text.h"
#include "testkit/scratch.h"

namespace tundro::paths {
namespace {

using testkit::TempDir;
using Segments = std::vector<std::string>;

// A plain pair of input and output, used for cleaning names and again for numbering them.
struct NameCase {
    std::string name;
    std::string expected;
};

TEST(SafeFileName, CleansNamesFromTheService) {
    // The order of the steps shows in the results: forbidden characters become "_", then white
    // space goes from both ends and full stops from the end, then an empty rest takes the
    // fallback, and last a device name gets its "_". "  .hidden . " loses the space, full stop and
    // space at its end but keeps the full stop in front. Device names are recognised by the part
    // before the first full stop, whatever the case, and com and lpt need one digit from 1 to 9.
    const NameCase cases[] = {
        {"a/b", "a_b"},
        {"a:b?.txt", "a_b_.txt"},
        {"\tclip.mov", "_clip.mov"},  // the tab is replaced before trimming
        {"\u00A0clip.mov", "clip.mov"},
        {"clip.mov  .", "clip.mov"},
        {"...", "file"},
        {"", "file"},
        {"CON", "_CON"},
        {"con.txt", "_con.txt"},
        {"Lpt9.log", "_Lpt9.log"},
        {"aUx", "_aUx"},
        {"nul.a.b", "_nul.a.b"},
        {"com10", "com10"},
        {"com0", "com0"},
        {"lpt", "lpt"},
        {"nul-device", "nul-device"},
        {"console", "console"},
        {"con.a\u2028b", "con.a\u2028b"},  // a rest with a line terminator is no device name
        {"e\u0301", "\u00E9"},
        {"\uFF21", "\uFF21"},  // no compatibility folding
        {"a\"*<>|\\b", "a______b"},
        {std::string("a\0b", 3), "a_b"},
        {"\x7F\x1F", "__"},
        {"\u0085x\u0085", "\u0085x\u0085"},  // C1 controls stay, and U+0085 is not trimmed
        {"..env", "..env"},                  // leading full stops stay
        {"  .hidden . ", ".hidden"},
        {"\u3000\uFEFFname\u2029", "name"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(safe_file_name(c.name, "file"), c.expected) << c.name;
    }
}

// An empty fallback gives an empty result, so a caller that passes one must be ready for a name
// without characters.
TEST(SafeFileName, FallbackIsTakenUnchangedOrEmpty) {
    EXPECT_EQ(safe_file_name(" . ", ""), "");
    EXPECT_EQ(safe_file_name("", "Review link"), "Review link");
    // The fallback skips cleaning but is still a name: a device name gets its "_".
    EXPECT_EQ(safe_file_name("", "con"), "_con");
}

TEST(SafeFileName, NeverHoldsASeparator) {
    // Separators are replaced, not used to split: "../.." becomes ".._.." and then loses its last
    // full stops, which leaves ".._". The result is one component that can't mean a parent folder.
    for (const std::string name : {"/", "a/b/c", "../..", "\\\\server\\share", "/etc/passwd"}) {
        const std::string safe = safe_file_name(name, "file");
        EXPECT_EQ(safe.find('/'), std::string::npos) << name;
        EXPECT_EQ(safe.find('\\'), std::string::npos) << name;
        EXPECT_NE(safe, "..") << name;
    }
}

TEST(SafeFileName, CutsLongNamesOnCharacterBoundaries) {
    // 300 bytes in all. The extension takes 4 of the 240 allowed, which leaves 236 for the stem.
    const std::string ascii300 = std::string(296, 'a') + ".mp4";
    EXPECT_EQ(safe_file_name(ascii300, "file"), std::string(236, 'a') + ".mp4");

    // The part after the full stop is too long to be kept as an extension, so the name is cut as a
    // whole and the result is 240 times "b".
    const std::string long_extension = std::string(279, 'b') + "." + std::string(20, 'x');
    EXPECT_EQ(safe_file_name(long_extension, "file"), long_extension.substr(0, 240));

    // The limit itself is allowed: 240 bytes pass unchanged and the 241st is dropped.
    const std::string exact(240, 'c');
    EXPECT_EQ(safe_file_name(exact, "file"), exact);
    EXPECT_EQ(safe_file_name(exact + "d", "file"), exact);

    std::string wide;
    for (int i = 0; i < 100; ++i)
        wide += "\u65E5";  // three bytes each
    const std::string cut = safe_file_name(wide + ".mp4", "file");
    // 236 bytes are left for the stem, but 78 characters of three bytes fill 234 and a 79th would
    // need 237. The result is 234 + 4 = 238 bytes, since a character is never split to fill the
    // rest.
    EXPECT_EQ(cut.size(), 238u);
    EXPECT_EQ(cut, wide.substr(0, 234) + ".mp4");
    EXPECT_TRUE(unicode::is_utf8(cut));

    // A full stop in first place starts no extension, so there is no stem to shorten and the first
    // 240 bytes are kept.
    const std::string dot_first = "." + std::string(300, 'e');
    EXPECT_EQ(safe_file_name(dot_first, "file"), dot_first.substr(0, 240));

    // The extension limit counts UTF-16 units: an emoji counts two.
    std::string seven = ".";
    for (int i = 0; i < 7; ++i)
        seven += "\U0001F600";
    // Seven emoji are 14 UTF-16 units after the full stop and are still kept as an extension; the
    // eighth makes 16, which is too long, and the name is cut to 240 times "f".
    const std::string eight = seven + "\U0001F600";
    EXPECT_TRUE(safe_file_name(std::string(300, 'f') + seven, "file").ends_with(seven));
    const std::string no_ext = safe_file_name(std::string(300, 'f') + eight, "file");
    EXPECT_EQ(no_ext, std::string(240, 'f'));

    // Nothing is trimmed after the cut.
    const std::string spaced = std::string(235, 'g') + "    " + std::string(10, 'h');
    EXPECT_EQ(safe_file_name(spaced, "file"), spaced.substr(0, 240));
}

TEST(JsTrim, TrimsExactlyTheEcmaScriptSet) {
    // U+2000 and U+200A are the two ends of a range of spaces. U+0085 below is white space to
    // Unicode but not to ECMAScript, so a general Unicode trim would fail here.
    const std::string trimmed[] = {"\t",     "\n",     "\v",     "\f",     "\r",     " ",
                                   "\u00A0", "\u1680", "\u2000", "\u200A", "\u2028", "\u2029",
                                   "\u202F", "\u205F", "\u3000", "\uFEFF"};
    for (const auto& space : trimmed)
        EXPECT_EQ(js_trim(space + "x" + space), "x") << space;
    for (const std::string kept : {"\u0085", "\u180E", "\u200B"}) {
        EXPECT_EQ(js_trim(kept + "x" + kept), kept + "x" + kept) << kept;
    }
    // A named string, because the view points into its bytes and a temporary would be gone by the
    // next line.
    const std::string text = "  view  ";
    const std::string_view view = js_trim(text);
    EXPECT_EQ(view.data(), text.data() + 2);  // a view, not a copy
}

struct PathCase {
    std::string path;
    std::optional<Segments> expected;  // nullopt: UnsafePath
};

TEST(SafeRelativePath, SplitsCleansAndRefuses) {
    // Both kinds of slash split the path, and empty and "." segments are dropped. The ".." check
    // has to see each segment before cleaning, which would turn " .. " into a harmless name and
    // hide it. "..." is no parent folder but cleans to nothing, so it takes the fallback "_". In "
    // ./ . /." each segment trims to ".", nothing is left, and the path is refused.
    const PathCase cases[] = {
        {"a//b/./c", Segments{"a", "b", "c"}},
        {"a\\b", Segments{"a", "b"}},
        {"a/../b", std::nullopt},
        {"/", std::nullopt},
        {"", std::nullopt},
        {"a/...", Segments{"a", "_"}},
        {"a./b", Segments{"a", "b"}},
        // ".." in disguise: white space around it, backslashes, at either end.
        {" .. /x", std::nullopt},
        {"x/\t..\u3000", std::nullopt},
        {"x\\..\\y", std::nullopt},
        {"..", std::nullopt},
        {"x/..", std::nullopt},
        {"\u00A0..\uFEFF", std::nullopt},
        {". ./x", Segments{"_", "x"}},
        // Look-alike dots are ordinary characters, not parent folders.
        {"\uFF0E\uFF0E/x", Segments{"\uFF0E\uFF0E", "x"}},
        {"\u2025/x", Segments{"\u2025", "x"}},
        {"\u2024\u2024/x", Segments{"\u2024\u2024", "x"}},
        // Absolute paths and drive letters become relative.
        {"/etc/passwd", Segments{"etc", "passwd"}},
        {"C:\\Windows\\win.ini", Segments{"C_", "Windows", "win.ini"}},
        {"\\\\server\\share", Segments{"server", "share"}},
        {std::string("a\0/b", 4), Segments{"a_", "b"}},
        {"dir\x01/con", Segments{"dir_", "_con"}},
        {" ./ . /.", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto result = safe_relative_path(c.path);
        if (c.expected) {
            // Stops here on a refusal, since the next line reads the value.
            ASSERT_TRUE(result.has_value()) << c.path;
            EXPECT_EQ(*result, *c.expected) << c.path;
        } else {
            EXPECT_FALSE(result.has_value()) << c.path;
        }
    }
}

TEST(UnsafePathError, ReadsAsOneSentence) {
    EXPECT_EQ(UnsafePath{}.message(), "This file's path in the link is not safe to save.");
    EXPECT_EQ(UnsafePath::debug(), "UnsafePath");
    // The unsafe path shares invalid_argument with ordinary errors, so callers tell it apart by
    // is_unsafe_path and not by the code. Its message is the same as that of UnsafePath.
    const IoError error = IoError::unsafe_path();
    EXPECT_TRUE(error.is_unsafe_path());
    EXPECT_EQ(error.code(), std::errc::invalid_argument);
    EXPECT_EQ(error.message(), UnsafePath{}.message());
}

TEST(SafeJoin, JoinsOnlyOrdinaryNames) {
    const std::filesystem::path root = "/data/downloads";
    const auto joined = safe_join(root, Segments{"a", "b.mov"});
    ASSERT_TRUE(joined.has_value());
    EXPECT_EQ(*joined, "/data/downloads/a/b.mov");

    // "/abs" matters because the path operator "/" drops the left side when the right side is
    // absolute, so the root would be lost. A backslash is refused although Linux allows it in
    // names. The NUL needs its length given, since the literal would otherwise end at "a", and a
    // system call would stop there too.
    const Segments refused[] = {
        {}, {""}, {"."}, {".."}, {"a", ".."}, {"a/b"}, {"a\\b"}, {"/abs"}, {std::string("a\0b", 3)},
    };
    // The failure text checks for an empty list first, as front() of an empty vector is undefined.
    for (const auto& segments : refused) {
        EXPECT_FALSE(safe_join(root, segments).has_value())
            << (segments.empty() ? "(none)" : segments.front());
    }

    // Names that only look like dots are ordinary and stay inside the root.
    const auto lookalike = safe_join(root, Segments{"\uFF0E\uFF0E", "x"});
    ASSERT_TRUE(lookalike.has_value());
    EXPECT_EQ(*lookalike, root / "\uFF0E\uFF0E" / "x");

    // A root given with a trailing separator or relative still joins.
    EXPECT_EQ(safe_join("/data/", Segments{"x"}).value(), "/data/x");
    EXPECT_EQ(safe_join("rel", Segments{"x", "y"}).value(), "rel/x/y");
}

TEST(SafeJoin, EveryCleanedPathStaysInsideTheRoot) {
    const std::filesystem::path root = "/data/dl";
    for (const std::string path : {"a/b/c", "..a/b..", "...", "a/.../b", " . /x", "\u2025/.x."}) {
        const auto segments = safe_relative_path(path);
        ASSERT_TRUE(segments.has_value()) << path;
        const auto joined = safe_join(root, *segments);
        ASSERT_TRUE(joined.has_value()) << path;
        // Compares by text alone, without the disk. A path outside the root would start with "..",
        // as "/data/x" seen from "/data/dl" is "../x".
        const auto relative = joined->lexically_normal().lexically_relative(root);
        EXPECT_FALSE(relative.empty()) << path;
        EXPECT_NE(relative.begin()->native(), "..") << path;
    }
}

// GoogleTest builds a new fixture for each test, so each starts with a folder of its own and may
// leave files in it.
class CreateDirsInside : public ::testing::Test {
  protected:
    TempDir dir;
    const std::filesystem::path& root() const { return dir.path(); }
};

TEST_F(CreateDirsInside, CreatesTheFoldersOfAllButTheLastSegment) {
    const auto target = create_dirs_inside(root(), Segments{"a", "b", "clip.mov"});
    ASSERT_TRUE(target.has_value()) << target.error().message();
    EXPECT_EQ(*target, root() / "a" / "b" / "clip.mov");
    EXPECT_TRUE(std::filesystem::is_directory(root() / "a" / "b"));
    // The target is returned but not created; making the file is left to the caller.
    EXPECT_FALSE(std::filesystem::exists(*target));

    // Again over folders that exist, and with an existing target file.
    testkit::write_file(*target, "x");
    EXPECT_EQ(create_dirs_inside(root(), Segments{"a", "b", "clip.mov"}).value(), *target);
}

// The only segment is the target itself, so there is no folder to make and the root stays empty.
TEST_F(CreateDirsInside, OneSegmentCreatesNothing) {
    const auto target = create_dirs_inside(root(), Segments{"only.mov"});
    ASSERT_TRUE(target.has_value());
    EXPECT_EQ(*target, root() / "only.mov");
    EXPECT_TRUE(std::filesystem::is_empty(root()));
}

TEST_F(CreateDirsInside, RefusesFilesAndSymbolicLinksOnTheWay) {
    const TempDir outside;
    std::filesystem::create_directories(root() / "a" / "b");
    std::filesystem::create_directory_symlink(outside.path(), root() / "a" / "b" / "link");
    // The link dangles, as "victim" is never created. A check that follows links would report that
    // nothing is there and let the target through.
    std::filesystem::create_symlink(outside.path() / "victim", root() / "target.mov");
    testkit::write_file(root() / "file", "x");

    struct Case {
        Segments segments;
        std::errc kind;
        bool unsafe;
        std::string text;
    };
    const std::string unsafe_text = UnsafePath{}.message();
    // In the first case the link comes after two real folders, so each level must be examined, and
    // "c" must not be made behind it. A plain file in the way is an ordinary error with its own
    // text, not an unsafe path.
    const Case cases[] = {
        {{"a", "b", "link", "c", "x.mov"}, std::errc::invalid_argument, true, unsafe_text},
        {{"target.mov"}, std::errc::invalid_argument, true, unsafe_text},
        {{"file", "x.mov"}, std::errc::file_exists, false, "a file is where a folder should be"},
        {{"a", "..", "x.mov"}, std::errc::invalid_argument, true, unsafe_text},
        {{}, std::errc::invalid_argument, true, unsafe_text},
    };
    for (const auto& c : cases) {
        const auto result = create_dirs_inside(root(), c.segments);
        ASSERT_FALSE(result.has_value()) << c.text;
        EXPECT_EQ(result.error().code(), c.kind);
        EXPECT_EQ(result.error().is_unsafe_path(), c.unsafe);
        EXPECT_EQ(result.error().message(), c.text);
    }
    // Nothing was created through the link.
    EXPECT_TRUE(std::filesystem::is_empty(outside.path()));
}

TEST(Numbered, PlacesTheNumberBeforeTheExtension) {
    // Only the last full stop counts, so "a.tar.gz" is numbered before ".gz". In ".env" it stands
    // first and starts no extension, and in "trailing." the extension is the full stop alone.
    const NameCase cases[] = {
        {"clip.mov", "clip (2).mov"}, {"a.tar.gz", "a.tar (2).gz"},   {".env", ".env (2)"},
        {"README", "README (2)"},     {"trailing.", "trailing (2)."},
    };
    for (const auto& c : cases)
        EXPECT_EQ(numbered(c.name, 2), c.expected) << c.name;
    EXPECT_EQ(numbered("x.mov", 4294967295u), "x (4294967295).mov");
    EXPECT_EQ(numbered_plain("x.mov.orvelpart", 3), "x.mov.orvelpart (3)");
}

// A name of the longest safe length, numbered high, must still leave room for the partial
// suffix in the 255 bytes a Linux file name may have.
TEST(Numbered, LeavesRoomForThePartialSuffix) {
    std::string wide;
    for (int i = 0; i < 80; ++i)
        wide += "\u65E5";
    // The names come to 240, 238, 240 and 240 bytes. The last has a stem of one byte and a long
    // rest after the full stop, so shortening the stem alone can't make enough room there.
    const std::string names[] = {
        safe_file_name(std::string(300, 'a') + ".mp4", "file"),
        safe_file_name(wide + ".mov", "file"),
        safe_file_name(wide + "\u65E5", "file"),
        safe_file_name("a." + std::string(300, 'z'), "file"),
    };
    const TempDir dir;
    for (const auto& name : names) {
        ASSERT_LE(name.size(), max_name_bytes);
        // 99 and 100 lie on either side of the limit: 240 + 5 + 10 = 255 bytes fit, 240 + 6 + 10 =
        // 256 don't. The largest number needs 13 bytes, so 8 have to go.
        for (const std::uint32_t n : {2u, 99u, 100u, 12345u, 4294967295u}) {
            for (const std::string& numbered_name : {numbered(name, n), numbered_plain(name, n)}) {
                const std::string partial = numbered_name + std::string(partial_suffix);
                EXPECT_LE(partial.size(), 255u) << n;
                EXPECT_TRUE(unicode::is_utf8(numbered_name)) << n;
                // The cut must come out of the name and not out of the number, or two numbers
                // could give the same name.
                EXPECT_NE(numbered_name.find(" (" + std::to_string(n) + ")"), std::string::npos);
                const auto path = dir.path() / partial;
                const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
                EXPECT_GE(fd, 0) << "cannot create " << partial.size() << " bytes: " << n;
                if (fd >= 0) ::close(fd);
                // Removed at once, since for a name without an extension both functions give the
                // same result and O_EXCL would refuse the second.
                std::filesystem::remove(path);
            }
        }
    }
    // Short names are not touched.
    EXPECT_EQ(numbered(std::string(240, 'a'), 10), std::string(240, 'a') + " (10)");
    // One byte over the limit costs one byte of the stem: 236 + 4 + 6 + 10 = 256. The line before
    // ends at exactly 255 and is left whole.
    EXPECT_EQ(numbered(std::string(236, 'a') + ".mp4", 100), std::string(235, 'a') + " (100).mp4");
}

}  // namespace
}  // namespace tundro::paths
