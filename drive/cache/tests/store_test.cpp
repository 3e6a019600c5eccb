// The cache store on a real temporary folder: the cap and eviction target, kept projects,
// byte accounting across opens and closes, eviction and clearing.
#include "drive/cache/store.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "drive/cache/config.h"
#include "drive/helper/listing.h"
#include "testkit/scratch.h"
#include "testkit/support.h"

namespace tundro::cache {
namespace {

constexpr std::uint64_t GiB = 1ULL << 30;
constexpr std::uint64_t MiB = 1ULL << 20;

TEST(StoreRules, CapAndTarget) {
    struct Case {
        std::optional<std::uint64_t> limit;
        std::optional<std::uint64_t> free;
        std::uint64_t used;
        std::uint64_t cap;
        std::optional<std::uint64_t> target;
    };
    const Case cases[] = {
        {std::nullopt, 40 * GiB, 0, 20 * GiB, std::nullopt},
        {std::nullopt, 1 * GiB, 0, 2 * GiB, 0},  // the floor; 4 GiB short of the reserve
        {std::nullopt, std::nullopt, 10 * GiB, 5 * GiB, 4'831'838'208},  // free unknown
        {500 * MiB, 100 * GiB, 0, 500 * MiB, std::nullopt},
        {10 * GiB, 100 * GiB, 12 * GiB, 10 * GiB, 9 * GiB},
        {100 * GiB, 3 * GiB, 10 * GiB, 100 * GiB, 8 * GiB},     // 2 GiB short of the reserve
        {10 * GiB, 5 * GiB, 10 * GiB, 10 * GiB, std::nullopt},  // at the cap: idle
        {0, 100 * GiB, 3 * MiB, 0, 0},                          // clearing
        {10 * GiB, 1 * GiB, 2 * GiB, 10 * GiB, 0},  // the whole cache is less than the need
    };
    for (const auto& c : cases) {
        const auto cap = derive_cap(c.limit, c.free, c.used, 0.5, 2 * GiB);
        EXPECT_EQ(cap, c.cap) << c.used;
        EXPECT_EQ(eviction_target(c.used, cap, c.free, 5 * GiB), c.target) << c.used;
    }
}

class StoreTest : public ::testing::Test {
  protected:
    std::shared_ptr<Store> open(std::optional<std::uint64_t> limit = std::nullopt,
                                bool background = true) {
        StoreOptions o;
        o.limit = limit;
        o.evict_in_background = background;
        o.free = [](const std::filesystem::path&) {
            return std::optional<std::uint64_t>(100 * GiB);
        };
        auto s = Store::open(dir_.path() / "chunks", o);
        EXPECT_TRUE(s) << (s ? "" : s.error().message());
        return s ? *s : nullptr;
    }
    static void fill(FileCache& c, std::initializer_list<std::uint64_t> blocks) {
        for (const auto b : blocks) {
            ASSERT_TRUE(c.put(b, std::string(block_length(c.size(), b), 'x')));
        }
    }
    // What the cache files hold, by their bitmaps and the real block lengths.
    std::uint64_t bytes_on_disk(const Store& s) {
        std::uint64_t n = 0;
        for (const auto& e : std::filesystem::recursive_directory_iterator(s.root())) {
            if (e.path().extension() != ".data") continue;
            const auto size = std::filesystem::file_size(e.path());
            auto bits = e.path();
            bits.replace_extension(".bits");
            std::ifstream in(bits, std::ios::binary);
            const std::string raw{std::istreambuf_iterator<char>(in), {}};
            for (std::uint64_t b = 0; b < raw.size() * 8; ++b) {
                if ((static_cast<unsigned char>(raw[b / 8]) >> (b % 8)) & 1U)
                    n += block_length(size, b);
            }
        }
        return n;
    }
    testkit::TempDir dir_;
};

TEST_F(StoreTest, KeepListIsSortedCompactJson) {
    auto s = open();
    ASSERT_TRUE(s->set_kept("b", true));
    ASSERT_TRUE(s->set_kept("a", true));
    std::ifstream in(s->root() / "keep.json");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}),
              fmt::format(R"(["{}","{}"])", helper::safe_project("a"), helper::safe_project("b")));
    EXPECT_TRUE(s->is_kept("a"));
    ASSERT_TRUE(s->set_kept("a", false));
    s.reset();
    s = open();
    EXPECT_FALSE(s->is_kept("a"));
    EXPECT_TRUE(s->is_kept("b"));
}

// Ids that clean to the same name ("p 1", "p/1") keep their own folders and keep marks.
TEST_F(StoreTest, ProjectsWhoseIdsCleanAlikeStayApart) {
    auto s = open();
    auto a = s->open_file("p 1", "clip.mov", "t1", kBlock).value();
    auto b = s->open_file("p/1", "clip.mov", "t1", kBlock).value();
    EXPECT_NE(a->folder(), b->folder());
    EXPECT_EQ(a->folder().parent_path(), s->root());
    ASSERT_TRUE(s->set_kept("p 1", true));
    EXPECT_TRUE(s->is_kept("p 1"));
    EXPECT_FALSE(s->is_kept("p/1"));
}

TEST_F(StoreTest, UsedFollowsOpensAndCloses) {
    auto s = open();
    const std::uint64_t size = 2 * kBlock + kBlock / 2;
    {
        auto c = s->open_file("p", "clip.mov", "t1", size).value();
        fill(*c, {0, 2});
        EXPECT_EQ(s->used(), kBlock + kBlock / 2);
        fill(*c, {2});  // again: counted once
        EXPECT_EQ(s->used(), kBlock + kBlock / 2);
        EXPECT_EQ(c->evict(0), kBlock);
        EXPECT_EQ(c->evict(0), std::nullopt);
        EXPECT_EQ(s->used(), kBlock / 2);
    }
    for (int round = 0; round < 3; ++round) {
        auto c = s->open_file("p", "clip.mov", "t1", size).value();
        EXPECT_EQ(s->used(), round == 0 ? kBlock / 2 : kBlock + kBlock / 2);
        fill(*c, {1});
    }
    EXPECT_EQ(s->used(), kBlock + kBlock / 2);
    EXPECT_EQ(s->used(), bytes_on_disk(*s));

    // A new store counts what the files hold, the short last block at its length, as the
    // project's own figure does.
    s.reset();
    s = open();
    EXPECT_EQ(s->used(), kBlock + kBlock / 2);
    auto c = s->open_file("p", "clip.mov", "t1", size).value();
    EXPECT_EQ(s->used(), kBlock + kBlock / 2);
    EXPECT_EQ(c->present_bytes(), kBlock + kBlock / 2);
}

// A project that left the drive: every file of it goes, closed or still held, kept or not;
// other projects and the saves waiting beside the cache stay.
TEST_F(StoreTest, ForgetRemovesOneProjectWhole) {
    auto s = open();
    ASSERT_TRUE(s->set_kept("off", true));
    {
        auto closed = s->open_file("off", "a.mov", "t", 2 * kBlock + 10).value();
        fill(*closed, {0, 1, 2});
    }
    auto held = s->open_file("off", "b.mov", "t", kBlock).value();
    fill(*held, {0});
    auto other = s->open_file("other", "a.mov", "t", kBlock).value();
    fill(*other, {0});
    const auto staging = s->root().parent_path() / "staging" / helper::safe_project("off");
    std::filesystem::create_directories(staging);
    testkit::write_file(staging / "upload.mov", "waiting");
    // Counted again from disk, as after a relaunch.
    held.reset();
    other.reset();
    s.reset();
    s = open();
    other = s->open_file("other", "a.mov", "t", kBlock).value();
    EXPECT_EQ(s->used(), 2 * kBlock + 10 + kBlock + kBlock);
    held = s->open_file("off", "b.mov", "t", kBlock).value();

    EXPECT_EQ(s->forget("off"), 2 * kBlock + 10 + kBlock);
    EXPECT_EQ(s->used(), kBlock);
    EXPECT_EQ(s->used(), bytes_on_disk(*s));
    EXPECT_FALSE(held->has(0));
    EXPECT_FALSE(s->is_kept("off"));
    EXPECT_TRUE(other->has(0));
    EXPECT_EQ(testkit::read_file(staging / "upload.mov"), "waiting");
    // Once nothing holds it, its folder goes with the next forget.
    held.reset();
    EXPECT_EQ(s->forget("off"), 0u);
    EXPECT_FALSE(std::filesystem::exists(s->root() / helper::safe_project("off")));
    EXPECT_TRUE(std::filesystem::exists(s->root() / helper::safe_project("other")));
    s.reset();
    s = open();
    EXPECT_EQ(s->used(), kBlock);
}

// A remount while the old users still hold a file shares its cache instead of opening it twice.
TEST_F(StoreTest, ReopeningALiveFileSharesIt) {
    auto s = open();
    auto first = s->open_file("p", "a", "t", 2 * kBlock).value();
    fill(*first, {0});
    auto second = s->open_file("p", "a", "t", 2 * kBlock).value();
    EXPECT_EQ(first, second);
    EXPECT_EQ(s->used(), kBlock);
    auto other_project = s->open_file("q", "a", "t", 2 * kBlock).value();
    EXPECT_NE(other_project, first);
}

TEST_F(StoreTest, EvictsOldestFirstDownToTheTarget) {
    auto s = open(10 * MiB, false);  // this test runs the passes itself
    auto c = s->open_file("p", "a", "t", 12 * kBlock).value();
    for (std::uint64_t b = 0; b < 12; ++b)
        fill(*c, {b});
    c->touch(0, 0);  // block 0 is now the newest
    EXPECT_EQ(s->used(), 12 * MiB);
    EXPECT_EQ(s->evict_now(), 3 * MiB);  // down to 9 MiB
    EXPECT_EQ(s->used(), 9 * MiB);
    EXPECT_FALSE(s->over_cap());
    EXPECT_TRUE(c->has(0));
    EXPECT_FALSE(c->has(1));
    EXPECT_FALSE(c->has(3));
    EXPECT_TRUE(c->has(4));
}

TEST_F(StoreTest, ClearSparesKeptProjectsAndPins) {
    auto s = open();
    ASSERT_TRUE(s->set_kept("kept", true));
    auto kept = s->open_file("kept", "a", "t", 2 * kBlock).value();
    auto gone = s->open_file("gone", "a", "t", 3 * kBlock).value();
    fill(*kept, {0, 1});
    fill(*gone, {0, 1, 2});
    {
        // A file of a project not kept, closed: its files go from disk.
        auto closed = s->open_file("gone", "b", "t", kBlock).value();
        fill(*closed, {0});
    }
    const auto pin = gone->pin(2, 2);
    EXPECT_EQ(s->clear(), 3 * kBlock);
    EXPECT_TRUE(kept->has(0) && kept->has(1));
    EXPECT_FALSE(gone->has(0) || gone->has(1));
    EXPECT_TRUE(gone->has(2));
    EXPECT_EQ(s->used(), 3 * kBlock);
    EXPECT_FALSE(
        std::filesystem::exists(s->root() / "gone" / (cache_key("b", "t", kBlock) + ".bits")));
    EXPECT_FALSE(s->over_cap());
}

// A closed file opened again before the pass reaches it keeps its files.
TEST_F(StoreTest, ReopenedFileIsNotDeletedAsClosed) {
    auto s = open();
    { fill(*s->open_file("p", "a", "t", kBlock).value(), {0}); }
    auto again = s->open_file("p", "a", "t", kBlock).value();
    const auto pin = again->pin(0, 0);
    EXPECT_EQ(s->clear(), 0u);
    EXPECT_TRUE(again->has(0));
    EXPECT_EQ(again->read(0, 3).value(), "xxx");
    EXPECT_EQ(s->used(), kBlock);
}

TEST_F(StoreTest, PutOverTheCapWakesEviction) {
    auto s = open(2 * MiB);
    auto c = s->open_file("p", "a", "t", 4 * kBlock).value();
    fill(*c, {0, 1, 2, 3});
    // The eviction task brings it down without being asked.
    for (int i = 0; i < 200 && s->used() > 2 * MiB; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_LE(s->used(), 2 * MiB);
}

}  // namespace
}  // namespace tundro::cache
