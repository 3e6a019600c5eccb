/*
 * Reads one page of a project folder and joins it with what the Live drive has reported.
 * project_items makes the request with the state lock released, then takes the lock once to index
 * other users' open files and conflicting copies by place, to record folder names, files and
 * posters for later commands, and to build the rows. A place, parent folder id plus name, links
 * the drive's relative paths to the listing. to_json turns the finished view into JSON and needs
 * no lock.
 */
#include "app/projects/items.h"

#include <map>
#include <utility>

#include "app/projects/main_window.h"
#include "app/projects/workspaces.h"
#include "base/log.h"
#include "engine/library/items.h"

namespace tundro::projects {

using ordered_json = nlohmann::ordered_json;

namespace {

// A file's place: its parent folder (none at the top) and its name.
using Place = std::pair<std::optional<std::string>, std::string>;

// The place of a path relative to the project root; none when its folder is not in the tree.
std::optional<Place> place_of(std::string_view path,
                              const std::map<std::string, std::string>* folder_ids) {
    // With "cuts/day1" mapped to "f7", "cuts/day1/a.mov" gives {f7, "a.mov"}, while plain "a.mov"
    // gives no parent and needs no tree. Without a tree, only such top-level paths have a place.
    const auto slash = path.rfind('/');
    if (slash == std::string_view::npos) return Place{std::nullopt, std::string(path)};
    if (folder_ids == nullptr) return std::nullopt;
    const auto it = folder_ids->find(std::string(path.substr(0, slash)));
    if (it == folder_ids->end()) return std::nullopt;
    return Place{it->second, std::string(path.substr(slash + 1))};
}

template <typename T>
ordered_json or_null(const std::optional<T>& value) {
    return value ? ordered_json(*value) : ordered_json(nullptr);
}

}  // namespace

ordered_json to_json(const ItemsView& view) {
    ordered_json folders = ordered_json::array();
    for (const auto& f : view.folders) {
        // FolderView carries no counts, sizes or thumbnails, so these keys are sent as null or an
        // empty array to keep the object's shape.
        folders.push_back({{"id", f.id},
                           {"name", f.name},
                           {"item_count", nullptr},
                           {"bytes", nullptr},
                           {"thumbs", ordered_json::array()},
                           {"modified_at", f.modified_at}});
    }
    ordered_json assets = ordered_json::array();
    for (const auto& a : view.assets) {
        ordered_json locked = nullptr;
        if (a.locked_by) locked = {{"name", a.locked_by->name}, {"since", a.locked_by->since}};
        assets.push_back({{"id", a.id},
                          {"kind", library::to_string(a.kind)},
                          {"name", a.name},
                          {"thumb", or_null(a.thumb)},
                          {"duration", or_null(a.duration)},
                          {"bytes", or_null(a.bytes)},
                          {"format", or_null(a.format)},
                          {"modified_at", a.modified_at},
                          {"live", a.live},
                          {"locked_by", std::move(locked)},
                          {"conflict_of", or_null(a.conflict_of)}});
    }
    return {{"folders", std::move(folders)},
            {"assets", std::move(assets)},
            {"next_cursor", or_null(view.next_cursor)}};
}

std::expected<ItemsView, std::string> project_items(MainLock& main,
                                                    const std::expected<SendApi, std::string>& api,
                                                    std::string_view project_id,
                                                    const std::optional<std::string>& folder_id,
                                                    const std::optional<std::string>& cursor,
                                                    const std::function<void()>& wake) {
    if (!api) return std::unexpected(api.error());

    std::string noun;
    if (folder_id) {
        // The guard's scope ends before the request below, which may block. A folder with no
        // recorded name gets the general words.
        auto m = main.lock();
        const auto it = m->folder_names.find(*folder_id);
        noun = it == m->folder_names.end() ? "this folder" : it->second;
    } else {
        noun = project_name(main, project_id);
    }

    const auto parsed = library::Cursor::parse(cursor);
    if (!parsed) return std::unexpected(main_window::read_error(parsed.error(), noun));

    auto page = library::items(*api, project_id, folder_id, *parsed);
    if (!page) {
        base::log("project items: {}", page.error().message());
        // Other failures leave the flag alone, since they don't show that the connection is gone.
        // The guard here is a temporary, released at the end of its statement, so wake runs
        // without the lock.
        if (page.error().is<SendError::NoConnection>()) {
            main.lock()->offline = true;
            wake();
        }
        return std::unexpected(main_window::read_error(page.error(), noun));
    }

    ItemsView view;
    view.next_cursor = page->next_cursor;
    bool was_offline = false;
    {
        auto m = main.lock();
        // A page that arrived proves the connection, so the flag is cleared; its old value decides
        // whether wake is called once the lock is released.
        was_offline = std::exchange(m->offline, false);
        const std::string project(project_id);

        const drive::ProjectStatus* status = nullptr;
        if (const auto s = m->drive.statuses.find(project); s != m->drive.statuses.end()) {
            status = &s->second;
        }
        // Kept in this optional so that ids can point at it until the rows are done; a missing or
        // null tree leaves ids null.
        std::optional<std::map<std::string, std::string>> folder_ids;
        if (const auto t = m->drive.trees.find(project); t != m->drive.trees.end() && t->second) {
            folder_ids = t->second->folder_ids();
        }
        const auto* ids = folder_ids ? &*folder_ids : nullptr;

        // An entry is looked up by id first and by place only when its id isn't found. Later
        // reports for the same key replace earlier ones.
        std::map<std::string, LockedBy> locks_by_id;
        std::map<Place, LockedBy> locks_by_place;
        if (status) {
            for (const auto& open : status->open_by_others) {
                const LockedBy lock{open.user_name, open.since};
                locks_by_id.insert_or_assign(open.file_id, lock);
                locks_by_id.insert_or_assign("doc:" + open.file_id, lock);
                if (auto place = place_of(open.path, ids)) {
                    locks_by_place.insert_or_assign(std::move(*place), lock);
                }
            }
        }
        // Keyed by the copy, with the edited file's name as value: path "cuts/a.mov" and new_path
        // "cuts/a-2.mov" mark the row "a-2.mov" as a conflict of "a.mov".
        std::map<Place, std::string> conflicts;
        if (const auto c = m->drive.conflicts.find(project); c != m->drive.conflicts.end()) {
            for (const auto& conflict : c->second) {
                if (auto place = place_of(conflict.new_path, ids)) {
                    conflicts.insert_or_assign(std::move(*place),
                                               std::string(main_window::leaf(conflict.path)));
                }
            }
        }
        const bool pinned = status && status->pinned;

        for (auto& folder : page->folders) {
            m->folder_names.insert_or_assign(folder.id, folder.name);
            view.folders.push_back({folder.id, folder.name, folder.created});
        }
        for (auto& entry : page->assets) {
            AssetView row;
            // Recorded before id and name are moved out below. An entry without a file adds no
            // record, and download_selection refuses ids it can't find.
            if (entry.file)
                m->asset_files.insert_or_assign(entry.id, AssetFile{*entry.file, entry.name});
            if (entry.poster) {
                // The row gets only the address made from the key; the map leads from that key
                // back to the storage path.
                if (const auto key = main_window::thumb_key(*entry.poster)) {
                    m->thumbs.insert_or_assign(*key, *entry.poster);
                    row.thumb = main_window::thumb_address(*key);
                }
            }
            const Place place{folder_id, entry.name};
            if (const auto l = locks_by_id.find(entry.id); l != locks_by_id.end()) {
                row.locked_by = l->second;
            } else if (const auto p = locks_by_place.find(place); p != locks_by_place.end()) {
                row.locked_by = p->second;
            }
            if (const auto c = conflicts.find(place); c != conflicts.end()) {
                row.conflict_of = c->second;
            }
            // The first match wins: an asset that is locked and also a conflicting copy shows
            // "locked" but keeps conflict_of. Pinning is a fact of the whole project, so it yields
            // to both.
            row.live = row.locked_by     ? "locked"
                       : row.conflict_of ? "conflict"
                       : pinned          ? "pinned"
                                         : "cloud";
            row.format = main_window::format_of(entry.name);
            row.id = std::move(entry.id);
            row.kind = entry.kind;
            row.name = std::move(entry.name);
            row.duration = entry.duration;
            row.bytes = entry.size;
            row.modified_at = entry.created;
            view.assets.push_back(std::move(row));
        }
    }
    if (was_offline) wake();
    return view;
}

}  // namespace tundro::projects
