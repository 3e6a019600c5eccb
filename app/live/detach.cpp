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
#include <sstream>

#include "base/spawn.h"

namespace tundro::live {
namespace {

constexpr const char* kFusermount = "/usr/bin/fusermount3";
constexpr auto kRunLimit = std::chrono::seconds(30);

std::string unescaped(std::string_view field) {
    std::string out;
    for (std::size_t i = 0; i < field.size(); ++i) {
        if (field[i] == '\\' && i + 3 < field.size() && field[i + 1] >= '0' &&
            field[i + 1] <= '3' && field[i + 2] >= '0' && field[i + 2] <= '7' &&
            field[i + 3] >= '0' && field[i + 3] <= '7') {
            out += static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 +
                                     (field[i + 3] - '0'));
            i += 3;
        } else {
            out += field[i];
        }
    }
    return out;
}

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
    std::istringstream lines{std::string(mountinfo)};
    for (std::string line; std::getline(lines, line);) {
        std::istringstream fields(line);
        std::vector<std::string> parts;
        for (std::string f; fields >> f;)
            parts.push_back(std::move(f));
        // id parent dev root point options [optional…] - fstype source super-options
        const auto dash = std::ranges::find(parts, "-");
        if (parts.size() < 5 || dash == parts.end() || dash + 1 == parts.end()) continue;
        const std::string& type = *(dash + 1);
        if (type != "fuse" && !type.starts_with("fuse.")) continue;
        out.push_back(unescaped(parts[4]));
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
