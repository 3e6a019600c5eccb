// Dropped files into a project folder.
#include "app/projects/drops.h"

#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "app/projects/main_window.h"
#include "app/projects/workspaces.h"
#include "engine/library/items.h"
#include "engine/send/content.h"

namespace tundro::projects {

namespace {

constexpr std::string_view kDropSignIn = "Sign in to ORVEL Tundro to upload.";
constexpr std::string_view kNoVideos = "Drop some videos first.";
// Used when planning throws and also when the host lacks a function this code needs, so the user
// sees one general text for both.
constexpr std::string_view kPlanBroke =
    "Something went wrong on ORVEL's side. Try again in a minute.";
constexpr std::string_view kNoFolders =
    "ORVEL didn't make the folders for that drop. Try again in a minute.";
constexpr std::string_view kNotAbsolute = "ORVEL Tundro needs the full path of each dropped file.";
// This is 256 GiB, 256 times 1024 to the third power. A file of exactly this size still passes,
// because the check below refuses only larger ones.
constexpr std::uint64_t kLargestDrop = 274'877'906'944;

// Separates two failures: a plan without a value means there was nothing to upload, while an
// exception, such as one from reading the file system, gives the general text. No standard
// exception leaves this function.
std::expected<send::DropPlan, std::string> plan(const std::vector<std::string>& paths) {
    try {
        const std::vector<std::filesystem::path> list(paths.begin(), paths.end());
        auto planned = send::plan_drop(list);
        if (!planned) return std::unexpected(std::string(kNoVideos));
        return std::move(*planned);
    } catch (const std::exception&) {
        return std::unexpected(std::string(kPlanBroke));
    }
}

}  // namespace

// Sorts by the number of slashes, so a parent always comes before what is in it: "a/b/c", "a",
// "a/b" becomes "a", "a/b", "a/b/c". Folders of the same depth keep the order they came in.
std::vector<std::string> creation_order(std::vector<std::string> folders) {
    std::ranges::stable_sort(folders, {},
                             [](const std::string& p) { return std::ranges::count(p, '/'); });
    return folders;
}

// The checks that need no service come first, so a refused drop has made no folders. Then the
// folders are made one by one, and the upload starts only once it can be told the id of each. The
// first error ends the call and is returned as text for the user.
std::expected<std::string, std::string> upload_paths(MainLock& main, const DropHost& host,
                                                     std::string_view project_id,
                                                     const std::optional<std::string>& folder_id,
                                                     const std::vector<std::string>& paths) {
    // 1, 2. Someone signed in, with a workspace.
    if (!host.signed_in || !host.signed_in()) return std::unexpected(std::string(kDropSignIn));
    const auto workspace_id = workspace(main);
    if (!workspace_id) return std::unexpected(workspace_id.error());
    // 3, 4. Whole paths only, then the plan.
    for (const auto& p : paths) {
        // Every path is checked before planning, so one relative path refuses the whole drop
        // before the plan is made.
        if (!std::filesystem::path(p).is_absolute()) {
            return std::unexpected(std::string(kNotAbsolute));
        }
    }
    auto planned = plan(paths);
    if (!planned) return std::unexpected(planned.error());
    // 5. Videos only, every one, before anything is asked of the service.
    for (const auto& f : planned->files) {
        // One unsuitable file refuses the whole drop, and the message names the first one found.
        if (!send::video_type(f.name) || f.size > kLargestDrop) {
            return std::unexpected(fmt::format(
                "ORVEL Tundro uploads videos. Add {} from ORVEL in the browser.", f.name));
        }
    }
    // 6, 7. The client and who is dropping.
    const auto api =
        host.send_api
            ? host.send_api()
            : std::expected<SendApi, std::string>(std::unexpected(std::string(kPlanBroke)));
    if (!api) return std::unexpected(api.error());
    const auto who = api->rpc("auth_user_uuid", nlohmann::json::object());
    if (!who) return std::unexpected(main_window::read_error(who.error(), "your account"));
    // An answer that is not text leaves the creator empty and does not stop the drop.
    const std::string created_by = who->is_string() ? who->get<std::string>() : std::string();

    // The service's own message goes to the log if there is one, and the user gets the general
    // text. Both folder steps use this, so they fail in the same way.
    const auto failed = [&](const SendError& error) {
        if (host.log) host.log(fmt::format("upload folders: {}", error.message()));
        return std::unexpected(std::string(kNoFolders));
    };
    // 8. A single dropped folder is made first; everything else goes below it.
    std::optional<std::string> base = folder_id;
    // If a folder "Shoot" is dropped on an open folder, "Shoot" is made inside that one and then
    // becomes the base for everything after it. Loose files have no root name and go straight to
    // the open folder, or to the project if none is open.
    if (planned->root_name) {
        auto made =
            library::create_folder(*api, project_id, *planned->root_name, created_by, folder_id);
        if (!made) return failed(made.error());
        base = std::move(*made);
    }
    // 9, 10. The folders, parents first, one at a time.
    DropTarget target;
    for (const auto& path : creation_order(planned->folders)) {
        std::optional<std::string> parent = base;
        std::string name = path;
        // A path without a slash is made directly under the base. For "a/b" the name is "b" and
        // the parent is the id stored for "a", which is there already because "a" was sorted and
        // made first.
        if (const auto slash = path.rfind('/'); slash != std::string::npos) {
            name = path.substr(slash + 1);
            const auto it = target.folder_ids.find(std::string_view(path).substr(0, slash));
            parent = it == target.folder_ids.end() ? std::nullopt
                                                   : std::optional<std::string>(it->second);
        }
        auto made = library::create_folder(*api, project_id, name, created_by, parent);
        if (!made) return failed(made.error());
        // The key is the whole path, not the name, so "a/x" and "b/x" keep separate ids.
        target.folder_ids.emplace(path, std::move(*made));
    }
    // 12, 13. The names the transfer shows, and the upload itself.
    target.workspace_id = *workspace_id;
    target.project_id = std::string(project_id);
    target.project_name = project_name(main, project_id);
    // The name shown is that of the folder the user dropped on, even when a new folder was made
    // inside it. An id with no known name gives an empty text. The lock ends with this block, so
    // it is not held during the upload.
    if (folder_id) {
        const auto m = main.lock();
        const auto it = m->folder_names.find(*folder_id);
        target.display_name = it == m->folder_names.end() ? std::string() : it->second;
    } else {
        target.display_name = target.project_name;
    }
    // This is the folder made for the drop if there was one, otherwise the one dropped on, and it
    // is unset for the top of the project.
    target.base_folder_id = std::move(base);
    if (!host.upload) return std::unexpected(std::string(kPlanBroke));
    return host.upload(target, planned->files);
}

}  // namespace tundro::projects
