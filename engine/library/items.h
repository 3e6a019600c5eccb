// Reads of a workspace's projects and of one page of a project folder, and the creation of a
// project folder, through the service's tables. Each call runs its requests one after another,
// keeps nothing between calls and answers its result or the SendError the user sees.
#pragma once

#include <cstddef>
#include <expected>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "engine/library/records.h"
#include "engine/service/send_api.h"

namespace tundro::library {

// Rows per page, across its stages.
inline constexpr std::size_t kPageRows = 200;
// Ids in one "in.(...)" filter.
inline constexpr std::size_t kIdsPerQuery = 150;

// One page of a folder (none: the project's top level) from the cursor on.
std::expected<ItemsPage, SendError> items(const SendApi& api, std::string_view project_id,
                                          const std::optional<std::string>& folder_id,
                                          Cursor cursor, std::stop_token stop = {});

// The pages of one folder in order from a cursor on, as items() reads them one call after
// another. While the caller holds a page, the next two pages are read on other connections
// (each page's versions as soon as its rows come), so that the service always has a read to
// answer. Stopping `stop`, or dropping the object, cancels those reads; after an error or the
// last page no page follows.
class FolderPages {
  public:
    FolderPages(SendApi api, std::string project_id, std::optional<std::string> folder_id,
                Cursor from = {}, std::stop_token stop = {});
    ~FolderPages();
    FolderPages(FolderPages&&) noexcept;
    FolderPages& operator=(FolderPages&&) noexcept;

    // The next page or the error items() would give for it; none after the last page or
    // an error.
    std::optional<std::expected<ItemsPage, SendError>> next();

  private:
    struct State;
    std::unique_ptr<State> state_;
};

// Whole seconds of each media asset id (UUIDs only), by the id in lower case; a failed query
// only loses its ids.
std::unordered_map<std::string, std::uint64_t> durations(const SendApi& api,
                                                         const std::vector<std::string>& media_ids,
                                                         std::stop_token stop = {});

// Creates a folder (none: at the top level) and answers its id.
std::expected<std::string, SendError> create_folder(const SendApi& api, std::string_view project_id,
                                                    std::string_view name,
                                                    std::string_view created_by,
                                                    const std::optional<std::string>& parent_id,
                                                    std::stop_token stop = {});

// The workspace's projects that are not archived, most recently updated first, at most 1000.
std::expected<std::vector<ProjectRow>, SendError> projects(const SendApi& api,
                                                           std::string_view workspace_id,
                                                           std::stop_token stop = {});

}  // namespace tundro::library
