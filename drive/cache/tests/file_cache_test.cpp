// The cache files of one remote file, on a real temporary folder.
#include "drive/cache/file_cache.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <iterator>
#include <span>
#include <string>

#include "drive/cache/config.h"
#include "testkit/support.h"

namespace tundro::cache {
namespace {

std::string slurp(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// Bytes allocated on disk, holes not counted.
std::uint64_t allocated(const std::filesystem::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return static_cast<std::uint64_t>(st.st_blocks) * 512;
}

class FileCacheTest : public ::testing::Test {
  protected:
    std::shared_ptr<FileCache> open(std::string_view path, std::uint64_t size,
                                    std::string_view tag = "t1") {
        auto c = FileCache::open_counted(dir_.path() / "p", "p", path, tag, size, {}, open_files_);
        EXPECT_TRUE(c) << (c ? "" : c.error().message());
        return c ? *c : nullptr;
    }
    std::filesystem::path file(const FileCache& c, std::string_view ext) {
        return dir_.path() / "p" / (c.key() + std::string(ext));
    }
    testkit::TempDir dir_;
    std::shared_ptr<OpenFiles> open_files_ = std::make_shared<OpenFiles>(64);
};

TEST_F(FileCacheTest, KeyAndLayout) {
    EXPECT_EQ(cache_key("clip.mov", "t1700000000", 2'621'440), "4b9ca751cb3ce620");
    const auto c = open("clip.mov", 2'621'440, "t1700000000");
    EXPECT_EQ(c->key(), "4b9ca751cb3ce620");
    EXPECT_EQ(c->block_count(), 3u);
    EXPECT_EQ(std::filesystem::file_size(file(*c, ".bits")), 8u);
    EXPECT_EQ(std::filesystem::file_size(file(*c, ".data")), 2'621'440u);
    const auto wrong = c->put(2, std::string(kBlock, 'x'));
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error().message(), "block length");
    EXPECT_TRUE(c->put(2, std::string(524'288, 'x')));
    EXPECT_FALSE(c->put(3, std::string(1, 'x')));
}

TEST_F(FileCacheTest, EmptyFile) {
    const auto c = open("empty", 0);
    EXPECT_EQ(c->block_count(), 0u);
    EXPECT_EQ(std::filesystem::file_size(file(*c, ".bits")), 0u);
    EXPECT_FALSE(c->has(0));
    EXPECT_EQ(c->read(0, 100).value(), "");
}

TEST_F(FileCacheTest, BitOfBlock64IsByte8) {
    auto c = open("big", 65 * kBlock);
    EXPECT_EQ(std::filesystem::file_size(file(*c, ".bits")), 16u);
    ASSERT_TRUE(c->put(64, std::string(kBlock, 'a')));
    ASSERT_TRUE(c->flush());
    const auto bits = slurp(file(*c, ".bits"));
    ASSERT_EQ(bits.size(), 16u);
    for (std::size_t i = 0; i < 16; ++i)
        EXPECT_EQ(bits[i], i == 8 ? '\x01' : '\0') << i;
    // Reopened, the block is still there.
    c.reset();
    c = open("big", 65 * kBlock);
    EXPECT_TRUE(c->has(64));
    EXPECT_FALSE(c->has(63));
    EXPECT_EQ(c->read(64 * kBlock, 3).value(), "aaa");
}

TEST_F(FileCacheTest, WrongLengthsAreRepaired) {
    auto c = open("f", 3 * kBlock);
    ASSERT_TRUE(c->put(0, std::string(kBlock, 'a')));
    const auto data = file(*c, ".data");
    const auto bits = file(*c, ".bits");
    c.reset();
    // A data file of another length: all content dropped, the bitmap empty.
    std::filesystem::resize_file(data, 5);
    c = open("f", 3 * kBlock);
    EXPECT_FALSE(c->has(0));
    EXPECT_EQ(std::filesystem::file_size(data), 3 * kBlock);
    ASSERT_TRUE(c->put(1, std::string(kBlock, 'b')));
    c.reset();
    // A bitmap of the wrong length is resized and ignored.
    std::ofstream(bits, std::ios::binary | std::ios::trunc) << std::string(24, '\xff');
    c = open("f", 3 * kBlock);
    EXPECT_FALSE(c->has(1));
    EXPECT_EQ(std::filesystem::file_size(bits), 8u);
}

// A crash between writing a block's bytes and persisting its bit must never leave the bit set
// over bytes that did not reach the disk: the bit is written only after the bytes are synced.
TEST_F(FileCacheTest, BitReachesDiskOnlyAfterTheBytes) {
    auto writer = open("f", 2 * kBlock);
    ASSERT_TRUE(writer->put(0, std::string(kBlock, 'a')));
    EXPECT_TRUE(writer->has(0));
    // Cut here: another opener (a restart after a crash) sees no block.
    EXPECT_EQ(slurp(file(*writer, ".bits")), std::string(8, '\0'));
    {
        const auto after_crash = open("f", 2 * kBlock);
        EXPECT_FALSE(after_crash->has(0));
    }
    ASSERT_TRUE(writer->flush());
    EXPECT_EQ(slurp(file(*writer, ".bits"))[0], '\x01');
    // Evicting a block whose bit was never persisted writes nothing, and leaves others alone.
    ASSERT_TRUE(writer->put(1, std::string(kBlock, 'b')));
    EXPECT_EQ(writer->evict(1), kBlock);
    EXPECT_EQ(slurp(file(*writer, ".bits"))[0], '\x01');
    ASSERT_TRUE(writer->flush());
    EXPECT_EQ(slurp(file(*writer, ".bits"))[0], '\x01');
    // A clean close persists what is pending.
    ASSERT_TRUE(writer->put(1, std::string(kBlock, 'b')));
    writer.reset();
    EXPECT_EQ(open("f", 2 * kBlock)->present(), 2u);
}

TEST_F(FileCacheTest, PinsKeepBlocksFromEviction) {
    auto c = open("f", 3 * kBlock);
    ASSERT_TRUE(c->put(1, std::string(kBlock, 'a')));
    {
        const auto pin = c->pin(0, 2);
        const auto again = c->pin(1, 1);
        EXPECT_EQ(c->evict(1), std::nullopt);
        EXPECT_TRUE(c->lru_candidates().empty());
    }
    EXPECT_EQ(c->evict(0), std::nullopt);  // absent
    EXPECT_EQ(c->evict(3), std::nullopt);  // past the end
    EXPECT_EQ(c->lru_candidates().size(), 1u);
    EXPECT_EQ(c->evict(1), kBlock);
    EXPECT_FALSE(c->has(1));
}

TEST_F(FileCacheTest, EvictionPunchesWholePagesOfTheBlock) {
    const std::uint64_t size = kBlock + 5000;
    auto c = open("f", size);
    ASSERT_TRUE(c->put(0, std::string(kBlock, 'a')));
    ASSERT_TRUE(c->put(1, std::string(5000, 'b')));
    ASSERT_TRUE(c->flush());
    const auto data = file(*c, ".data");
    const auto before = allocated(data);
    EXPECT_EQ(c->evict(1), 5000u);
    EXPECT_EQ(before - allocated(data), 4096u);
    EXPECT_EQ(c->read(kBlock, 5000).value(), std::string(4096, '\0') + std::string(904, 'b'));
    EXPECT_EQ(c->evict(0), kBlock);
    EXPECT_EQ(before - allocated(data), kBlock + 4096);

    // A last block under one page is evicted without a punch.
    auto tiny = open("tiny", kBlock + 100);
    ASSERT_TRUE(tiny->put(1, std::string(100, 'c')));
    EXPECT_EQ(tiny->evict(1), 100u);
    EXPECT_FALSE(tiny->has(1));
}

TEST_F(FileCacheTest, StampsStrictlyIncrease) {
    const auto a = use_stamp();
    const auto b = use_stamp();
    EXPECT_LT(a, b);
    auto c = open("f", 2 * kBlock);
    ASSERT_TRUE(c->put(0, std::string(kBlock, 'a')));
    ASSERT_TRUE(c->put(1, std::string(kBlock, 'a')));
    c->touch(0, 0);
    const auto lru = c->lru_candidates();
    ASSERT_EQ(lru.size(), 2u);
    EXPECT_GT(lru[0].second, lru[1].second);
}

// Both read forms stop at the end of the file. Short reads at the end matter: a string's
// inline capacity (15, then 30) must not be taken for the length asked.
TEST_F(FileCacheTest, ReadClampsToTheFile) {
    const std::string tail = "0123456789abcdefghijklmnopqrstuvwxyzABCD";  // 40 bytes
    auto c = open("f", kBlock + tail.size());
    ASSERT_TRUE(c->put(0, std::string(kBlock - 3, 'a') + "xyz"));
    ASSERT_TRUE(c->put(1, tail));
    EXPECT_EQ(c->present_bytes(), kBlock + tail.size());
    struct Case {
        std::uint64_t offset;
        std::uint64_t length;
        std::string want;
    };
    const Case cases[] = {
        {kBlock + 35, 100, tail.substr(35)},   // 5 bytes left
        {kBlock + 30, 100, tail.substr(30)},   // 10
        {kBlock + 24, 100, tail.substr(24)},   // 16
        {kBlock + 20, 100, tail.substr(20)},   // 20
        {kBlock + 10, 100, tail.substr(10)},   // 30
        {kBlock + 9, 100, tail.substr(9)},     // 31
        {kBlock + 5, 20, tail.substr(5, 20)},  // short of the end
        {kBlock - 3, 6, "xyz012"},             // across blocks
        {kBlock - 3, 1000, "xyz" + tail},      // across blocks to the end
        {kBlock + 40, 1, ""},                  // at the end
        {kBlock + 41, 1, ""},                  // past it
        {5, 0, ""},                            // nothing asked
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(::testing::Message() << "offset " << k.offset << " length " << k.length);
        EXPECT_EQ(c->read(k.offset, k.length).value(), k.want);
        // Into a buffer of the length asked: the count read, the rest untouched.
        std::string buffer(k.length, '#');
        const auto n = c->read_into(k.offset, std::as_writable_bytes(std::span(buffer)));
        ASSERT_TRUE(n);
        EXPECT_EQ(*n, k.want.size());
        EXPECT_EQ(buffer, k.want + std::string(k.length - k.want.size(), '#'));
    }
}

}  // namespace
}  // namespace tundro::cache
