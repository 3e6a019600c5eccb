// Selection downloads: recorded assets, walked folders, batches.
#include "app/projects/selection.h"

#include <fmt/format.h>

#include <set>

#include "app/projects/main_window.h"
#include "engine/library/items.h"
#include "engine/text/unicode_text.h"

namespace tundro::projects {

namespace {

constexpr std::string_view kNotHere =
    "That file isn't in this project any more. Open the folder again.";
constexpr std::string_view kNothing = "Nothing in that selection downloads yet.";

}  // namespace

// Collects the pages of one folder, or of the project's top without a folder id, into one
// ItemsPage in reading order. A failed page ends the read with its error and drops the pages
// already collected.
std::expected<library::ItemsPage, SendError> all_items(const SendApi& api,
                                                       std::string_view project_id,
                                                       const std::optional<std::string>& folder_id,
                                                       std::stop_token stop) {
    library::ItemsPage out;
    // The pages after this one are read while it is taken in.
    library::FolderPages pages(api, std::string(project_id), folder_id, {}, std::move(stop));
    // An empty optional means the pages are over; a present one can still hold an error, hence the
    // second test.
    while (auto page = pages.next()) {
        if (!*page) return std::unexpected((*page).error());
        std::ranges::move((*page)->folders, std::back_inserter(out.folders));
        std::ranges::move((*page)->assets, std::back_inserter(out.assets));
    }
    return out;
}

// Walks depth-first with its own stack, so deep trees don't use up the call stack. Paths start at
// root: a.mov in folder "day1" under root "cuts" becomes "cuts/day1/a.mov". A folder's own files
// come before those of its subfolders.
std::expected<std::vector<std::pair<fileref::FileRef, std::string>>, SendError> walk_folder(
    const SendApi& api, std::string_view project_id, const std::string& folder_id,
    const std::string& root, std::size_t limit, std::stop_token stop) {
    std::vector<std::pair<fileref::FileRef, std::string>> out;
    std::vector<std::pair<std::string, std::string>> stack{{folder_id, root}};
    // A folder met again (a cycle of parents on the service) is not read twice.
    std::set<std::string> read;
    while (!stack.empty()) {
        auto [id, path] = std::move(stack.back());
        stack.pop_back();
        if (!read.insert(id).second) continue;
        auto page = all_items(api, project_id, id, stop);
        if (!page) return std::unexpected(page.error());
        for (const auto& asset : page->assets) {
            if (!asset.file) continue;
            out.emplace_back(*asset.file, fmt::format("{}/{}", path, asset.name));
            // Reaching the limit is a normal result, not an error: the walk stops without reading
            // further folders.
            if (out.size() >= limit) return out;
        }
        // Pushed in reverse so the first listed folder is popped first and files come out in the
        // listing's order.
        for (auto it = page->folders.rbegin(); it != page->folders.rend(); ++it) {
            stack.emplace_back(it->id, fmt::format("{}/{}", path, it->name));
        }
    }
    return out;
}

// Resolves the selection fully before the first download starts: one unknown id, a failed walk or
// an empty result returns a sentence with nothing started. Ids are looked up in the records that
// project_items fills.
std::expected<std::vector<std::string>, std::string> download_selection(
    MainLock& main, const SelectionHost& host, std::string_view project_id,
    const std::vector<std::string>& asset_ids, const std::vector<std::string>& folder_ids,
    const std::optional<std::string>& title, const std::filesystem::path& folder,
    std::stop_token stop) {
    if (!host.send_api)
        return std::unexpected(
            std::string("Something went wrong on ORVEL's side. Try again in a minute."));
    const auto api = host.send_api();
    if (!api) return std::unexpected(api.error());

    std::vector<AssetItem> items;
    {
        // Files and names are copied out under the lock, which is released before the folder walks
        // make their requests.
        const auto m = main.lock();
        for (const auto& id : asset_ids) {
            const auto it = m->asset_files.find(id);
            if (it == m->asset_files.end()) return std::unexpected(std::string(kNotHere));
            items.push_back(AssetItem{it->second.name, it->second.file});
        }
    }
    for (const auto& id : folder_ids) {
        std::string name;
        {
            const auto m = main.lock();
            const auto it = m->folder_names.find(id);
            if (it == m->folder_names.end()) return std::unexpected(std::string(kNotHere));
            name = it->second;
        }
        // The limit applies to each folder's walk, not to the selection as a whole.
        auto walked = walk_folder(*api, project_id, id, name, kWalkLimit, stop);
        if (!walked) return std::unexpected(main_window::read_error(walked.error(), name));
        for (auto& [file, path] : *walked)
            items.push_back(AssetItem{std::move(path), std::move(file)});
    }
    if (items.empty()) return std::unexpected(std::string(kNothing));

    std::optional<std::string> named;
    if (title) {
        const auto trimmed = unicode::trim_white_space(*title);
        // A title of only white space counts as none.
        if (!trimmed.empty()) named = std::string(trimmed);
    }
    // Rounds up: were kBatchItems 100, 250 items would give (250 + 99) / 100 = 3 batches of 100,
    // 100 and 50. The list isn't empty here, so there is at least one batch.
    const std::size_t batches = (items.size() + kBatchItems - 1) / kBatchItems;
    std::vector<std::string> started;
    for (std::size_t i = 0; i < batches; ++i) {
        const auto from = items.begin() + static_cast<std::ptrdiff_t>(i * kBatchItems);
        const auto to = items.begin() +
                        static_cast<std::ptrdiff_t>(std::min(items.size(), (i + 1) * kBatchItems));
        std::optional<std::string> batch_title;
        if (named) {
            // Titled "Rushes", the second of three batches is "Rushes (2 of 3)"; a single batch
            // keeps the plain title.
            batch_title =
                batches == 1 ? *named : fmt::format("{} ({} of {})", *named, i + 1, batches);
        }
        auto id = host.download(std::vector<AssetItem>(from, to), folder, std::move(batch_title));
        if (!id) return std::unexpected(id.error());
        started.push_back(std::move(*id));
    }
    return started;
}

}  // namespace tundro::projects
