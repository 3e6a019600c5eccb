// The cache never serves wrong bytes after a power cut or a race: an evicted block's bit is on
// disk before its hole, a block fetched again during a flush waits for the next one, and a
// file opened while its last cache is being released keeps its files.
#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <iterator>
#include <mutex>
#include <thread>

#include "drive/cache/config.h"
#include "drive/cache/file_cache.h"
#include "drive/cache/store.h"
#include "testkit/support.h"

namespace tundro::cache {
namespace {

constexpr std::uint64_t GiB = 1ULL << 30;

std::string slurp(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

bool bit(const std::string& bits, std::uint64_t block) {
    return block / 8 < bits.size() &&
           ((static_cast<unsigned char>(bits[block / 8]) >> (block % 8)) & 1U);
}

// Syncs for real and remembers what each ".bits" file held when it was synced; `during` runs
// once, inside the first sync of a ".data" file, after the real sync.
struct RecordingDisk {
    std::mutex m;
    std::map<std::string, std::string> synced_bits;  // by file name
    std::function<void()> during;

    SyncFn sync() {
        return [this](int fd) {
            const int r = ::fdatasync(fd);
            const auto p = std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd));
            std::function<void()> run;
            {
                const std::scoped_lock l(m);
                if (p.extension() == ".bits") synced_bits[p.filename()] = slurp(p);
                if (p.extension() == ".data") run = std::exchange(during, nullptr);
            }
            if (run) run();
            return r;
        };
    }
    std::optional<std::string> bits_of(const std::string& name) {
        const std::scoped_lock l(m);
        const auto it = synced_bits.find(name);
        if (it == synced_bits.end()) return std::nullopt;
        return it->second;
    }
};

class CacheDurability : public ::testing::Test {
  protected:
    std::shared_ptr<FileCache> open(std::uint64_t size) {
        auto c = FileCache::open_counted(dir_.path() / "p", "p", "clip.mov", "t1", size, {},
                                         std::make_shared<OpenFiles>(8), disk_.sync());
        EXPECT_TRUE(c) << (c ? "" : c.error().message());
        return c ? *c : nullptr;
    }
    static std::string block(char c) { return std::string(kBlock, c); }

    testkit::TempDir dir_;
    RecordingDisk disk_;
};

TEST_F(CacheDurability, AnEvictedBitIsOnDiskBeforeTheHole) {
    const auto c = open(2 * kBlock);
    ASSERT_TRUE(c->put(0, block('a')));
    ASSERT_TRUE(c->put(1, block('b')));
    ASSERT_TRUE(c->flush());
    ASSERT_EQ(c->evict(0), kBlock);
    // What a power cut leaves of the bitmap no longer claims the punched block.
    const auto bits = disk_.bits_of(c->key() + ".bits");
    ASSERT_TRUE(bits);
    EXPECT_FALSE(bit(*bits, 0));
    EXPECT_TRUE(bit(*bits, 1));
}

TEST_F(CacheDurability, ABlockFetchedAgainDuringAFlushWaitsForTheNextFlush) {
    const auto c = open(2 * kBlock);
    ASSERT_TRUE(c->put(0, block('a')));
    // While the flush syncs the bytes, the block is evicted and fetched again: its new bytes
    // came after the sync, so its bit must not reach the bitmap with this flush.
    disk_.during = [&] {
        EXPECT_EQ(c->evict(0), kBlock);
        EXPECT_TRUE(c->put(0, block('c')));
    };
    ASSERT_TRUE(c->flush());
    const auto bits_file = dir_.path() / "p" / (c->key() + ".bits");
    EXPECT_FALSE(bit(slurp(bits_file), 0));
    EXPECT_TRUE(c->has(0));
    ASSERT_TRUE(c->flush());
    EXPECT_TRUE(bit(slurp(bits_file), 0));
}

TEST_F(CacheDurability, AFileOpenedWhileItsCacheIsReleasedKeepsItsFiles) {
    // The release's flush waits until the file has been opened again.
    std::mutex m;
    std::condition_variable cv;
    bool in_sync = false, go_on = false, hold = false;
    StoreOptions o;
    o.evict_in_background = false;
    o.flush_every = std::chrono::hours(1);
    o.free = [](const std::filesystem::path&) { return std::optional<std::uint64_t>(100 * GiB); };
    o.sync = [&](int fd) {
        std::unique_lock l(m);
        if (hold) {
            in_sync = true;
            cv.notify_all();
            cv.wait(l, [&] { return go_on; });
        }
        return ::fdatasync(fd);
    };
    auto store = Store::open(dir_.path() / "chunks", o).value();
    auto first = store->open_file("p", "clip.mov", "t1", 2 * kBlock).value();
    ASSERT_TRUE(first->put(0, block('a')));
    {
        const std::scoped_lock l(m);
        hold = true;
    }
    std::jthread release([&] { first.reset(); });
    {
        std::unique_lock l(m);
        cv.wait(l, [&] { return in_sync; });
        hold = false;
    }
    auto again = store->open_file("p", "clip.mov", "t1", 2 * kBlock).value();
    {
        const std::scoped_lock l(m);
        go_on = true;
    }
    cv.notify_all();
    release.join();
    // Clearing the cache evicts blocks of the live file; it never deletes its files.
    store->clear();
    EXPECT_TRUE(std::filesystem::exists(again->data_path()));
    ASSERT_TRUE(again->put(1, block('b')));
    const auto got = again->read(kBlock, 4);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, "bbbb");
}

}  // namespace
}  // namespace tundro::cache
