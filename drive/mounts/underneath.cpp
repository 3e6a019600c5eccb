#include "drive/mounts/underneath.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <system_error>

namespace tundro::mounts {
namespace {

namespace fs = std::filesystem;

constexpr mode_t kWritable = 0755;
constexpr mode_t kSealed = 0555;

struct CloseDir {
    void operator()(DIR* d) const { ::closedir(d); }
};

// The names in a folder, read before any of them is moved.
std::vector<std::string> names_in(int dir) {
    std::vector<std::string> out;
    const int copy = ::dup(dir);
    if (copy < 0) return out;
    const std::unique_ptr<DIR, CloseDir> d(::fdopendir(copy));
    if (!d) {
        ::close(copy);
        return out;
    }
    ::rewinddir(d.get());
    while (const dirent* e = ::readdir(d.get())) {
        const std::string_view name = e->d_name;
        if (name != "." && name != "..") out.emplace_back(name);
    }
    return out;
}

// Copies `from` into a new file at `to` and syncs it; false when any step failed.
bool copy_whole(int from, const fs::path& to, mode_t mode) {
    base::Fd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode & 0777));
    if (!out) return false;
    std::array<char, 1 << 16> buf{};
    for (;;) {
        const auto got = ::read(from, buf.data(), buf.size());
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return false;
        if (got == 0) break;
        for (ssize_t done = 0; done < got;) {
            const auto n = ::write(out.get(), buf.data() + done, static_cast<size_t>(got - done));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            done += n;
        }
    }
    if (::fsync(out.get()) != 0) return false;
    return ::close(out.release()) == 0;
}

// Whether a descriptor other than `fd` is open on its file, in /proc as far as it can be read.
bool open_elsewhere(int fd) {
    struct stat mine {};
    if (::fstat(fd, &mine) != 0) return true;
    const auto self = fmt::format("/proc/self/fd/{}", fd);
    std::error_code ec;
    for (fs::directory_iterator p("/proc", ec), end; !ec && p != end; p.increment(ec)) {
        const auto pid = p->path().filename().string();
        if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
        std::error_code fd_ec;
        for (fs::directory_iterator f(p->path() / "fd", fd_ec), fend; !fd_ec && f != fend;
             f.increment(fd_ec)) {
            struct stat st {};
            if (::stat(f->path().c_str(), &st) != 0) continue;
            if (st.st_dev != mine.st_dev || st.st_ino != mine.st_ino) continue;
            if (pid == std::to_string(::getpid()) &&
                f->path().filename() == fs::path(self).filename()) {
                continue;
            }
            return true;
        }
    }
    return false;
}

// Whether a program still holds the file open: it may go on writing, and bringing it in now
// would cut it. A write lease is granted only while no other descriptor is open on the file;
// where none can be taken (another owner's file without the right, a file system without
// leases), the open descriptors in /proc tell. Once the mount covers the folder no new open can
// reach the file by its path, so the answer holds while it is copied.
bool held_open(int fd) {
    if (::fcntl(fd, F_SETLEASE, F_WRLCK) == 0) {
        (void)::fcntl(fd, F_SETLEASE, F_UNLCK);
        return false;
    }
    if (errno == EAGAIN) return true;
    return open_elsewhere(fd);
}

void bring_folder(int dir, const fs::path& into, const fs::path& rel, Underneath::Brought& out) {
    for (const auto& name : names_in(dir)) {
        const auto here = rel / name;
        struct stat st {};
        if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            out.left.push_back(here.string());
            continue;
        }
        const auto target = into / here;
        if (S_ISDIR(st.st_mode)) {
            base::Fd sub(
                ::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            std::error_code ec;
            if (!sub || (!fs::create_directory(target, ec) && !fs::is_directory(target, ec))) {
                out.left.push_back(here.string());
                continue;
            }
            bring_folder(sub.get(), into, here, out);
            (void)::unlinkat(dir, name.c_str(), AT_REMOVEDIR);  // stays when something is left
            continue;
        }
        // Only plain files are saves; opening anything else (a pipe) could block.
        if (!S_ISREG(st.st_mode)) {
            out.left.push_back(here.string());
            continue;
        }
        base::Fd from(::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        // Still open: left in sight, and brought in at a later try once it is closed.
        if (!from || held_open(from.get()) || !copy_whole(from.get(), target, st.st_mode) ||
            ::unlinkat(dir, name.c_str(), 0) != 0) {
            out.left.push_back(here.string());
            continue;
        }
        ++out.files;
    }
}

// Whether every entry below `dir` could be brought in now.
bool all_bringable(int dir) {
    for (const auto& name : names_in(dir)) {
        struct stat st {};
        if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
        if (S_ISDIR(st.st_mode)) {
            const base::Fd sub(
                ::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (!sub || !all_bringable(sub.get())) return false;
            continue;
        }
        if (!S_ISREG(st.st_mode)) return false;
        const base::Fd f(
            ::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        if (!f || held_open(f.get())) return false;
    }
    return true;
}

}  // namespace

bool bringable(const fs::path& folder) {
    const base::Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    return dir && all_bringable(dir.get());
}

bool holds_entries(const fs::path& folder) {
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    return !ec && it != fs::directory_iterator();
}

Underneath::Underneath(fs::path folder, base::Fd fd)
    : folder_(std::move(folder)), fd_(std::move(fd)) {}

std::expected<Underneath, std::string> Underneath::hold(const fs::path& folder) {
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return std::unexpected(fmt::format("mkdir {}: {}", folder.string(), ec.message()));
    base::Fd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd) {
        return std::unexpected(fmt::format("open {}: {}", folder.string(), std::strerror(errno)));
    }
    return Underneath(folder, std::move(fd));
}

void Underneath::open_to_writes() const {
    (void)::fchmod(fd_.get(), kWritable);
}

void Underneath::close_to_writes() const {
    (void)::fchmod(fd_.get(), kSealed);
}

bool Underneath::covered() const {
    struct stat held {};
    struct stat now {};
    if (::fstat(fd_.get(), &held) != 0) return false;
    // A path that cannot be looked at has something other than the held folder on it.
    if (::stat(folder_.c_str(), &now) != 0) return true;
    return held.st_dev != now.st_dev || held.st_ino != now.st_ino;
}

Underneath::Brought Underneath::bring_in() const {
    Brought out;
    bring_folder(fd_.get(), folder_, {}, out);
    return out;
}

}  // namespace tundro::mounts
