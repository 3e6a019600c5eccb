// Mounting and unmounting projects: the mount folder of a title and its clashes, the mount
// operation with its remembered port, the device id, and the paths the file manager may show.
#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <ranges>

#include "app/live/drive.h"
#include "app/projects/workspaces.h"
#include "engine/drive/lines.h"
#include "engine/drive/livedrive.h"
#include "engine/text/unicode_text.h"

namespace tundro::live {

namespace {

// Decodes one UTF-8 code point at `i`; a bad byte reads as itself (one byte).
char32_t next_point(std::string_view s, std::size_t& i) {
    const auto b = static_cast<unsigned char>(s[i]);
    // The high bits of the lead byte give the length: 110 means two bytes, 1110 three, 11110 four.
    // A stray continuation byte gets length 1.
    const int len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 1;
    // A sequence cut off by the end of the text also falls back to one byte, so the loop below
    // stays within the text.
    if (len == 1 || i + len > s.size()) {
        ++i;
        return b;
    }
    // The mask keeps the payload bits of the lead byte: 0x1F for two bytes, 0x0F for three, 0x07
    // for four. The bytes C2 85 give 2 << 6 | 5 = 0x85.
    char32_t cp = b & (0x7F >> len);
    for (int k = 1; k < len; ++k)
        cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    i += len;
    return cp;
}

// Compares whole components, not characters, so /a/bc is not inside /a/b, while the root itself
// is. Nothing is resolved here, so live_path turns away paths with ".." first.
bool inside(const std::filesystem::path& path, const std::filesystem::path& root) {
    auto p = path.begin();
    for (const auto& part : root) {
        // A root with a trailing slash ends in an empty component, which a deeper path would not
        // match.
        if (part.empty()) continue;
        if (p == path.end() || *p != part) return false;
        ++p;
    }
    return true;
}

}  // namespace

// Makes a single folder name out of a title: "/", ":" and control characters become "-", the ends
// are trimmed, then leading dots go. "..a/b" gives "a-b", and a title with nothing left gives
// "Project".
std::string mount_folder(std::string_view name) {
    std::string mapped;
    for (std::size_t i = 0; i < name.size();) {
        const std::size_t at = i;
        const char32_t cp = next_point(name, i);
        if (cp == U'/' || cp == U':' || cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) {
            mapped += '-';
        } else {
            mapped.append(name.substr(at, i - at));
        }
    }
    std::string out(unicode::trim_white_space(mapped));
    // For a name of dots alone the search returns npos, and erasing that many characters empties
    // the string.
    out.erase(0, out.find_first_not_of('.'));
    return out.empty() ? "Project" : out;
}

std::map<std::string, std::uint16_t> Drive::ports() {
    std::map<std::string, std::uint16_t> out;
    const auto text = host_.setting ? host_.setting("drive_ports") : std::nullopt;
    if (!text) return out;
    const auto json = nlohmann::json::parse(*text, nullptr, false);
    if (!json.is_object()) return out;
    for (const auto& [id, port] : json.items()) {
        // One port that is not an unsigned number up to 65535 discards the whole map, entries
        // already read included; mount_op then sends no remembered port.
        if (!port.is_number_unsigned() || port.get<std::uint64_t>() > 65535) return {};
        out[id] = port.get<std::uint16_t>();
    }
    return out;
}

std::string Drive::device_id() {
    auto current = host_.setting ? host_.setting("drive_device_id") : std::nullopt;
    if (current && !current->empty()) return *current;
    const std::string made = drive::livedrive::new_device_id();
    if (host_.set_setting) host_.set_setting("drive_device_id", made);
    // Reads the setting back so that the answer is what the settings now hold. If nothing was
    // stored, the fresh id is used for this call and the next call makes another.
    current = host_.setting ? host_.setting("drive_device_id") : std::nullopt;
    return current && !current->empty() ? *current : made;
}

// Locks main_ itself, which is why mount_drive ends its own lock scope before calling.
drive::Op Drive::mount_op(const std::string& project_id, const std::string& name) {
    const auto known = ports();
    std::optional<std::uint16_t> port;
    if (const auto it = known.find(project_id); it != known.end()) port = it->second;
    const std::string home = host_.home ? host_.home().value_or("") : "";
    std::optional<std::string> at;
    // With no home folder, or a relative one, the operation carries no mount path.
    if (std::filesystem::path(home).is_absolute()) {
        std::string folder = mount_folder(name);
        {
            const auto m = main_.lock();
            for (const auto& [id, other] : m->drive.wanted) {
                // Titles are compared after mapping, since "a/b" and "a:b" share a folder. If
                // "Cut" is already wanted by another project, project 1a2b3c4d-... gets "Cut
                // (1a2b3c4d)".
                if (id != project_id && mount_folder(other) == folder) {
                    folder = fmt::format("{} ({})", folder, project_id.substr(0, 8));
                    break;
                }
            }
        }
        at = drive::utf8_lossy((std::filesystem::path(home) / "ORVEL" / folder).native());
    }
    return drive::Op::Mount{.req = drive::next_req(),
                            .project_id = project_id,
                            .name = name,
                            .at = std::move(at),
                            .port = port};
}

Result Drive::mount_drive(const std::optional<std::string>& project_id) {
    auto pairs = projects::live_projects(main_, project_id);
    if (!pairs) return std::unexpected(pairs.error());
    auto helper = ensure_started();
    if (!helper) return std::unexpected(helper.error());
    {
        // Old errors are cleared only once the projects are known and the helper has started, so
        // an early return above leaves them in place.
        auto m = main_.lock();
        m->drive.error.reset();
        m->drive.needs_permission = false;
        for (const auto& pair : *pairs)
            m->live_errors.erase(pair.first);
    }
    Result out;
    for (const auto& [id, title] : *pairs) {
        {
            auto m = main_.lock();
            if (m->drive.mounts.contains(id)) continue;
            // Recorded before mount_op runs, so a later project of this loop with the same title
            // sees the clash.
            m->drive.wanted[id] = title;
        }
        // The first failed send ends the loop: later projects are neither wanted nor sent, but
        // operations already sent stand, and wake() still runs.
        if (auto sent = (*helper)->send(mount_op(id, title)); !sent) {
            out = std::unexpected(sent.error().message());
            break;
        }
    }
    wake();
    return out;
}

Result Drive::unmount_drive(const std::optional<std::string>& project_id, bool force) {
    const auto helper = drive_helper();
    std::vector<std::string> ids;
    {
        // The ids are copied out so that the sends below run without the lock. No project id means
        // every mounted project.
        auto m = main_.lock();
        for (const auto& id : m->drive.mounts | std::views::keys) {
            if (!project_id || *project_id == id) ids.push_back(id);
        }
        for (const auto& id : ids)
            m->drive.wanted.erase(id);
    }
    Result out;
    for (const auto& id : ids) {
        drive::Op::Unmount op{.req = drive::next_req(), .project_id = id, .force = force};
        if (auto sent = helper->send(std::move(op)); !sent) {
            out = std::unexpected(sent.error().message());
            break;
        }
    }
    wake();
    return out;
}

// Three cases: a given path is returned unchanged if it lies in a mount, a project id gives that
// project's mount, and neither gives the folder that holds the mounts.
std::expected<std::string, std::string> Drive::live_path(
    const std::optional<std::string>& project_id, const std::optional<std::string>& path) {
    const auto m = main_.lock();
    const auto& mounts = m->drive.mounts;
    if (path) {
        const std::filesystem::path p(*path);
        // inside() compares components as written, so /mount/../other would pass it without this
        // test.
        const bool climbs =
            std::any_of(p.begin(), p.end(), [](const auto& part) { return part == ".."; });
        if (p.is_absolute() && !climbs) {
            for (const auto& root : mounts | std::views::values) {
                if (inside(p, root)) return *path;
            }
        }
        return std::unexpected("ORVEL Tundro only shows its own files in Files.");
    }
    if (project_id) {
        const auto it = mounts.find(*project_id);
        if (it == mounts.end()) return std::unexpected("Mount the project first.");
        return it->second;
    }
    if (mounts.empty()) return std::unexpected("Mount the drive first.");
    return std::filesystem::path(mounts.begin()->second).parent_path().string();
}

}  // namespace tundro::live
