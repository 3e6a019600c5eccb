// Small pure helpers of the app's Live drive logic: folder ids by path, the device id, storage
// keys of names, package folders and times (whole seconds since 1970, UTC).
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/drive/records.h"

namespace tundro::drive {

// One project's listing as the app keeps it.
struct DriveTree {
    std::vector<TreeFolder> folders;
    std::vector<TreeFile> files;
    std::map<std::string, std::string> paths{};  // file id → storage path

    // Folder path ("a/b/c", no leading or trailing "/") to the folder's entry id. At most 65
    // ancestors are followed, so a loop of parents ends.
    [[nodiscard]] std::map<std::string, std::string> folder_ids() const;
};

namespace livedrive {

// 32 lowercase hex digits from 16 random bytes.
[[nodiscard]] std::string new_device_id();

// ASCII letters, digits, '.', '-' and '_' kept, every other character one '_'; '_' trimmed
// from both ends; at most 180 characters; "file" when nothing is left.
[[nodiscard]] std::string key_name(std::string_view name);

// The innermost piece of the path that is an application package or library folder.
[[nodiscard]] std::optional<std::string> package_of(std::string_view path);

// An RFC 3339 date-time as the whole second it lies in; 0 for no text or one that does not
// parse.
[[nodiscard]] std::int64_t parse_time(const std::optional<std::string>& text);

// The system clock in whole seconds; 0 before 1970.
[[nodiscard]] std::uint64_t now_unix();

// A JSON integer within the signed 64-bit range, else nothing.
[[nodiscard]] std::optional<std::int64_t> whole_seconds(const nlohmann::json* value);

}  // namespace livedrive
}  // namespace tundro::drive
