/*
 * Turns dropped paths into a list of regular files, then derives the folder set, total size and
 * root name from that list, so a folder without files leaves no trace. plan_drop takes a dropped
 * file as it is and hands a folder to walk, which goes through the tree with its own stack. Local
 * paths keep the raw bytes the disk needs, while paths inside the send are made UTF-8 and their
 * folder names cleaned. Unreadable entries inside a folder are passed over, but a dropped path
 * that can't be examined fails the plan.
 */
#include "engine/send/plan.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <limits>
#include <memory>
#include <set>

#include "engine/text/unicode_text.h"
#include "engine/transfer/progress.h"

namespace tundro::send {
namespace {

using transfer::lossy_utf8;

// Sets len even when the answer is false, so the caller can always move on. C2 85 gives true with
// len 2; C2 A9 gives false with len 1, and A9 is looked at next.
bool is_control(std::string_view text, std::size_t at, std::size_t* len) {
    const auto b = static_cast<unsigned char>(text[at]);
    *len = 1;
    if (b < 0x20 || b == 0x7F) return true;
    // U+0080..U+009F is C2 80..C2 9F.
    if (b == 0xC2 && at + 1 < text.size()) {
        const auto n = static_cast<unsigned char>(text[at + 1]);
        if (n >= 0x80 && n <= 0x9F) {
            *len = 2;
            return true;
        }
    }
    return false;
}

struct DirClose {
    void operator()(DIR* d) const { ::closedir(d); }
};

struct Item {
    std::string path;                // local path of the folder
    std::vector<std::string> names;  // its folder names inside the send, uncleaned
};

// A name that cleans to nothing is left out, so its files land one level up: "a", " ", "b" gives
// "a/b".
std::string folder_path_of(const std::vector<std::string>& names) {
    std::string out;
    for (const auto& n : names) {
        const std::string clean = clean_segment(lossy_utf8(n));
        if (clean.empty()) continue;
        if (!out.empty()) out += '/';
        out += clean;
    }
    return out;
}

// Walks one dropped folder; its files, sorted by rel_path, are appended to files.
void walk(const std::filesystem::path& root, std::vector<std::string> first,
          std::vector<Planned>& files) {
    std::vector<Planned> found;
    std::vector<Item> stack;
    stack.push_back({root.string(), std::move(first)});
    std::vector<std::string> entries;
    while (!stack.empty()) {
        Item item = std::move(stack.back());
        stack.pop_back();
        // A folder that can't be opened is skipped with all it holds, and the walk goes on with
        // the rest of the stack.
        const int fd = ::open(item.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
        if (fd < 0) continue;
        // Once fdopendir succeeds the DIR owns fd and closedir closes it; only on failure must fd
        // be closed by hand.
        std::unique_ptr<DIR, DirClose> dir(::fdopendir(fd));
        if (!dir) {
            ::close(fd);
            continue;
        }
        entries.clear();
        while (const dirent* e = ::readdir(dir.get())) {
            const std::string_view n = e->d_name;
            if (n.starts_with('.')) continue;  // hidden, and "." and ".."
            entries.emplace_back(n);
        }
        std::ranges::stable_sort(entries);
        const std::string folder_path = folder_path_of(item.names);
        // Going backwards makes the stack hand subfolders back in byte order.
        for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
            struct stat st {};
            if (::fstatat(::dirfd(dir.get()), it->c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
                continue;
            }
            std::string local = item.path;
            if (!local.ends_with('/')) local += '/';
            local += *it;
            if (S_ISREG(st.st_mode)) {
                std::string name = lossy_utf8(*it);
                std::string rel = folder_path.empty() ? name : folder_path + "/" + name;
                found.push_back(Planned{.local_path = std::move(local),
                                        .rel_path = std::move(rel),
                                        .folder_path = folder_path,
                                        .name = std::move(name),
                                        .size = static_cast<std::uint64_t>(st.st_size),
                                        .mtime = mtime_ns(st)});
            } else if (S_ISDIR(st.st_mode)) {
                std::vector<std::string> names = item.names;
                names.push_back(*it);
                stack.push_back({std::move(local), std::move(names)});
            }
        }
    }
    // Sort positions, not the records: moving whole records is most of the cost of a big drop.
    std::vector<std::uint32_t> order(found.size());
    for (std::uint32_t i = 0; i < order.size(); ++i)
        order[i] = i;
    // Equal rel_paths, as when two folder names clean to the same text, keep the order they were
    // found in. Only found is sorted, so files of earlier drops stay in front.
    std::ranges::stable_sort(
        order, {}, [&](std::uint32_t i) -> const std::string& { return found[i].rel_path; });
    files.reserve(files.size() + found.size());
    for (const std::uint32_t i : order)
        files.push_back(std::move(found[i]));
}

}  // namespace

std::string name_of(const std::filesystem::path& p) {
    auto name = p.filename();
    if (name.empty()) name = p.parent_path().filename();  // "dir/" names dir
    return name.string();
}

std::int64_t mtime_ns(const struct stat& st) {
    if (st.st_mtim.tv_sec < 0) return 0;
    constexpr std::int64_t max = std::numeric_limits<std::int64_t>::max();
    const auto sec = static_cast<std::int64_t>(st.st_mtim.tv_sec);
    // Tested before multiplying, as signed overflow is undefined. With tv_nsec 0 the last second
    // that fits is 9223372036; 9223372037 gives max.
    if (sec > (max - st.st_mtim.tv_nsec) / 1'000'000'000) return max;
    return sec * 1'000'000'000 + st.st_mtim.tv_nsec;
}

std::size_t char_count(std::string_view text) {
    return static_cast<std::size_t>(std::ranges::count_if(
        text, [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

std::string_view first_chars(std::string_view text, std::size_t n) {
    std::size_t seen = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
            // The cut falls where the next character starts, so none is split: the bytes 68 C3 A9
            // 79 with n = 2 give the first three. A text of n characters or fewer comes back
            // whole. The view shares the argument's memory.
            if (seen == n) return text.substr(0, i);
            ++seen;
        }
    }
    return text;
}

std::string clean_segment(std::string_view name) {
    std::string kept;
    kept.reserve(name.size());
    for (std::size_t i = 0; i < name.size();) {
        std::size_t len = 1;
        if (!is_control(name, i, &len)) kept.append(name.substr(i, len));
        i += len;
    }
    // Trimming comes last because removing a control character can bare white space: "Day 1 "
    // followed by byte 07 would otherwise keep its last space.
    return std::string(unicode::trim_white_space(kept));
}

std::string asset_name(std::string_view file_name) {
    std::string_view base = file_name;
    // A dot at position 0 doesn't start an extension, so ".notes" stays whole, while "a.tar.gz"
    // becomes "a.tar".
    if (const auto dot = base.rfind('.'); dot != std::string_view::npos && dot > 0) {
        base = base.substr(0, dot);
    }
    base = unicode::trim_white_space(base);
    // Cutting at 200 characters can leave white space at the new end, so it is trimmed again.
    base = unicode::trim_white_space(first_chars(base, 200));
    return base.empty() ? std::string("Untitled") : std::string(base);
}

std::vector<std::string> folder_set(std::span<const std::string> folder_paths) {
    std::set<std::string, std::less<>> set;
    for (const std::string& path : folder_paths) {
        if (path.empty()) continue;
        // For "a/b/c" the loop adds "a" and "a/b", and the whole path follows after it. A parent
        // is a prefix of its children, so byte order puts it ahead of them.
        for (std::size_t at = path.find('/'); at != std::string::npos;
             at = path.find('/', at + 1)) {
            set.emplace(path.substr(0, at));
        }
        set.emplace(path);
    }
    return {set.begin(), set.end()};
}

std::expected<void, SendError> check_folders(std::span<const std::string> folders) {
    if (folders.size() > kMaxFolders) return std::unexpected(SendError::TooManyFolders{});
    for (const std::string& f : folders) {
        if (char_count(f) > kMaxFolderPathChars) {
            return std::unexpected(SendError::BadFolderName{});
        }
    }
    return {};
}

std::expected<DropPlan, SendError> plan_drop(std::span<const std::filesystem::path> paths) {
    DropPlan plan;
    bool single = false;
    if (paths.size() == 1) {
        struct stat st {};
        single = ::lstat(paths[0].c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    }
    for (const auto& path : paths) {
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0) return std::unexpected(SendError::NothingToUpload{});
        const std::string name = lossy_utf8(name_of(path));
        if (S_ISREG(st.st_mode)) {
            plan.files.push_back(Planned{.local_path = path,
                                         .rel_path = name,
                                         .folder_path = {},
                                         .name = name,
                                         .size = static_cast<std::uint64_t>(st.st_size),
                                         .mtime = mtime_ns(st)});
        } else if (S_ISDIR(st.st_mode)) {
            std::vector<std::string> first;
            // A folder dropped alone gives its name to root_name and not to the paths: Shoot
            // holding a/b.mov gives rel_path "a/b.mov". Dropped beside another path, it gives
            // "Shoot/a/b.mov".
            if (!single) first.push_back(name_of(path));
            walk(path, std::move(first), plan.files);
        }
    }
    if (plan.files.empty()) return std::unexpected(SendError::NothingToUpload{});

    std::vector<std::string> paths_used;
    for (const auto& f : plan.files) {
        // Comparing with the last path only thins out runs of the same folder; folder_set removes
        // the repeats that remain.
        if (!f.folder_path.empty() && (paths_used.empty() || paths_used.back() != f.folder_path)) {
            paths_used.push_back(f.folder_path);
        }
        plan.total_bytes += f.size;
    }
    plan.folders = folder_set(paths_used);
    if (auto ok = check_folders(plan.folders); !ok) return std::unexpected(ok.error());
    if (single) {
        // The view from first_chars points into a temporary, which lasts until root has copied the
        // text. A name that cleans to nothing leaves root_name unset.
        std::string root(first_chars(clean_segment(lossy_utf8(name_of(paths[0]))), 255));
        if (!root.empty()) plan.root_name = std::move(root);
    }
    return plan;
}

}  // namespace tundro::send
