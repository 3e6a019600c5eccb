/*
 * Lists the regular files below a folder with an explicit stack instead of recursion. Each folder
 * is opened, its entries are examined relative to that descriptor, files go into the result and
 * subfolders back on the stack. Only a bad root fails the walk; trouble further down just leaves
 * entries out.
 */
#include "engine/watch/walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <limits>
#include <memory>
#include <utility>
#include <vector>

#include "common/watch/skip.h"
#include "engine/transfer/progress.h"

namespace tundro::watch {
namespace {

struct DirCloser {
    void operator()(DIR* d) const { ::closedir(d); }
};

struct Folder {
    std::filesystem::path path;
    std::string rel;
};

}  // namespace

std::int64_t mtime_ns(std::int64_t seconds, std::int64_t nanoseconds) {
    constexpr std::int64_t max = std::numeric_limits<std::int64_t>::max();
    constexpr std::int64_t giga = 1'000'000'000;
    if (seconds < 0 || (seconds == 0 && nanoseconds < 0)) return 0;
    // Dividing the room left avoids an overflow in the product. 9223372036 s with 854775807 ns
    // just fits; one nanosecond more is clamped.
    if (seconds > (max - nanoseconds) / giga) return max;
    return seconds * giga + nanoseconds;
}

std::optional<Scan> walk(const std::filesystem::path& root) {
    struct stat st {};
    if (::stat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
    Scan out;
    // Folders wait as paths, not open descriptors, so a wide tree cannot run out of them.
    std::vector<Folder> stack{{root, {}}};
    bool top = true;
    while (!stack.empty()) {
        Folder folder = std::move(stack.back());
        stack.pop_back();
        // Only the root may be a link. O_NOFOLLOW also stops a subfolder that was swapped for a
        // link after it was listed.
        const int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (top ? 0 : O_NOFOLLOW);
        top = false;
        const int fd = ::open(folder.path.c_str(), flags);
        if (fd < 0) continue;
        const std::unique_ptr<DIR, DirCloser> dir(::fdopendir(fd));
        // On success the DIR owns the descriptor and closes it; only a failed fdopendir leaves
        // that to us.
        if (!dir) {
            ::close(fd);
            continue;
        }
        const int dfd = ::dirfd(dir.get());
        while (const dirent* e = ::readdir(dir.get())) {
            const std::string_view raw = e->d_name;
            if (raw == "." || raw == "..") continue;
            if (skipped(transfer::lossy_utf8(raw))) continue;
            struct stat es {};
            if (::fstatat(dfd, e->d_name, &es, AT_SYMLINK_NOFOLLOW) != 0) continue;
            std::string rel = folder.rel;
            if (!rel.empty()) rel += '/';
            rel += raw;
            if (S_ISREG(es.st_mode)) {
                out.emplace(std::move(rel),
                            Seen{folder.path / raw, static_cast<std::uint64_t>(es.st_size),
                                 mtime_ns(es.st_mtim.tv_sec, es.st_mtim.tv_nsec)});
            } else if (S_ISDIR(es.st_mode)) {
                stack.push_back({folder.path / raw, std::move(rel)});
            }
        }
    }
    return out;
}

}  // namespace tundro::watch
