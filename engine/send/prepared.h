// Where a send's files go on the service: read from the service's answer to "link-send-prepare",
// built by the send engine for a library upload, and kept as JSON text in the ledger so that a
// resumed send never prepares again.
#pragma once

#include <expected>
#include <functional>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "base/json_read.h"

namespace tundro::send {

// The project-library part of a destination; its presence makes a send a library upload.
struct Library {
    std::optional<std::string> deliverable_id;  // "deliverableId"
    std::optional<std::string> asset_id;        // "assetId": the upload is a new version of it
    std::optional<std::string> device_id;       // "deviceId": travels only with asset_id

    bool operator==(const Library&) const = default;
};

struct Prepared {
    std::string root_folder_id;                               // "rootFolderId"
    std::map<std::string, std::string, std::less<>> folders;  // "folders": folder path -> id
    std::string link_id;                                      // "linkId"
    std::optional<Library> library;                           // "library"

    // Reads the service's parsed answer; of keys repeated there the parser kept the last.
    // Unknown keys are ignored; a missing required field or a wrong type fails with the
    // reader's error, which callers turn into their own failure.
    static std::expected<Prepared, base::JsonError> from_json(const nlohmann::json& value);

    // Reads stored text by the same rules, refusing a key given twice in any object and
    // anything but JSON white space around the one object.
    static std::expected<Prepared, base::JsonError> from_text(std::string_view text);

    // One compact object, keys in field order; "library" only when present.
    std::string to_text() const;

    // The service folder of a file's folder path: its entry in `folders`, else the root.
    const std::string& folder(std::string_view folder_path) const;

    bool operator==(const Prepared&) const = default;
};

}  // namespace tundro::send
