// The bound on open cache files: which files close, and that a closed file loses nothing.
#include "drive/cache/open_files.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "drive/cache/config.h"
#include "drive/cache/file_cache.h"
#include "testkit/support.h"

namespace tundro::cache {
namespace {

class Fake : public OpenFiles::Member {
  public:
    bool close_idle() override {
        if (busy) return false;
        open = false;
        return true;
    }
    bool busy = false;
    bool open = true;
};

struct Members {
    explicit Members(std::size_t n) {
        for (std::size_t i = 0; i < n; ++i)
            list.push_back(std::make_shared<Fake>());
    }
    void use(OpenFiles& files, std::size_t i) {
        list[i]->open = true;
        files.used(list[i].get(), list[i]);
    }
    [[nodiscard]] std::string open() const {
        std::string out;
        for (const auto& m : list)
            out += m->open ? '1' : '0';
        return out;
    }
    std::vector<std::shared_ptr<Fake>> list;
};

TEST(OpenFilesTest, TheLeastRecentIdleOnesClose) {
    struct Case {
        const char* name;
        std::size_t most;
        std::vector<std::size_t> uses;
        std::vector<std::size_t> busy;  // refuse to close
        std::string open;               // which members are open after the uses
        std::size_t counted;
    };
    const Case cases[] = {
        {"within the bound", 3, {0, 1, 2, 0, 1}, {}, "111", 3},
        {"oldest closes", 2, {0, 1, 2}, {}, "011", 2},
        {"a use makes it recent", 2, {0, 1, 0, 2}, {}, "101", 2},
        {"reopened after closing", 1, {0, 1, 0}, {}, "10", 1},
        {"a busy one stays open and counted", 1, {0, 1, 2}, {0}, "101", 2},
        {"a busy one counts toward the bound", 2, {0, 1, 2, 3}, {0}, "1001", 2},
        {"a bound of zero keeps one", 0, {0, 1}, {}, "01", 1},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        OpenFiles files(k.most);
        Members m(k.open.size());
        for (const auto b : k.busy)
            m.list[b]->busy = true;
        for (const auto u : k.uses)
            m.use(files, u);
        EXPECT_EQ(m.open(), k.open);
        EXPECT_EQ(files.open(), k.counted);
    }
}

TEST(OpenFilesTest, GoneAndExpiredMembersAreSkipped) {
    OpenFiles files(1);
    Members m(2);
    m.use(files, 0);
    files.gone(m.list[0].get());
    EXPECT_EQ(files.open(), 0u);
    m.use(files, 0);
    m.list[0].reset();  // dropped without saying so
    m.list.push_back(std::make_shared<Fake>());
    m.use(files, 2);
    EXPECT_EQ(files.open(), 1u);
    EXPECT_TRUE(m.list[2]->open);
}

// Real cache files under a small bound.
class BoundedFilesTest : public ::testing::Test {
  protected:
    static constexpr std::uint64_t kSize = 2 * kBlock + 20;

    std::shared_ptr<FileCache> open(std::size_t i, std::shared_ptr<OpenFiles> files,
                                    const char* folder = "p") {
        auto c = FileCache::open_counted(dir_.path() / folder, "p", "f" + std::to_string(i), "t",
                                         kSize, {}, std::move(files));
        EXPECT_TRUE(c) << (c ? "" : c.error().message());
        return c ? *c : nullptr;
    }
    static std::string block(std::size_t file, std::uint64_t b) {
        return std::string(block_length(kSize, b), static_cast<char>('a' + (file * 3 + b) % 26));
    }
    static std::size_t open_count(const std::vector<std::shared_ptr<FileCache>>& caches) {
        std::size_t n = 0;
        for (const auto& c : caches)
            n += c->is_open() ? 1 : 0;
        return n;
    }
    testkit::TempDir dir_;
};

// More files than the bound, written and then read in turn, again and again: every byte comes
// back, never more than the bound is open, and a file closed on the way has its bits on disk.
TEST_F(BoundedFilesTest, MoreFilesThanTheBound) {
    struct Case {
        std::size_t most;
        std::size_t files;
        int passes;
    };
    const Case cases[] = {{1, 2, 2}, {3, 8, 3}, {4, 4, 2}, {2, 3, 1}};
    for (const auto& k : cases) {
        SCOPED_TRACE(::testing::Message() << k.files << " files, bound " << k.most);
        const auto folder = "p" + std::to_string(k.most) + "-" + std::to_string(k.files);
        const auto files = std::make_shared<OpenFiles>(k.most);
        std::vector<std::shared_ptr<FileCache>> caches;
        for (std::size_t i = 0; i < k.files; ++i) {
            caches.push_back(open(i, files, folder.c_str()));
            EXPECT_FALSE(caches.back()->is_open());  // nothing opens before its first use
        }
        for (std::size_t i = 0; i < k.files; ++i) {
            for (std::uint64_t b = 0; b < 3; ++b)
                ASSERT_TRUE(caches[i]->put(b, block(i, b)));
            EXPECT_LE(open_count(caches), k.most);
        }
        for (int pass = 0; pass < k.passes; ++pass) {
            for (std::size_t i = 0; i < k.files; ++i) {
                for (std::uint64_t b = 0; b < 3; ++b) {
                    EXPECT_TRUE(caches[i]->has(b));
                    EXPECT_EQ(caches[i]->read(b * kBlock, kBlock).value(), block(i, b));
                }
                EXPECT_LE(open_count(caches), k.most);
                EXPECT_LE(files->open(), k.most);
            }
        }
        EXPECT_EQ(open_count(caches), std::min(k.most, k.files));
        // Another opener (a restart) sees the blocks of every closed file.
        const auto other = std::make_shared<OpenFiles>(k.files);
        for (std::size_t i = 0; i < k.files; ++i) {
            if (caches[i]->is_open()) continue;
            EXPECT_EQ(open(i, other, folder.c_str())->present(), 3u) << "file " << i;
        }
    }
}

// Whatever a closed file is asked to do opens it again, except a flush with nothing to write.
TEST_F(BoundedFilesTest, ClosedFilesOpenForEveryUse) {
    const auto files = std::make_shared<OpenFiles>(1);
    const auto c = open(0, files);
    const auto other = open(1, files);
    ASSERT_TRUE(c->put(0, block(0, 0)));
    const auto close = [&] {
        ASSERT_TRUE(other->put(0, block(1, 0)));
        ASSERT_FALSE(c->is_open());
    };
    close();
    ASSERT_TRUE(c->flush());
    EXPECT_FALSE(c->is_open());
    ASSERT_TRUE(c->put(1, block(0, 1)));
    EXPECT_TRUE(c->is_open());
    close();
    std::string out(kBlock, '\0');
    EXPECT_EQ(c->read_into(kBlock, std::as_writable_bytes(std::span(out))).value(), kBlock);
    EXPECT_EQ(out, block(0, 1));
    EXPECT_TRUE(c->is_open());
    close();
    EXPECT_EQ(c->evict(0), kBlock);
    EXPECT_TRUE(c->is_open());
    close();
    // The evicted bit was written before the close: a restart sees one block.
    EXPECT_EQ(open(0, std::make_shared<OpenFiles>(1), "p")->present(), 1u);
}

// A cache file that vanished while closed fails its reads rather than reading as zeros.
TEST_F(BoundedFilesTest, AFileGoneWhileClosedFailsItsReads) {
    const auto files = std::make_shared<OpenFiles>(1);
    const auto c = open(0, files);
    const auto other = open(1, files);
    ASSERT_TRUE(c->put(0, block(0, 0)));
    ASSERT_TRUE(other->put(0, block(1, 0)));
    ASSERT_FALSE(c->is_open());
    std::filesystem::remove(c->data_path());
    const auto r = c->read(0, 10);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "open data: No such file or directory");
    EXPECT_FALSE(c->is_open());
}

}  // namespace
}  // namespace tundro::cache
