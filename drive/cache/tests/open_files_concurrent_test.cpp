// Many readers and writers of more cache files than may stay open, and a project served under
// a descriptor limit lower than two per file.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <atomic>
#include <span>
#include <thread>
#include <vector>

#include "drive/cache/tests/fixture.h"
#include "drive/cache/tests/reader.h"

namespace tundro::cache {
namespace {

std::string block_of(std::size_t file, std::uint64_t b, std::uint64_t size) {
    return std::string(block_length(size, b), static_cast<char>('a' + (file * 7 + b) % 26));
}

// Threads read and write blocks of files that keep closing under them: every byte read is
// right, no use fails, and after a restart every block written is there.
TEST(OpenFilesConcurrentTest, ReadersAndWritersOfClosingFiles) {
    constexpr std::size_t kFiles = 12;
    constexpr std::size_t kMost = 2;
    constexpr std::uint64_t kBlocks = 4;
    constexpr std::uint64_t kSize = (kBlocks - 1) * kBlock + 100;
    testkit::TempDir dir;
    const auto open = [&](std::size_t i, std::size_t most) {
        return FileCache::open_counted(dir.path(), "p", "f" + std::to_string(i), "t", kSize, {},
                                       std::make_shared<OpenFiles>(most))
            .value();
    };
    const auto files = std::make_shared<OpenFiles>(kMost);
    std::vector<std::shared_ptr<FileCache>> caches;
    for (std::size_t i = 0; i < kFiles; ++i) {
        caches.push_back(
            FileCache::open_counted(dir.path(), "p", "f" + std::to_string(i), "t", kSize, {}, files)
                .value());
        // Blocks 0 and 1 are there from the start; 2 and 3 are written while others read.
        for (std::uint64_t b = 0; b < 2; ++b)
            ASSERT_TRUE(caches[i]->put(b, block_of(i, b, kSize)));
    }
    std::atomic<int> wrong{0};
    std::atomic<int> failed{0};
    const auto reader = [&](std::size_t seed) {
        std::vector<std::byte> buffer(kBlock);
        for (std::size_t n = 0; n < 200; ++n) {
            const auto i = (seed * 5 + n * 7) % kFiles;
            const auto b = n % 2;
            const auto got = caches[i]->read_into(b * kBlock, buffer);
            if (!got) {
                ++failed;
                continue;
            }
            const auto want = block_of(i, b, kSize);
            const auto bytes = std::as_bytes(std::span(want));
            if (*got != want.size() || !std::equal(bytes.begin(), bytes.end(), buffer.begin()))
                ++wrong;
        }
    };
    const auto writer = [&](std::size_t first) {
        for (std::size_t i = first; i < kFiles; i += 2) {
            for (std::uint64_t b = 2; b < kBlocks; ++b) {
                if (!caches[i]->put(b, block_of(i, b, kSize))) ++failed;
            }
        }
    };
    {
        std::vector<std::jthread> threads;
        for (std::size_t t = 0; t < 4; ++t)
            threads.emplace_back(reader, t);
        threads.emplace_back(writer, 0);
        threads.emplace_back(writer, 1);
        // The store's flusher, meanwhile.
        threads.emplace_back([&] {
            for (int n = 0; n < 50; ++n) {
                for (const auto& c : caches)
                    if (!c->flush()) ++failed;
            }
        });
    }
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(failed.load(), 0);
    // Files in use meanwhile may stay open past the bound; the next use brings it back.
    EXPECT_EQ(caches[0]->read(0, 1).value(), block_of(0, 0, kSize).substr(0, 1));
    std::size_t open_now = 0;
    for (const auto& c : caches)
        open_now += c->is_open() ? 1 : 0;
    EXPECT_LE(open_now, kMost);
    EXPECT_LE(files->open(), kMost);
    caches.clear();  // flushes what is still open
    for (std::size_t i = 0; i < kFiles; ++i) {
        const auto again = open(i, kFiles);
        EXPECT_EQ(again->present(), kBlocks) << "file " << i;
        for (std::uint64_t b = 0; b < kBlocks; ++b)
            EXPECT_EQ(again->read(b * kBlock, kBlock).value(), block_of(i, b, kSize));
    }
}

std::size_t open_descriptors() {
    std::size_t n = 0;
    if (DIR* d = ::opendir("/proc/self/fd")) {
        while (::readdir(d) != nullptr)
            ++n;
        ::closedir(d);
    }
    return n;
}

// Lowers the soft limit of open files while it lives.
class FileLimit {
  public:
    explicit FileLimit(rlim_t soft) {
        ok_ = ::getrlimit(RLIMIT_NOFILE, &before_) == 0;
        rlimit lower = before_;
        lower.rlim_cur = std::min(soft, before_.rlim_cur);
        ok_ = ok_ && ::setrlimit(RLIMIT_NOFILE, &lower) == 0;
    }
    ~FileLimit() {
        if (ok_) ::setrlimit(RLIMIT_NOFILE, &before_);
    }
    FileLimit(const FileLimit&) = delete;
    FileLimit& operator=(const FileLimit&) = delete;
    [[nodiscard]] bool ok() const { return ok_; }

  private:
    rlimit before_{};
    bool ok_ = false;
};

class ManyFilesTest : public testing::Project {};

// A project of more files than half the descriptors left is opened and read twice through the
// scheduler: two descriptors per file kept open would run out.
TEST_F(ManyFilesTest, MoreFilesThanDescriptors) {
    const std::size_t most = StoreOptions{}.open_files;
    const std::size_t count = 2 * most;
    const std::size_t spare = 3 * most;  // room for the bound's descriptors and the sockets
    ASSERT_GT(2 * count, spare);
    const FileLimit limit(open_descriptors() + spare);
    ASSERT_TRUE(limit.ok());
    open(std::vector<std::uint64_t>(count, 3000));
    ASSERT_EQ(sched_->file_count(), count);
    for (int pass = 0; pass < 2; ++pass) {
        for (std::size_t i = 0; i < count; ++i) {
            const auto got = testing::read_through(*sched_, i, 1000, 5000);
            ASSERT_TRUE(got) << "file " << i << ": " << got.error();
            ASSERT_EQ(*got, expected(i, 1000, 5000)) << "file " << i;
        }
    }
    EXPECT_LE(store_->open_files().open(), most);
}

}  // namespace
}  // namespace tundro::cache
