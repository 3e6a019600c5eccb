/*
 * Checks the skip rule with tables of names and relative paths, each paired with the expected
 * answer. Near misses stand beside the matches, so a rule that grows too wide fails as well as one
 * that is too narrow.
 */
#include "common/watch/skip.h"

#include <gtest/gtest.h>

#include <string>

namespace tundro::watch {
namespace {

// Names must match whole: "Media Cache Folder" and "Peak Files 2" only begin like listed ones. "~"
// needs its "$" to count as a prefix, and "tmp" without a dot is a plain name.
TEST(Skipped, Names) {
    const struct {
        // The bytes 0xff 0xfe are not UTF-8, yet the ".tmp" after them must still be found, while
        // ".mov" after them must not be skipped.
        std::string name;
        bool skipped;
    } cases[] = {
        {"", true},
        {".DS_Store", true},
        {"._clip.mov", true},
        {".git", true},
        {"~$script.docx", true},
        {"~", false},
        {"~x", false},
        {"Icon\r", true},
        {"Icon", false},
        {"Thumbs.db", true},
        {"DESKTOP.INI", true},
        {"CacheClip", true},
        {"Peak Files", true},
        {"Media Cache", true},
        {"Media Cache Files", true},
        {"Adobe Premiere Pro Auto-Save", true},
        {"ADOBE AFTER EFFECTS AUTO-SAVE", true},
        {"Adobe Premiere Pro Video Previews", true},
        {"Adobe Premiere Pro Audio Previews", true},
        {"clip.MOV.tmp", true},
        {"render.TEMP", true},
        {"a.part", true},
        {"b.partial", true},
        {"c.crdownload", true},
        {"d.download", true},
        {"e.orvelpart", true},
        {"audio.cfa", true},
        {"audio.pek", true},
        {"index.ims", true},
        {"tmp", false},
        {"file.tmp2", false},
        {"file.", false},
        {"final.mov", false},
        {"Media Cache Folder", false},
        {"Peak Files 2", false},
        // Lower-casing follows Unicode, not only ASCII: KELVIN SIGN lower-cases to "k".
        {"Pea\u212A Files", true},
        {"CLIP.\u212A", false},
        {"Clip.T\u00C9MP", false},
        {"\xff\xfe.tmp", true},
        {"\xff\xfe.mov", false},
    };
    for (const auto& c : cases) {
        // The name is quoted in the message so that an empty one or one ending in "\r" can be told
        // apart.
        EXPECT_EQ(skipped(c.name), c.skipped) << "\"" << c.name << "\"";
    }
}

// One excluded segment anywhere is enough, be it a folder in the middle or the file at the end.
// "/a/b.mov", "a/b.mov/" and "a//b.mov" each hold an empty segment, and the empty path is one
// empty segment.
TEST(Skipped, RelativePaths) {
    const struct {
        std::string path;
        bool skipped;
    } cases[] = {
        {"Project/Adobe Premiere Pro Auto-Save/x.prproj", true},
        {"a/.hidden/b.mov", true},
        {"a/b/c.mov", false},
        {"c.mov", false},
        {"/a/b.mov", true},
        {"a/b.mov/", true},
        {"a//b.mov", true},
        {"", true},
        {"a/b/clip.crdownload", true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(skipped_path(c.path), c.skipped) << c.path;
    }
}

}  // namespace
}  // namespace tundro::watch
