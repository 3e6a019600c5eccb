/*
 * Turns the paths of one download into relative paths that do not clash, by adding " (2)", " (3)"
 * and so on. A path is first split and cleaned by paths::safe_relative_path, then its lower-cased
 * form is looked up among the files and folders handed out so far, and the chosen name is recorded
 * for the next call. With a root set, planning also looks at the disk, but it creates nothing
 * there. Paths known beforehand have to be reserved before planning starts, since a name already
 * handed out is not changed later.
 */
#include "engine/paths/folder_plan.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <span>

#include "engine/paths/paths.h"
#include "engine/text/unicode_text.h"

namespace tundro {

namespace {

// Must stay lower-case, because ascii_iequals folds its first argument alone.
constexpr std::string_view hashlist_folder = "ascmhl";

// Guards the back() and size() - 1 in the planners, which are undefined or wrap around on an empty
// list. safe_relative_path reports an empty result as an error, so reaching the abort means that
// promise was broken.
void require_segments(const std::vector<std::string>& segments) {
    if (segments.empty()) {
        std::fputs("at least one segment\n", stderr);
        std::abort();
    }
}

// The folder prefix joined with "/" and followed by "/", ready for a candidate name.
std::string prefix_text(std::span<const std::string> folders) {
    std::string out;
    for (const std::string& folder : folders) {
        out += folder;
        out += '/';
    }
    return out;
}

// Folds A-Z in `a` but compares `b` as it stands, so `b` has to be lower-case already.
bool ascii_iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (x != b[i]) return false;
    }
    return true;
}

// The caller lower-cases the name first, so a suffix written in capitals is caught too.
bool ends_with_partial_suffix(std::string_view lowered) {
    return lowered.ends_with(paths::partial_suffix);
}

}  // namespace

// The root is what makes plan_on_disk look at the disk; without one it falls back to plan().
FolderPlan FolderPlan::for_download(std::filesystem::path root) {
    FolderPlan plan;
    plan.root_ = std::move(root);
    return plan;
}

// A name not seen before gives 1, which the planners read as "try the name itself, without a
// number".
std::uint32_t FolderPlan::first_number(const std::string& key) const {
    const auto it = next_number_.find(key);
    return it == next_number_.end() ? 1 : it->second;
}

void FolderPlan::reserve(std::string_view relative_path) {
    const std::string key = unicode::to_lower(relative_path);
    // Adds each parent in turn: "A/b/C.txt" puts "a" and "a/b" among the folders, and the whole
    // key "a/b/c.txt" among the files.
    for (auto slash = key.find('/'); slash != std::string::npos; slash = key.find('/', slash + 1))
        folders_.insert(key.substr(0, slash));
    taken_.insert(key);
}

void FolderPlan::reserve_folders(std::string_view path) {
    auto segments = paths::safe_relative_path(path);
    // A refused path is passed over silently here; planning the same path returns the error.
    if (!segments || segments->empty()) return;
    // Done with a root only, to match plan(), which leaves this name as it is. The folders marked
    // here must be the ones planned later.
    if (root_) rename_hashlist_folder(*segments);
    take_folders(std::span(*segments).first(segments->size() - 1));
}

// Folders count as well as files, since one directory cannot hold a file and a folder of the same
// name.
bool FolderPlan::free(const std::string& key) const {
    return !taken_.contains(key) && !folders_.contains(key);
}

void FolderPlan::take_folders(std::span<const std::string> folders) {
    std::string key;
    for (const std::string& folder : folders) {
        if (!key.empty()) key += '/';
        key += unicode::to_lower(folder);
        folders_.insert(key);
    }
}

void FolderPlan::place_folder(const std::filesystem::path& parent, std::string_view above,
                              std::string& segment) {
    const std::filesystem::path wanted = parent / segment;
    // Keyed by the path as spelled, under a parent that has itself been placed already, so later
    // files below the same folder follow it to its new name.
    if (const auto moved = moved_folders_.find(wanted.native()); moved != moved_folders_.end()) {
        segment = moved->second;
        return;
    }
    // lstat does not follow links, so a symbolic link counts as "not a folder" even when it leads
    // to one; create_dirs_inside refuses such links. A name that is missing passes, as the folder
    // can still be made.
    const auto not_a_folder = [&](const std::string& candidate) {
        struct stat status {};
        return ::lstat((parent / candidate).c_str(), &status) == 0 && !S_ISDIR(status.st_mode);
    };
    if (!not_a_folder(segment)) return;
    // Something other than a folder stands where the download needs one: the folder is
    // numbered, as a name taken within the download is, and every file in it follows.
    std::string candidate;
    // With a plain file "clip" on disk, "clip/a.txt" goes under "clip (2)", or "clip (3)" if a
    // planned file or another non-folder holds that name.
    for (std::uint32_t n = 2;; ++n) {
        candidate = paths::numbered(segment, n);
        const std::string key = std::string(above) + unicode::to_lower(candidate);
        // A folder of that name (of this download, or on disk from an earlier run) is joined.
        if (!taken_.contains(key) && !not_a_folder(candidate)) break;
    }
    moved_folders_.emplace(wanted.native(), candidate);
    segment = std::move(candidate);
}

bool FolderPlan::rename_hashlist_folder(std::vector<std::string>& segments) const {
    std::string& first = segments.front();
    if (!ascii_iequals(first, hashlist_folder)) return false;
    // Keeps the spelling it was given: "ASCMHL/x" becomes "ASCMHL (2)/x".
    first = paths::numbered(first, 2);
    return true;
}

std::expected<std::vector<std::string>, UnsafePath> FolderPlan::plan(std::string_view path) {
    auto segments = paths::safe_relative_path(path);
    if (!segments) return std::unexpected(segments.error());
    require_segments(*segments);
    const std::string name = segments->back();
    const std::string prefix = prefix_text(std::span(*segments).first(segments->size() - 1));
    // Numbers already handed out for this name are taken; start after them.
    const std::string memo = unicode::to_lower(prefix + name) + "\n";
    std::uint32_t n = first_number(memo);
    std::string candidate = n < 2 ? name : paths::numbered(name, n);
    for (;;) {
        std::string key = unicode::to_lower(prefix + candidate);
        if (free(key)) {
            taken_.insert(std::move(key));
            break;
        }
        n = std::max<std::uint32_t>(n, 1) + 1;
        candidate = paths::numbered(name, n);
    }
    next_number_[memo] = std::max<std::uint32_t>(n, 1) + 1;
    take_folders(std::span(*segments).first(segments->size() - 1));
    segments->back() = std::move(candidate);
    return segments;
}

std::expected<std::vector<std::string>, UnsafePath> FolderPlan::plan_on_disk(std::string_view path,
                                                                             bool has_checksum,
                                                                             std::uint64_t size) {
    if (!root_) return plan(path);
    auto segments = paths::safe_relative_path(path);
    if (!segments) return std::unexpected(segments.error());
    require_segments(*segments);
    // A file named like the hash-list folder is numbered from its own name, as any clash is.
    const std::string given = segments->back();
    // The rename has to run first, as it changes the segments; the size then tells whether the
    // renamed segment was the file itself or a folder above it.
    const bool hashlist_file = rename_hashlist_folder(*segments) && segments->size() == 1;

    const std::string name = hashlist_file ? given : segments->back();
    // Such a name takes its number at the very end. With the suffix still last, the loop below
    // would refuse every candidate and not finish.
    const bool partial_name = ends_with_partial_suffix(unicode::to_lower(name));
    std::filesystem::path folder = *root_;
    std::string above;  // the key of the folders placed so far, followed by "/"
    for (std::size_t i = 0; i + 1 < segments->size(); ++i) {
        // The segment is changed in place, and `folder` and `above` are extended with the changed
        // name, so the next level is checked where it will really lie.
        place_folder(folder, above, (*segments)[i]);
        folder /= (*segments)[i];
        above += unicode::to_lower((*segments)[i]) + "/";
    }
    const std::string prefix = prefix_text(std::span(*segments).first(segments->size() - 1));

    const auto free_on_disk = [&](const std::string& candidate) {
        const std::filesystem::path target = folder / candidate;
        struct stat status {};
        if (::lstat(target.c_str(), &status) == 0) {
            // With a checksum and a size of 100, an existing regular file of 100 bytes keeps the
            // name, while one of 90 bytes pushes the download on to the next number.
            const bool same_file = S_ISREG(status.st_mode) && has_checksum &&
                                   static_cast<std::uint64_t>(status.st_size) == size;
            if (!same_file) return false;
        }
        std::string partial = target.native();
        partial += paths::partial_suffix;
        // Anything at the partial file's path rules the name out, even when the file itself
        // matched.
        return ::lstat(partial.c_str(), &status) != 0;
    };

    const auto numbered = [&](std::uint32_t n) {
        return partial_name ? paths::numbered_plain(name, n) : paths::numbered(name, n);
    };
    // Keyed apart from plan()'s numbers: a partial file's name is numbered differently.
    const std::string memo = unicode::to_lower(prefix + name) + (partial_name ? "\np" : "\n");
    // A file named "ascmhl" starts at 2, so its bare name is not tried: it becomes "ascmhl (2)",
    // and the next one "ascmhl (3)".
    std::uint32_t n = std::max<std::uint32_t>(first_number(memo), hashlist_file ? 2 : 1);
    std::string candidate = n < 2 ? name : numbered(n);
    for (;;) {
        std::string key = unicode::to_lower(prefix + candidate);
        std::string partial_key = key + std::string(paths::partial_suffix);
        // The sets are asked before the disk, which spares the lstat calls for names already
        // planned. The partial name is checked and taken along with the file's own, so no other
        // planned file lands on it while this one is being written.
        if (free(key) && free(partial_key) &&
            !ends_with_partial_suffix(unicode::to_lower(candidate)) && free_on_disk(candidate)) {
            taken_.insert(std::move(key));
            taken_.insert(std::move(partial_key));
            break;
        }
        n = std::max<std::uint32_t>(n, 1) + 1;
        candidate = numbered(n);
    }
    next_number_[memo] = std::max<std::uint32_t>(n, 1) + 1;
    take_folders(std::span(*segments).first(segments->size() - 1));
    segments->back() = std::move(candidate);
    return segments;
}

}  // namespace tundro
