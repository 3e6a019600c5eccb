// tundro-mount against the example NFS server over a temporary folder, through a real FUSE
// mount: what is done through the mount lands in the folder, byte for byte.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "mount/options.h"
#include "nfs/server.h"
#include "nfs/testing/folder_fs.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using tundro::mount::parse_options;

int run(std::vector<std::string> argv) {
    std::vector<char*> args;
    for (auto& a : argv)
        args.push_back(a.data());
    args.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return -1;
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool mounted(const fs::path& folder) {
    std::ifstream in("/proc/self/mountinfo");
    std::string line;
    while (std::getline(in, line)) {
        // The fifth field is the mount point.
        std::istringstream fields(line);
        std::string f;
        for (int i = 0; i < 5 && fields >> f; ++i) {
        }
        if (f == folder.string()) return true;
    }
    return false;
}

std::string read_all(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return std::move(out).str();
}

void write_all(const fs::path& path, const std::string& data) {
    std::ofstream(path, std::ios::binary) << data;
}

// The folder's files, except that a file with content cannot grow: such writes are refused,
// as the drive refuses appends to an original.
class NoGrowing final : public tundro::nfs::FileSystem {
  public:
    explicit NoGrowing(std::shared_ptr<tundro::nfs::FileSystem> inner) : in_(std::move(inner)) {}
    using fileid3 = tundro::nfs::fileid3;
    template <typename T>
    using Result = tundro::nfs::Result<T>;

    tundro::nfs::Capabilities capabilities() const override { return in_->capabilities(); }
    fileid3 root_dir() const override { return in_->root_dir(); }
    Result<fileid3> lookup(fileid3 dir, std::string_view name) override {
        return in_->lookup(dir, name);
    }
    Result<tundro::nfs::fattr3> getattr(fileid3 id) override { return in_->getattr(id); }
    Result<tundro::nfs::fattr3> setattr(fileid3 id, const tundro::nfs::sattr3& a) override {
        return in_->setattr(id, a);
    }
    Result<tundro::nfs::ReadResult> read(fileid3 id, std::uint64_t offset,
                                         std::span<std::byte> out) override {
        return in_->read(id, offset, out);
    }
    Result<tundro::nfs::fattr3> write(fileid3 id, std::uint64_t offset,
                                      std::span<const std::byte> data) override {
        const auto now = in_->getattr(id);
        if (now && now->size > 0 && offset + data.size() > now->size)
            return std::unexpected(tundro::nfs::nfsstat3::NFS3ERR_ACCES);
        return in_->write(id, offset, data);
    }
    Result<std::pair<fileid3, tundro::nfs::fattr3>> create(fileid3 dir, std::string_view name,
                                                           const tundro::nfs::sattr3& a) override {
        return in_->create(dir, name, a);
    }
    Result<fileid3> create_exclusive(fileid3 dir, std::string_view name) override {
        return in_->create_exclusive(dir, name);
    }
    Result<std::pair<fileid3, tundro::nfs::fattr3>> mkdir(fileid3 dir, std::string_view name,
                                                          const tundro::nfs::sattr3& a) override {
        return in_->mkdir(dir, name, a);
    }
    Result<void> remove(fileid3 dir, std::string_view name) override {
        return in_->remove(dir, name);
    }
    Result<void> rmdir(fileid3 dir, std::string_view name) override {
        return in_->rmdir(dir, name);
    }
    Result<void> rename(fileid3 from, std::string_view from_name, fileid3 to,
                        std::string_view to_name) override {
        return in_->rename(from, from_name, to, to_name);
    }
    Result<tundro::nfs::ReadDirResult> readdir(fileid3 dir, fileid3 after,
                                               std::size_t most) override {
        return in_->readdir(dir, after, most);
    }
    Result<void> commit(fileid3 id, std::uint64_t offset, std::uint32_t count) override {
        return in_->commit(id, offset, count);
    }
    tundro::nfs::nfs_fh3 id_to_fh(fileid3 id) override { return in_->id_to_fh(id); }
    Result<fileid3> fh_to_id(std::span<const std::byte> fh) override { return in_->fh_to_id(fh); }
    std::array<std::byte, 8> serverid() override { return in_->serverid(); }

  private:
    std::shared_ptr<tundro::nfs::FileSystem> in_;
};

class Served {
  public:
    explicit Served(const fs::path& dir, bool no_growing = false) {
        auto opened = tundro::nfs::testing::FolderFs::open(dir.string(), false);
        EXPECT_TRUE(opened.has_value());
        fs_ = std::move(*opened);
        if (no_growing) fs_ = std::make_shared<NoGrowing>(fs_);
        start(0);
    }
    ~Served() { stop(); }
    std::uint16_t port() const { return server_->port(); }
    // A new server on the same port and files: its write verifier is new.
    void restart() {
        const auto on = port();
        stop();
        start(on);
    }
    void stop() {
        if (serving_.joinable()) {
            serving_.request_stop();
            serving_.join();
        }
        server_.reset();
    }

  private:
    void start(std::uint16_t port) {
        tundro::nfs::ServerOptions options;
        options.port = port;
        auto bound = tundro::nfs::Server::bind(fs_, options);
        EXPECT_TRUE(bound.has_value());
        server_ = std::move(*bound);
        serving_ = std::jthread([this](std::stop_token stop) { server_->run(stop); });
    }

    std::shared_ptr<tundro::nfs::FileSystem> fs_;
    std::unique_ptr<tundro::nfs::Server> server_;
    std::jthread serving_;
};

class MountTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "no /dev/fuse here";
        root_ = fs::temp_directory_path() /
                ("tundro-mount-test-" + std::to_string(getpid()) + "-" +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(root_);
        fs::create_directories(source());
        fs::create_directories(folder());
        server_ = std::make_unique<Served>(source());
    }
    void TearDown() override {
        if (root_.empty()) return;
        if (mounted(folder())) run({"fusermount3", "-u", "-z", folder().string()});
        server_.reset();
        std::error_code ignored;
        fs::remove_all(root_, ignored);
    }
    fs::path source() const { return root_ / "src"; }
    fs::path folder() const { return root_ / "mnt"; }
    // Each call may take 10 s: under the sanitizers on a loaded machine a 1 MiB write took
    // longer than 1 s, and a soft mount answers that with an error.
    std::string options(std::string_view extra = "") const {
        const auto p = std::to_string(server_->port());
        return "vers=3,tcp,port=" + p + ",mountport=" + p +
               ",nolocks,locallocks,soft,intr,timeo=100,retrans=1,deadtimeout=15,rsize=1048576,"
               "wsize=1048576,readahead=16,actimeo=60,noquota,nonegnamecache" +
               std::string(extra);
    }
    int mount() {
        return run({TUNDRO_MOUNT_PROGRAM, "-o", options(), "127.0.0.1:/", folder().string()});
    }

    fs::path root_;
    std::unique_ptr<Served> server_;
};

TEST_F(MountTest, WhatIsDoneThroughTheMountLandsInTheFolder) {
    std::string big(3 << 20, '\0');
    std::mt19937 random(7);
    for (auto& c : big)
        c = static_cast<char>(random());
    fs::create_directories(source() / "sub" / "deeper");
    write_all(source() / "big.bin", big);
    write_all(source() / "sub" / "deeper" / "note.txt", "hello");

    ASSERT_EQ(mount(), 0);
    ASSERT_TRUE(mounted(folder()));

    // Listing and reading.
    std::vector<std::string> names;
    for (const auto& e : fs::recursive_directory_iterator(folder())) {
        names.push_back(fs::relative(e.path(), folder()).string());
    }
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names,
              (std::vector<std::string>{"big.bin", "sub", "sub/deeper", "sub/deeper/note.txt"}));
    EXPECT_EQ(read_all(folder() / "big.bin"), big);
    EXPECT_EQ(fs::file_size(folder() / "big.bin"), big.size());

    // Writing, with fsync, then changes of names and sizes.
    {
        const int fd =
            ::open((folder() / "written.bin").c_str(), O_CREAT | O_WRONLY | O_EXCL, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::write(fd, big.data(), big.size()), static_cast<ssize_t>(big.size()));
        EXPECT_EQ(::fsync(fd), 0);
        EXPECT_EQ(::close(fd), 0);
    }
    EXPECT_EQ(read_all(source() / "written.bin"), big);
    EXPECT_LT(::open((folder() / "written.bin").c_str(), O_CREAT | O_WRONLY | O_EXCL, 0644), 0);
    EXPECT_EQ(errno, EEXIST);

    fs::create_directory(folder() / "made");
    fs::rename(folder() / "written.bin", folder() / "made" / "moved.bin");
    EXPECT_TRUE(fs::exists(source() / "made" / "moved.bin"));
    fs::resize_file(folder() / "made" / "moved.bin", 100);
    EXPECT_EQ(fs::file_size(source() / "made" / "moved.bin"), 100u);
    EXPECT_EQ(read_all(folder() / "made" / "moved.bin"), big.substr(0, 100));

    // Opening with O_TRUNC empties the file.
    {
        const int fd = ::open((folder() / "made" / "moved.bin").c_str(), O_WRONLY | O_TRUNC);
        ASSERT_GE(fd, 0);
        ::close(fd);
    }
    EXPECT_EQ(fs::file_size(source() / "made" / "moved.bin"), 0u);

    // Removal: a folder with something in it stays; emptied, it goes.
    std::error_code error;
    EXPECT_FALSE(fs::remove(folder() / "made", error));
    EXPECT_EQ(error, std::errc::directory_not_empty);
    EXPECT_TRUE(fs::remove(folder() / "made" / "moved.bin"));
    EXPECT_TRUE(fs::remove(folder() / "made"));
    EXPECT_FALSE(fs::exists(source() / "made"));

    EXPECT_EQ(run({"fusermount3", "-u", folder().string()}), 0);
    EXPECT_FALSE(mounted(folder()));
}

TEST_F(MountTest, AFileRemovedWhileOpenStaysReadableUntilClosed) {
    write_all(source() / "open.txt", "still here");
    ASSERT_EQ(mount(), 0);
    const int fd = ::open((folder() / "open.txt").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(fs::remove(folder() / "open.txt"));
    EXPECT_FALSE(fs::exists(folder() / "open.txt"));
    char buffer[32] = {};
    EXPECT_EQ(::pread(fd, buffer, sizeof buffer, 0), 10);
    EXPECT_EQ(std::string(buffer), "still here");
    ::close(fd);
    // Once closed, nothing of it is left in the served folder.
    for (int i = 0; i < 100 && !fs::is_empty(source()); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(fs::is_empty(source()));
}

// The kernel keeps written pages and sends them later, many at a time: whatever the way of
// writing, the server has the bytes once the file is closed, without an fsync.
TEST_F(MountTest, WritesReachTheServerByTheClose) {
    std::string base(3 * 1048576 + 100, '\0');
    std::mt19937 random(11);
    for (auto& c : base)
        c = static_cast<char>(random());
    struct Case {
        const char* name;
        int flags;
        off_t offset;  // -1: appended
        std::size_t length;
    };
    for (const auto& c :
         std::vector<Case>{{"a small patch through a write-only handle", O_WRONLY, 5, 10},
                           {"across pages and megabytes", O_RDWR, 1048576 - 3000, 1048576 + 6000},
                           {"past the end", O_WRONLY, static_cast<off_t>(base.size()) + 4096, 5000},
                           {"appended", O_WRONLY | O_APPEND, -1, 70000}}) {
        SCOPED_TRACE(c.name);
        // A file of its own: the mount may keep what it saw of an earlier one for a while.
        const std::string name = std::string("w-") + std::to_string(c.length) + ".bin";
        write_all(source() / name, base);
        if (!mounted(folder())) {
            ASSERT_EQ(mount(), 0);
        }
        const std::string data(c.length, c.name[0]);
        std::string expected = base;
        const auto at = c.offset < 0 ? base.size() : static_cast<std::size_t>(c.offset);
        if (expected.size() < at + data.size()) expected.resize(at + data.size(), '\0');
        expected.replace(at, data.size(), data);

        const int fd = ::open((folder() / name).c_str(), c.flags);
        ASSERT_GE(fd, 0);
        const auto wrote = c.offset < 0 ? ::write(fd, data.data(), data.size())
                                        : ::pwrite(fd, data.data(), data.size(), c.offset);
        EXPECT_EQ(wrote, static_cast<ssize_t>(data.size()));
        EXPECT_EQ(::close(fd), 0);
        EXPECT_TRUE(read_all(source() / name) == expected);
        EXPECT_TRUE(read_all(folder() / name) == expected);
    }

    // Several writers of one file at once, each its own part; more in all than the mount holds
    // uncommitted (64 MiB), so that it commits while the others go on writing.
    for (const std::size_t part : {std::size_t{1048576 + 333}, std::size_t{20 * 1048576 + 333}}) {
        SCOPED_TRACE(part);
        // Random bytes repeating every 1 MiB + 7, so that no part or request looks like another.
        std::string block(1048576 + 7, '\0');
        for (auto& c : block)
            c = static_cast<char>(random());
        std::string expected;
        while (expected.size() < 4 * part)
            expected += block;
        expected.resize(4 * part);
        const auto name = "parts-" + std::to_string(part) + ".bin";
        const int fd = ::open((folder() / name).c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
        ASSERT_GE(fd, 0);
        std::vector<std::jthread> writers;
        for (std::size_t i = 0; i < 4; ++i) {
            writers.emplace_back([&, fd, i] {
                EXPECT_EQ(
                    ::pwrite(fd, expected.data() + i * part, part, static_cast<off_t>(i * part)),
                    static_cast<ssize_t>(part));
            });
        }
        writers.clear();
        EXPECT_EQ(::close(fd), 0);
        EXPECT_TRUE(read_all(source() / name) == expected);
    }
}

// A write the server refused is not kept by the kernel's cache of written pages: once the
// writer learns of the refusal and the file is closed, readers through the mount see the
// server's file, its size and its bytes, without waiting for the attributes to time out (60 s
// here).
TEST_F(MountTest, ARefusedWriteLeavesTheServersFileVisible) {
    server_ = std::make_unique<Served>(source(), true);
    const std::string original = "the original's own bytes";
    struct Case {
        const char* name;
        bool fsync;  // the refusal comes at fsync; otherwise at close
        bool held;   // a reader holds the file open meanwhile
    };
    const std::vector<Case> cases = {{"refused at close", false, false},
                                     {"refused at fsync", true, false},
                                     {"while a reader holds it open", false, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string name = "o" + std::to_string(&c - &cases[0]) + ".mov";
        write_all(source() / name, original);
        if (!mounted(folder())) {
            ASSERT_EQ(mount(), 0);
        }
        const auto path = folder() / name;
        ASSERT_EQ(read_all(path), original);
        const int reader = c.held ? ::open(path.c_str(), O_RDONLY) : -1;
        const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND);
        ASSERT_GE(fd, 0);
        const std::string more(70000, 'x');
        EXPECT_EQ(::write(fd, more.data(), more.size()), static_cast<ssize_t>(more.size()));
        if (c.fsync) {
            EXPECT_NE(::fsync(fd), 0);
            EXPECT_EQ(errno, EACCES);
        }
        const int closed = ::close(fd);
        if (!c.fsync) {
            EXPECT_NE(closed, 0);
        }
        EXPECT_TRUE(read_all(source() / name) == original);
        // The kernel keeps its own size of a file held open (it trusts it over the server's
        // while it keeps written pages): what comes after the last close is the server's.
        if (reader >= 0) ::close(reader);
        // The kernel is told from a thread of the mount's own: wait for it, within bounds.
        const auto seen = [&] {
            struct stat st {};
            return ::stat(path.c_str(), &st) == 0 &&
                   st.st_size == static_cast<off_t>(original.size()) && read_all(path) == original;
        };
        for (int i = 0; i < 500 && !seen(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        struct stat st {};
        ASSERT_EQ(::stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_size, static_cast<off_t>(original.size()));
        EXPECT_TRUE(read_all(path) == original);
    }
}

// Hands what the kernel holds of the file to the mount now, without a commit.
void write_back(int fd) {
    ASSERT_EQ(::sync_file_range(
                  fd, 0, 0,
                  SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER),
              0);
}

// A server that restarted between unstable writes and their commit may have lost them: they
// are sent again in the order they were written, so that a later write over the same bytes
// lands last.
TEST_F(MountTest, WritesARestartedServerMayHaveLostAreSentAgainInOrder) {
    write_all(source() / "r.bin", std::string(65536, 'a'));
    ASSERT_EQ(mount(), 0);
    const int fd = ::open((folder() / "r.bin").c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    const std::string older(4096, 'o');
    const std::string newer(65536, 'n');
    ASSERT_EQ(::pwrite(fd, older.data(), older.size(), 4096), 4096);
    write_back(fd);
    ASSERT_EQ(::pwrite(fd, newer.data(), newer.size(), 0), 65536);
    write_back(fd);
    server_->restart();
    EXPECT_EQ(::fsync(fd), 0) << std::strerror(errno);
    EXPECT_EQ(::close(fd), 0);
    EXPECT_TRUE(read_all(source() / "r.bin") == newer);
}

// Reads from `at` on, 128 KiB at a time as cat does: `count` bytes, or to the end of the file.
std::string read_on(int fd, off_t at, std::size_t count = std::string::npos) {
    std::string out;
    std::vector<char> buffer(128 << 10);
    while (out.size() < count) {
        const auto want = std::min(buffer.size(), count - out.size());
        const auto n = ::pread(fd, buffer.data(), want, at + static_cast<off_t>(out.size()));
        if (n <= 0) break;
        out.append(buffer.data(), static_cast<std::size_t>(n));
    }
    return out;
}

// A sequential reader is served from chunks the mount fetched ahead of it: what it reads is
// what the file holds, at its end, after a jump elsewhere, and after the file changed through
// the mount inside a window already fetched.
TEST_F(MountTest, ReadingAheadGivesWhatTheFileHolds) {
    constexpr std::size_t mib = 1 << 20;
    std::mt19937 random(5);
    struct Case {
        const char* name;
        std::size_t size;
        std::size_t first;  // read before the change
        // Changes the file through the mount (its path there, the reader) and the bytes
        // expected after.
        std::function<void(const fs::path&, int, std::string&)> change;
    };
    const auto none = [](const fs::path&, int, std::string&) {};
    const std::vector<Case> cases{
        {"ends inside a chunk", 3 * mib + 777, 0, none},
        {"ends at a chunk's end", 2 * mib, 0, none},
        {"longer than the window", 12 * mib + 5, 0, none},
        {"a write inside the window", 12 * mib, 2 * mib,
         [](const fs::path& path, int, std::string& expected) {
             const std::string patch(100000, 'w');
             const int fd = ::open(path.c_str(), O_WRONLY);
             ASSERT_GE(fd, 0);
             EXPECT_EQ(::pwrite(fd, patch.data(), patch.size(), 5 * mib + 3),
                       static_cast<ssize_t>(patch.size()));
             EXPECT_EQ(::fsync(fd), 0);
             ::close(fd);
             expected.replace(5 * mib + 3, patch.size(), patch);
         }},
        {"cut and grown again inside the window", 12 * mib, 2 * mib,
         [](const fs::path& path, int, std::string& expected) {
             ASSERT_EQ(::truncate(path.c_str(), 4 * mib + 10), 0);
             ASSERT_EQ(::truncate(path.c_str(), 12 * mib), 0);
             std::fill(expected.begin() + 4 * mib + 10, expected.end(), '\0');
         }},
        {"cut short inside the window", 12 * mib, 2 * mib,
         [](const fs::path& path, int, std::string& expected) {
             ASSERT_EQ(::truncate(path.c_str(), 3 * mib + 5), 0);
             expected.resize(3 * mib + 5);
         }},
        {"a jump elsewhere and back", 12 * mib, 2 * mib,
         [](const fs::path&, int reader, std::string& expected) {
             EXPECT_TRUE(read_on(reader, 9 * mib, 65536) == expected.substr(9 * mib, 65536));
         }},
    };
    ASSERT_EQ(mount(), 0);
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string name = "ahead-" + std::to_string(n++) + ".bin";
        std::string expected(c.size, '\0');
        for (auto& b : expected)
            b = static_cast<char>(random());
        write_all(source() / name, expected);
        const int fd = ::open((folder() / name).c_str(), O_RDONLY);
        ASSERT_GE(fd, 0);
        std::string got = read_on(fd, 0, c.first);
        c.change(folder() / name, fd, expected);
        // What the kernel keeps would hide what the mount answers.
        (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
        got += read_on(fd, static_cast<off_t>(got.size()));
        ::close(fd);
        EXPECT_EQ(got.size(), expected.size());
        EXPECT_TRUE(got == expected);
    }
}

TEST_F(MountTest, AStoppedServerGivesErrorsNotAHang) {
    write_all(source() / "a.txt", "a");
    // Longer than the read-ahead window, so that reading on reaches what was never fetched.
    write_all(source() / "big.bin", std::string(40 << 20, 'b'));
    ASSERT_EQ(mount(), 0);
    const int fd = ::open((folder() / "big.bin").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(read_on(fd, 0, 1 << 20).size(), std::size_t{1} << 20);
    server_->stop();
    // Answered by an error, well before this generous guard against a hang.
    auto listing = std::async(std::launch::async, [&] {
        std::error_code error;
        fs::directory_iterator it(folder() / "absent-folder", error);
        return error;
    });
    ASSERT_EQ(listing.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    EXPECT_TRUE(listing.get());
    // A reader in the middle of a file gets what was fetched ahead, then the error: not the
    // end of the file, not other bytes.
    auto reading = std::async(std::launch::async, [&] {
        (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
        std::vector<char> buffer(128 << 10);
        for (off_t at = 1 << 20;; at += static_cast<off_t>(buffer.size())) {
            const auto n = ::pread(fd, buffer.data(), buffer.size(), at);
            if (n < 0) return errno;
            if (n == 0 || std::count(buffer.begin(), buffer.begin() + n, 'b') != n) return 0;
        }
    });
    ASSERT_EQ(reading.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    EXPECT_EQ(reading.get(), EIO);
    ::close(fd);
}

TEST_F(MountTest, NoServerMeansNoMount) {
    const auto p = std::to_string(server_->port());
    server_->stop();
    EXPECT_EQ(run({TUNDRO_MOUNT_PROGRAM, "-o", "port=" + p + ",soft,timeo=5,retrans=1",
                   "127.0.0.1:/", folder().string()}),
              1);
    EXPECT_FALSE(mounted(folder()));
}

TEST(MountOptions, TheOptionStringAsTheMountStepWritesIt) {
    const auto parsed = parse_options(
        "vers=3,tcp,port=52000,mountport=52000,nolocks,locallocks,soft,intr,timeo=60,retrans=2,"
        "deadtimeout=15,rsize=1048576,wsize=524288,readahead=16,actimeo=60,noquota,"
        "nonegnamecache,noowners");
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(parsed->port, 52000);
    EXPECT_EQ(parsed->mountport, 52000);
    EXPECT_EQ(parsed->rsize, 1048576u);
    EXPECT_EQ(parsed->wsize, 524288u);
    EXPECT_EQ(parsed->timeo, std::chrono::milliseconds(6000));
    EXPECT_EQ(parsed->retrans, 2u);
    EXPECT_TRUE(parsed->soft);
    EXPECT_FALSE(parsed->negative_cache);
    EXPECT_EQ(parsed->actimeo, std::chrono::seconds(60));
    EXPECT_EQ(parsed->ignored,
              (std::vector<std::string>{"nolocks", "locallocks", "intr", "noquota", "noowners"}));
    // Soft: each try, then each retry, within timeo.
    EXPECT_EQ(tundro::mount::call_limit(*parsed), std::chrono::milliseconds(18000));
}

TEST(MountOptions, BadValuesAreRefusedByName) {
    for (const char* bad : {"port=0", "port=70000", "vers=4", "rsize=12", "timeo=0", "port=x",
                            "retrans=-1", "deadtimeout="}) {
        const auto parsed = parse_options(bad);
        ASSERT_FALSE(parsed.has_value()) << bad;
        EXPECT_EQ(parsed.error(), std::string("bad mount option: ") + bad);
    }
    // Without mountport the NFS port serves MOUNT too.
    EXPECT_EQ(parse_options("port=2050")->mountport, 2050);
}

}  // namespace
