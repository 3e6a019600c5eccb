/*
 * Turns a send's destination into JSON text and back, checking the fields on the way in. from_text
 * is the strict entry: it turns away a byte-order mark and repeated keys, then hands the parsed
 * value to from_json, which callers with a parsed answer use directly. to_text writes the same
 * keys that from_json reads, and folder looks paths up in the result.
 */
#include "engine/send/prepared.h"

#include <nlohmann/json.hpp>

namespace tundro::send {
namespace {

using nlohmann::json;

base::JsonError bad(std::string description) {
    return {std::move(description)};
}

std::expected<Library, base::JsonError> read_library(const json& value) {
    base::JsonReader r(value);
    Library library{
        .deliverable_id = r.optional<std::string>("deliverableId"),
        .asset_id = r.optional<std::string>("assetId"),
        .device_id = r.optional<std::string>("deviceId"),
    };
    if (!r.ok()) return std::unexpected(bad("library: " + r.error().description));
    return library;
}

}  // namespace

std::expected<Prepared, base::JsonError> Prepared::from_json(const json& value) {
    base::JsonReader r(value);
    Prepared prepared;
    prepared.root_folder_id = r.required<std::string>("rootFolderId");
    // Absent means no sub-folders; null is a wrong type like any other.
    const auto folders = r.defaulted<json>("folders", json::object());
    prepared.link_id = r.required<std::string>("linkId");
    const auto library = r.optional<json>("library");
    if (!r.ok()) return std::unexpected(r.error());

    if (!folders.is_object()) return std::unexpected(bad("`folders` is not an object"));
    for (const auto& [path, id] : folders.items()) {
        // Skipping the entry would make folder fall back to the root for that path, so one bad id
        // fails the whole read.
        if (!id.is_string()) return std::unexpected(bad("a folder id is not a string"));
        prepared.folders.emplace(path, id.get<std::string>());
    }
    if (library) {
        auto read = read_library(*library);
        if (!read) return std::unexpected(std::move(read.error()));
        prepared.library = std::move(*read);
    }
    return prepared;
}

std::expected<Prepared, base::JsonError> Prepared::from_text(std::string_view text) {
    // The JSON parser skips a byte-order mark, which is not white space.
    if (text.starts_with("\xEF\xBB\xBF")) return std::unexpected(bad("a byte-order mark"));
    auto value = base::parse_json_unique_keys(text);
    if (!value) return std::unexpected(std::move(value.error()));
    return from_json(*value);
}

std::string Prepared::to_text() const {
    using ordered = nlohmann::ordered_json;
    ordered out;
    out["rootFolderId"] = root_folder_id;
    // An ordered_json object keeps its members in a vector, so adding a key to `out` can move
    // them. The folder map must be filled before "linkId" is added, or this reference could
    // dangle.
    auto& folder_map = out["folders"] = ordered::object();
    for (const auto& [path, id] : folders)
        folder_map[path] = id;
    out["linkId"] = link_id;
    if (library) {
        auto& lib = out["library"] = ordered::object();
        // A missing deliverable id is written as null, while the two ids below are left out; both
        // forms read back as absent.
        lib["deliverableId"] =
            library->deliverable_id ? ordered(*library->deliverable_id) : ordered(nullptr);
        if (library->asset_id) lib["assetId"] = *library->asset_id;
        if (library->device_id) lib["deviceId"] = *library->device_id;
    }
    // A text that is not UTF-8 is written with replacement characters instead of failing.
    return out.dump(-1, ' ', false, ordered::error_handler_t::replace);
}

// The result refers into this object, so it lasts only as long as the object and that entry do.
// With only "a/b" in `folders`, "a/b" gives its own id and "a" gives the root.
const std::string& Prepared::folder(std::string_view folder_path) const {
    if (folder_path.empty()) return root_folder_id;
    const auto it = folders.find(folder_path);
    return it == folders.end() ? root_folder_id : it->second;
}

}  // namespace tundro::send
