/*
 * Checks the helpers that describe what is being sent: content types picked from a file name, the
 * UUID shape test, new ids, the clock in seconds, and the zone name read from a symlink. The name,
 * UUID and zone checks walk tables of inputs with the expected answer beside them, and a refused
 * input comes back as an empty optional or false. The zone checks need real links on disk, so they
 * share a fixture that makes a folder per test and removes it afterwards.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "engine/send/content.h"

namespace tundro::send {
namespace {

// One name with the answers of both lookups, which are independent: a video name still gets the
// generic type from file_type.
struct TypeCase {
    const char* name;
    const char* video;  // nullptr: not a video
    const char* file;
};

TEST(ContentTypes, ExtensionTable) {
    // The text after the last dot decides, in either letter case, and only within the last path
    // component: "dir.pdf/readme" has no extension, while ".mkv" counts as one. The match is
    // exact, so the trailing space in "clip.mp4 " and the doubled "jpegjpeg" both miss. file_type
    // falls back to application/octet-stream where video_type gives nothing.
    const TypeCase cases[] = {
        {"clip.MOV", "video/quicktime", "application/octet-stream"},
        {"a.b.mov", "video/quicktime", "application/octet-stream"},
        {"mov", nullptr, "application/octet-stream"},
        {"clip.", nullptr, "application/octet-stream"},
        {"clip.mp4 ", nullptr, "application/octet-stream"},
        {"clip.m2ts", nullptr, "application/octet-stream"},
        {"clip.MxF", "application/mxf", "application/octet-stream"},
        {"movie.mp4", "video/mp4", "application/octet-stream"},
        {"dir.v2/clip.3G2", "video/3gpp2", "application/octet-stream"},
        {".mkv", "video/x-matroska", "application/octet-stream"},
        {"IMG.JPEG", nullptr, "image/jpeg"},
        {"report", nullptr, "application/octet-stream"},
        {"notes.", nullptr, "application/octet-stream"},
        {"song.AIF", nullptr, "audio/aiff"},
        {"sheet.xlsx", nullptr,
         "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
        {"dir.pdf/readme", nullptr, "application/octet-stream"},
        {"archive.tar.zip", nullptr, "application/zip"},
        {"long.jpegjpeg", nullptr, "application/octet-stream"},
        {"caf\xC3\xA9.P\xC3\x8E", nullptr, "application/octet-stream"},
        {"", nullptr, "application/octet-stream"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto video = video_type(c.name);
        if (c.video) {
            // ASSERT rather than EXPECT, because the next line dereferences the optional.
            ASSERT_TRUE(video.has_value());
            EXPECT_EQ(*video, c.video);
        } else {
            EXPECT_FALSE(video.has_value());
        }
        EXPECT_EQ(file_type(c.name), c.file);
    }
}

// Hex digits may be upper, lower or mixed case, but the four hyphens must stand in their places
// and the length must be exactly 36. The near misses are one digit too many, one too few, a "g", a
// "+" for a hyphen, braces, and text trailing a valid id.
TEST(Uuid, Shape) {
    const struct {
        const char* text;
        bool ok;
    } cases[] = {
        {"123e4567-e89b-12d3-a456-426614174000", true},
        {"123E4567-E89B-12D3-A456-426614174ABC", true},
        {"123e4567-E89b-12d3-a456-426614174aBc", true},
        {"{123e4567-e89b-12d3-a456-426614174000}", false},
        {"123e4567e89b12d3a456426614174000", false},
        {"123e4567-e89b-12d3-a456-42661417400g", false},
        {"123e4567-e89b-12d3-a456-4266141740000", false},
        {"123e4567-e89b-12d3-a456-42661417400", false},
        {"123e4567+e89b-12d3-a456-426614174000", false},
        {"123e4567-e89b-12d3-a456-426614174000&x", false},
        {"", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(is_uuid(c.text), c.ok) << c.text;
}

TEST(NewId, ShapeAndUniqueness) {
    // The set folds repeats together, so a final size under 1000 means an id came up twice.
    std::set<std::string> seen;
    for (int i = 0; i < 1000; ++i) {
        const auto id = new_id();
        ASSERT_EQ(id.size(), 16u);
        EXPECT_TRUE(std::ranges::all_of(id, [](char c) {
            return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
        })) << id;
        seen.insert(id);
    }
    EXPECT_EQ(seen.size(), 1000u);
}

TEST(NewId, DistinctAcrossThreads) {
    constexpr int kThreads = 4, kEach = 200;
    // Sized before the threads start, so the outer vector never reallocates and each thread
    // appends to its own inner vector without a lock.
    std::vector<std::vector<std::string>> made(kThreads);
    {
        // The jthreads join when this block ends, so the ids are read below only after the writing
        // is over.
        std::vector<std::jthread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&made, t] {
                for (int i = 0; i < kEach; ++i)
                    made[t].push_back(new_id());
            });
        }
    }
    std::set<std::string> all;
    for (const auto& ids : made)
        all.insert(ids.begin(), ids.end());
    EXPECT_EQ(all.size(), static_cast<std::size_t>(kThreads * kEach));
}

// Reading the clock on both sides of the call lets a second tick over mid-test without failing it.
TEST(NowUnix, MatchesSystemClock) {
    const auto before = std::chrono::duration_cast<std::chrono::seconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    const auto now = now_unix();
    const auto after = std::chrono::duration_cast<std::chrono::seconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
    EXPECT_LE(before, now);
    EXPECT_LE(now, after);
}

class ZoneLink : public ::testing::Test {
  protected:
    void SetUp() override {
        // The process id and test name keep tests running at the same time out of each other's
        // folder; SetUp still clears it first in case an earlier run left one behind.
        dir_ = std::filesystem::temp_directory_path() /
               ("tundro-zone-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directories(dir_);
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    // The target need not exist, so these links may dangle and zone_of_link has to work from the
    // link's text. The counter gives each link a new name, as creating a symlink over an existing
    // one fails.
    std::filesystem::path link_to(const std::string& target) {
        const auto link = dir_ / ("l" + std::to_string(count_++));
        std::filesystem::create_symlink(target, link);
        return link;
    }

    std::filesystem::path dir_;
    int count_ = 0;
};

// The zone is what follows "zoneinfo/": one to three pieces pass, a fourth is refused, and a piece
// may have 64 characters but not 65. An empty piece, a leading digit or a trailing newline also
// gives none.
TEST_F(ZoneLink, Targets) {
    const std::string piece65(65, 'a');
    const std::string piece64(64, 'a');
    const struct {
        std::string target;
        std::optional<std::string> zone;
    } cases[] = {
        {"/usr/share/zoneinfo/Europe/Berlin", "Europe/Berlin"},
        {"../usr/share/zoneinfo/America/Argentina/Buenos_Aires", "America/Argentina/Buenos_Aires"},
        {"/usr/share/zoneinfo/Etc/GMT+5", "Etc/GMT+5"},
        {"/usr/share/zoneinfo/UTC", "UTC"},
        {"/usr/share/zoneinfo/a/b/c/d", std::nullopt},
        {"/usr/share/zoneinfo/", std::nullopt},
        {"/usr/share/zoneinfo/" + piece65, std::nullopt},
        {"/usr/share/zoneinfo/" + piece64, piece64},
        // The piece runs up to the next marker, keeping a trailing "/" the pattern refuses.
        {"/x/zoneinfo/Europe/Paris/zoneinfo/Asia/Tokyo", std::nullopt},
        {"/x/zoneinfo/Europe/Berlin\n", std::nullopt},
        {"/x/zoneinfo/1Europe", std::nullopt},
        {"/x/zoneinfo/Europe//Berlin", std::nullopt},
        {"/etc/Europe/Berlin", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        EXPECT_EQ(zone_of_link(link_to(c.target)), c.zone);
    }
}

// A path that is not a link, or is not there, gives none instead of throwing.
TEST_F(ZoneLink, PlainFileOrMissingIsNone) {
    const auto file = dir_ / "localtime";
    std::ofstream(file) << "TZif";
    EXPECT_FALSE(zone_of_link(file).has_value());
    EXPECT_FALSE(zone_of_link(dir_ / "absent").has_value());
}

}  // namespace
}  // namespace tundro::send
