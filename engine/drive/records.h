// The records that travel in the lines between the app and the drive helper, with the app's
// strict readers and its writers. Readers take keys in any order, ignore unknown keys and
// refuse a whole record for a missing required key, a key given twice or a value of the wrong
// type; writers put the keys in declared order, compact.
#pragma once

#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "common/protocol/records.h"
#include "engine/drive/strict_json.h"

namespace tundro::drive {

// A file of a mounted project that another person holds a lock on.
struct OpenByOther {
    std::string path;
    std::string project_id;
    std::string project_name;
    std::string user_name;
    std::int64_t since = 0;
    std::string file_id;
    bool operator==(const OpenByOther&) const = default;
};

// The state of one mounted project, as the helper reports it.
struct ProjectStatus {
    std::string project_id;
    std::string state;
    std::uint64_t pending_changes = 0;
    std::uint64_t cached_bytes = 0;
    bool pinned = false;
    std::vector<OpenByOther> open_by_others;
    bool operator==(const ProjectStatus&) const = default;
};

// The project file that a save replaces.
struct SavedReplaces {
    std::string path;
    std::optional<std::string> version;
    std::optional<std::string> asset_id;
    std::string file_id;
    bool operator==(const SavedReplaces&) const = default;
};

// A file saved into the drive that the helper hands to the app for upload.
struct SavedFile {
    std::string id;
    std::string project_id;
    std::string rel_path;
    std::string path;
    std::uint64_t size = 0;
    std::optional<SavedReplaces> replaces;
    bool operator==(const SavedFile&) const = default;
};

// What one upload of a saved file created.
struct Uploaded {
    std::string asset_id;
    std::string version_id;
    bool operator==(const Uploaded&) const = default;
};

// The listing and lock records are the ones both programs share.
using protocol::Lock;
using protocol::to_json;
using protocol::TreeFile;
using protocol::TreeFolder;

template <typename T>
using Read = std::expected<T, RecordError>;

[[nodiscard]] Read<ProjectStatus> read_project_status(const nlohmann::json& value);
[[nodiscard]] Read<OpenByOther> read_open_by_other(const nlohmann::json& value);
[[nodiscard]] Read<SavedFile> read_saved_file(const nlohmann::json& value);
[[nodiscard]] Read<SavedReplaces> read_saved_replaces(const nlohmann::json& value);
[[nodiscard]] Read<Uploaded> read_uploaded(const nlohmann::json& value);
// A lock as the service answers it: every key may be missing.
[[nodiscard]] Read<Lock> read_service_lock(const nlohmann::json& value);

// Writers: keys in declared order, all of them.
[[nodiscard]] nlohmann::ordered_json to_json(const OpenByOther& record);
[[nodiscard]] nlohmann::ordered_json to_json(const Uploaded& record);

}  // namespace tundro::drive
