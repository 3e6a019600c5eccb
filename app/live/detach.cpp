// Detaching dead mounts: the mount table read, fusermount3 run without a shell and with a time
// limit, the emptied folder's write access taken away.
#include "app/live/detach.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fstream>

#include "base/mountinfo.h"
#include "base/spawn.h"

namespace tundro::live {
namespace {

constexpr const char* kFusermount = "/usr/bin/fusermount3";
constexpr auto kRunLimit = std::chrono::seconds(30);

std::vector<std::string> mounted_fuse() {
    std::ifstream in("/proc/self/mountinfo");
    return fuse_mount_points(std::string{std::istreambuf_iterator<char>(in), {}});
}

// fusermount3 with these arguments; true when it ended well. Killed past the time limit.
bool fusermount(const std::vector<std::string>& args) {
    std::vector<std::string> argv{kFusermount};
    argv.insert(argv.end(), args.begin(), args.end());
    const auto pid = base::spawn(argv);
    if (!pid) return false;
    const auto ended = base::wait_exit_for(*pid, kRunLimit);
    return ended && ended->ok();
}

bool listed(const std::filesystem::path& folder) {
    return std::ranges::count(mounted_fuse(), folder.string()) > 0;
}

}  // namespace

std::vector<std::string> fuse_mount_points(std::string_view mountinfo) {
    std::vector<std::string> out;
    for (auto& m : base::mountinfo_entries(mountinfo)) {
        if (m.type == "fuse" || m.type.starts_with("fuse.")) out.push_back(std::move(m.point));
    }
    return out;
}

std::vector<std::filesystem::path> detach_dead_mounts(
    std::span<const std::filesystem::path> folders,
    const std::function<void(std::string_view)>& log) {
    std::vector<std::filesystem::path> out;
    for (const auto& folder : folders) {
        if (listed(folder) && !fusermount({"-u", folder.string()}) && listed(folder)) {
            // Still in use: a lazy detach takes it away now and frees it when the last user goes.
            (void)fusermount({"-u", "-z", folder.string()});
        }
        if (listed(folder)) {
            if (log) log(fmt::format("drive: {} stays mounted", folder.string()));
            continue;
        }
        // No plain folder to save into unseen, also where the mount went by itself: the next
        // mount gives write access back.
        const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        const int error = fd < 0 ? errno : ::fchmod(fd, 0555) == 0 ? 0 : errno;
        if (fd >= 0) ::close(fd);
        if (error == 0) {
            out.push_back(folder);
        } else if (error != ENOENT && log) {
            log(fmt::format("drive: {} stays writable ({})", folder.string(),
                            std::generic_category().message(error)));
        }
    }
    return out;
}

}  // namespace tundro::live
