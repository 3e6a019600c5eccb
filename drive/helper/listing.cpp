/*
 * Turns the app's description of a project's folders and files into the flat paths a mount shows,
 * and keeps a copy on disk for when the app gives no usable answer. obtain_listing drives the
 * exchange: fetch_tree gathers the parts through the Link, a complete tree goes to save_listing,
 * and a failed fetch falls back to load_listing. Both sources pass through the same protocol
 * readers, so layout can take either tree. Failures travel as text in std::expected, except in
 * save_listing, which gives up quietly.
 */
#include "drive/helper/listing.h"

#include <errno.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <map>
#include <set>
#include <system_error>
#include <unordered_map>
#include <unordered_set>

#include "base/hash.h"
#include "base/json_read.h"
#include "base/log.h"

namespace tundro::helper {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;
using protocol::TreeFile;
using protocol::TreeFolder;

// Counted afresh for each part, so a listing in four parts may take close to two minutes in all.
constexpr auto kPartLimit = std::chrono::seconds(30);

// A name becomes exactly one path component, so whatever would split the path or redirect it is
// refused. The length 2 is spelled out because a plain literal would end at the NUL and leave it
// out of the search.
bool valid_name(std::string_view name) {
    return !name.empty() && name != "." && name != ".." &&
           name.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos;
}

// Folder id to its path; folders with a bad name on the way up, or in a cycle, have none.
std::map<std::string, std::string> folder_paths(const std::vector<TreeFolder>& folders) {
    // The views and pointers borrow from `folders`, which must stay unchanged while they are used.
    // If an id occurs twice, the later folder is the one found as a parent.
    std::unordered_map<std::string_view, const TreeFolder*> by_id;
    for (const auto& folder : folders)
        by_id[folder.id] = &folder;

    std::map<std::string, std::string> paths;
    for (const auto& folder : folders) {
        // Fresh for each starting folder: it holds the ids on this one walk upwards, so siblings
        // may pass through the same ancestors.
        std::unordered_set<std::string_view> visited;
        std::vector<std::string_view> names;
        const TreeFolder* current = &folder;
        bool shown = true;
        for (;;) {
            // An id met twice means the parents form a ring, such as a -> b -> a, and without this
            // test the walk would never end. A bad name on any ancestor drops the starting folder
            // as well.
            if (!visited.insert(current->id).second || !valid_name(current->name)) {
                shown = false;
                break;
            }
            names.push_back(current->name);
            if (!current->parent_id) break;
            const auto parent = by_id.find(*current->parent_id);
            if (parent == by_id.end()) break;  // an orphan sits at the top
            current = parent->second;
        }
        if (!shown) continue;
        std::string path;
        // The walk collected names from the folder upwards, so they are joined backwards: c, b, a
        // becomes "a/b/c".
        for (auto it = names.rbegin(); it != names.rend(); ++it) {
            if (!path.empty()) path.push_back('/');
            path.append(*it);
        }
        paths[folder.id] = std::move(path);
    }
    return paths;
}

// Files are opened close-on-exec: the mount tools run as children of the helper.
bool write_file(const std::filesystem::path& path, std::string_view text) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    bool ok = true;
    // write may take only part of the text, so the loop goes on with what is left. A result of 0
    // counts as failure, since repeating it could go on forever. Empty text still leaves an empty
    // file.
    while (ok && !text.empty()) {
        const ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0 && errno == EINTR) continue;
        ok = n > 0;
        if (ok) text.remove_prefix(static_cast<std::size_t>(n));
    }
    // close comes first in the condition so that it runs after a failed write too; its own error
    // also fails the save, as some file systems report write errors only here.
    return ::close(fd) == 0 && ok;
}

// The whole file, or nothing on any error: text read before a failure is dropped. An empty file
// gives an empty string, not nullopt.
std::optional<std::string> read_file(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::string text;
    std::array<char, 65536> chunk{};
    for (;;) {
        const ssize_t n = ::read(fd, chunk.data(), chunk.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            ::close(fd);
            return std::nullopt;
        }
        if (n == 0) break;
        text.append(chunk.data(), static_cast<std::size_t>(n));
    }
    ::close(fd);
    return text;
}

// Writes an absent value as an explicit null, which keeps it distinct from an empty string or a
// size of 0.
template <typename T>
ordered_json or_null(const std::optional<T>& value) {
    return value ? ordered_json(*value) : ordered_json(nullptr);
}

// The keys here must match what load_listing and the protocol's tree readers look for; a renamed
// key makes listings saved earlier unreadable. ordered_json keeps the keys in the order they are
// added.
ordered_json saved_json(std::string_view project_id, const Tree& tree) {
    ordered_json folders = ordered_json::array();
    for (const auto& f : tree.folders) {
        folders.push_back(
            ordered_json{{"id", f.id}, {"parent_id", or_null(f.parent_id)}, {"name", f.name}});
    }
    ordered_json files = ordered_json::array();
    for (const auto& f : tree.files) {
        files.push_back(ordered_json{{"id", f.id},
                                     {"folder_id", or_null(f.folder_id)},
                                     {"name", f.name},
                                     {"size", or_null(f.size)},
                                     {"modified_at", f.modified_at},
                                     {"kind", f.kind},
                                     {"version", or_null(f.version)}});
    }
    ordered_json out;
    out["project_id"] = project_id;
    out["folders"] = std::move(folders);
    out["files"] = std::move(files);
    return out;
}

// An answer's list under `key`: absent is empty, anything else must read whole.
template <typename T, typename Read>
std::expected<void, std::string> append_part(const json& answer, std::string_view key, Read read,
                                             std::vector<T>& into) {
    const auto it = answer.find(key);
    if (it == answer.end()) return {};
    auto items = read(*it);
    if (!items) return std::unexpected(fmt::format("tree: {}: {}", key, items.error().message()));
    // Appended rather than assigned, since a listing's folders and files may be spread over
    // several answers. The items are moved out of a local result that ends here.
    into.insert(into.end(), std::make_move_iterator(items->begin()),
                std::make_move_iterator(items->end()));
    return {};
}

}  // namespace

// The tag changes when the content does, as far as the listing tells. An empty version counts as
// none: with modified_at 1700000000 the tag is "t1700000000".
std::string file_tag(const TreeFile& file) {
    if (file.version && !file.version->empty()) return *file.version;
    return fmt::format("t{}", file.modified_at);
}

// Files come first, because a folder goes into dirs only once it is known that no shown file lies
// below it. A file is skipped when its name is bad or its folder has no path.
Layout layout(const Tree& tree) {
    const auto paths = folder_paths(tree.folders);
    Layout out;
    std::unordered_set<std::string> taken;
    // Every folder that holds a shown file at some depth.
    std::unordered_set<std::string> holding;
    for (const auto& file : tree.files) {
        if (!valid_name(file.name)) continue;
        std::string path;
        if (file.folder_id) {
            const auto folder = paths.find(*file.folder_id);
            if (folder == paths.end()) continue;
            path = folder->second + "/" + file.name;
        } else {
            path = file.name;
        }
        // The first file in the listing's order claims the path; a later one with the same path
        // gets no entry in files or ids.
        if (!taken.insert(path).second) continue;
        // Marks each ancestor: "a/b/c.txt" adds "a" and then "a/b". A file at the top has no slash
        // and marks nothing.
        for (std::size_t slash = path.find('/'); slash != std::string::npos;
             slash = path.find('/', slash + 1)) {
            holding.insert(path.substr(0, slash));
        }
        // The path is moved away here, so this has to come after the loop that cuts it up. files
        // and ids grow together, which keeps their indexes matched.
        out.files.push_back(
            LayoutFile{std::move(path), file_tag(file), file.size.value_or(0), file.modified_at});
        out.ids.push_back(file.id);
    }
    for (const auto& [id, path] : paths) {
        if (!holding.contains(path)) out.dirs.push_back(path);
    }
    // `paths` is ordered by folder id, not by path, so the promised order has to be made here.
    std::stable_sort(out.dirs.begin(), out.dirs.end());
    return out;
}

std::string safe_project(std::string_view project_id) {
    std::string name;
    for (const char c : project_id) {
        const auto byte = static_cast<unsigned char>(c);
        // In UTF-8 the bytes after a character's first have the form 10xxxxxx. "é" is C3 A9: C3
        // gives the "_" and A9 is skipped, so one character becomes one "_".
        if ((byte & 0xC0) == 0x80) continue;  // the rest of a character already replaced
        const bool keep =
            (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
        name.push_back(keep ? c : '_');
    }
    // Reached for an empty id, or one made of continuation bytes alone; the file name then still
    // has a part before the dash.
    if (name.empty()) name.push_back('_');
    // The hash covers the raw id, so "a b" and "a_b" both clean to "a_b" but get different
    // endings. The mask keeps the low 32 bits, which fit the 8 digits.
    return fmt::format("{}-{:08x}", name, base::fnv1a64(project_id) & 0xffffffffULL);
}

std::filesystem::path tree_file_in(const std::filesystem::path& cache_dir,
                                   std::string_view project_id) {
    return cache_dir / "trees" / (safe_project(project_id) + ".json");
}

void save_listing(const std::filesystem::path& file, std::string_view project_id,
                  const Tree& tree) {
    std::error_code ec;
    std::filesystem::create_directories(file.parent_path(), ec);
    std::string text;
    // dump throws when a string isn't valid UTF-8. Nothing has been written by then, so the
    // earlier listing stays as it was.
    try {
        text = saved_json(project_id, tree).dump();
    } catch (const std::exception&) {
        return;
    }
    // The temporary lies in the same folder, which lets rename replace the target in one step: a
    // reader sees the old listing or the new one, not half of either.
    auto temporary = file;
    temporary.replace_extension("tmp");
    if (!write_file(temporary, text)) {
        std::filesystem::remove(temporary, ec);
        return;
    }
    std::filesystem::rename(temporary, file, ec);
}

std::expected<Tree, std::string> load_listing(const std::filesystem::path& file,
                                              std::string_view project_id) {
    const auto text = read_file(file);
    if (!text) return std::unexpected(std::string("no saved listing"));
    auto value = base::parse_json_unique_keys(*text);
    if (!value) return std::unexpected(value.error().message());
    if (!value->is_object()) return std::unexpected(std::string("expected struct Tree"));
    base::JsonReader r(*value);
    const auto saved_for = r.required<std::string>("project_id");
    const auto folders = r.required<json>("folders");
    const auto files = r.required<json>("files");
    if (!r.ok()) return std::unexpected(r.error().message());
    // The file name carries only 32 bits of hash, so it can't prove whose listing this is; the id
    // stored inside decides.
    if (saved_for != project_id) {
        return std::unexpected(std::string("the saved listing is another project's"));
    }
    Tree tree;
    auto read_folders = protocol::read_tree_folders(folders);
    if (!read_folders) return std::unexpected(read_folders.error().message());
    auto read_files = protocol::read_tree_files(files);
    if (!read_files) return std::unexpected(read_files.error().message());
    tree.folders = std::move(*read_folders);
    tree.files = std::move(*read_files);
    return tree;
}

std::expected<Tree, std::string> fetch_tree(Link& link, const std::string& project_id,
                                            std::stop_token stop) {
    // The request lives for the whole loop so that later parts still find their waiter; each
    // return gives the number back.
    auto request = link.ask(json{{"event", "need_tree"}, {"project_id", project_id}});
    Tree tree;
    for (;;) {
        auto answer = request.next(stop, kPartLimit);
        // A timeout, a closed link and a stop all end here with the same text, and the parts
        // gathered so far are dropped.
        if (!answer)
            return std::unexpected(std::string("ORVEL Tundro didn't send the project's files"));
        if (const auto error = answer->find("error");
            error != answer->end() && error->is_string()) {
            return std::unexpected(error->get<std::string>());
        }
        if (auto ok = append_part(*answer, "folders", protocol::read_tree_folders, tree.folders);
            !ok) {
            return std::unexpected(ok.error());
        }
        if (auto ok = append_part(*answer, "files", protocol::read_tree_files, tree.files); !ok) {
            return std::unexpected(ok.error());
        }
        const auto done = answer->find("done");
        // Only an explicit false asks for another part. An answer without "done", or with one that
        // isn't a boolean, completes the listing, so an app that sends everything at once needs no
        // marker.
        if (done == answer->end() || !done->is_boolean() || done->get<bool>()) return tree;
    }
}

std::expected<Tree, std::string> obtain_listing(Link& link,
                                                const std::optional<std::filesystem::path>& file,
                                                const std::string& project_id,
                                                std::string_view name, std::stop_token stop) {
    auto fetched = fetch_tree(link, project_id, std::move(stop));
    if (fetched) {
        // Saved only when every part arrived, so a broken fetch can't replace a good listing. An
        // empty project is a success and is saved too.
        if (file) save_listing(*file, project_id, *fetched);
        return fetched;
    }
    // The app's own error goes no further than the log line. When there is no usable saved listing
    // either, the caller gets the general sentence below.
    if (file) {
        if (auto saved = load_listing(*file, project_id)) {
            base::log("no tree from the app ({}); using the last one", fetched.error());
            return saved;
        }
    }
    return std::unexpected(
        fmt::format("Couldn't list {}. Check the connection and try again.", name));
}

}  // namespace tundro::helper
