// The records that travel inside the app-helper lines in both directions: a project's listing
// (folders and files) and file locks. The app writes them (operations keep a fixed key order);
// the helper reads them strictly.
#pragma once

#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "base/json_read.h"

namespace tundro::protocol {

using JsonError = base::JsonError;

struct TreeFolder {
    std::string id;
    std::optional<std::string> parent_id;  // none: a folder at the top of the project
    std::string name;

    bool operator==(const TreeFolder&) const = default;
};

struct TreeFile {
    std::string id;
    std::optional<std::string> folder_id;  // none: a file at the top of the project
    std::string name;
    std::optional<std::uint64_t> size;
    std::int64_t modified_at = 0;  // unix seconds
    std::string kind;
    std::optional<std::string> version;  // changes with the content: SHA-256, else ETag

    bool operator==(const TreeFile&) const = default;
};

// A project's listing.
struct Tree {
    std::vector<TreeFolder> folders;
    std::vector<TreeFile> files;

    bool operator==(const Tree&) const = default;
};

struct Lock {
    std::string entry_id;
    std::string user_id;
    std::string user_name;
    std::int64_t since = 0;       // unix seconds
    std::int64_t expires_at = 0;  // unix seconds; 0: does not lapse
    bool mine = false;

    bool operator==(const Lock&) const = default;
};

// Reading. Unknown keys are ignored; a missing required key, null where a value is due or a
// value of the wrong type refuses the record (and a list with one bad record refuses the list).
std::expected<TreeFolder, JsonError> read_tree_folder(const nlohmann::json& value);
std::expected<TreeFile, JsonError> read_tree_file(const nlohmann::json& value);
std::expected<Lock, JsonError> read_lock(const nlohmann::json& value);
std::expected<std::vector<TreeFolder>, JsonError> read_tree_folders(const nlohmann::json& value);
std::expected<std::vector<TreeFile>, JsonError> read_tree_files(const nlohmann::json& value);
std::expected<std::vector<Lock>, JsonError> read_locks(const nlohmann::json& value);

// Writing as the app does inside its operations: keys in the record's order, compact; null for
// an absent parent_id, folder_id or size; no "version" key when there is none.
nlohmann::ordered_json to_json(const TreeFolder& folder);
nlohmann::ordered_json to_json(const TreeFile& file);
nlohmann::ordered_json to_json(const Lock& lock);

}  // namespace tundro::protocol
