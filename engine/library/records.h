// The records of the project library and the small rules they are read by: row readers, the id
// check every query relies on, kinds of items, the page cursor and the share link's address.
#pragma once

#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/fileref/fileref.h"
#include "engine/service/send_error.h"

namespace tundro::library {

enum class AssetKind { Video, Image, Audio, Document };

// "video", "image", "audio" or "document".
std::string_view to_string(AssetKind kind);

// Where the next page of a folder starts: stage 0 sub-folders, 1 review assets, 2 documents,
// and how many rows of that stage earlier pages handed out.
struct Cursor {
    std::uint8_t stage = 0;
    std::uint64_t offset = 0;

    // "stage:offset" in decimal.
    std::string encode() const;
    // Absent or empty: 0:0. Anything but "stage:offset" with a stage of at most 2 is the
    // unexpected-answer refusal carrying "cursor".
    static std::expected<Cursor, SendError> parse(std::optional<std::string_view> text);

    bool operator==(const Cursor&) const = default;
};

struct FolderEntry {
    std::string id;
    std::string name;
    std::int64_t created = 0;  // Unix seconds
};

struct AssetEntry {
    std::string id;  // a review asset's id, or "doc:" and a document's id
    std::string name;
    AssetKind kind = AssetKind::Document;
    std::optional<std::uint64_t> size;
    std::optional<std::uint64_t> duration;  // whole seconds
    std::int64_t created = 0;
    std::optional<std::string> poster;  // storage path of the newest version's poster
    std::optional<fileref::FileRef> file;
};

struct ItemsPage {
    std::vector<FolderEntry> folders;
    std::vector<AssetEntry> assets;  // review assets, then documents
    std::optional<std::string> next_cursor;
};

struct ProjectRow {
    std::string id;
    std::string title;
    std::int64_t updated_at = 0;

    bool operator==(const ProjectRow&) const = default;
};

// Value readers. A string (possibly empty), else "".
std::string text_of(const nlohmann::json& value);
// A number that is not negative, fractions cut toward zero, held at the largest value.
std::optional<std::uint64_t> u64_of(const nlohmann::json& value);

// Row readers, the same of a row's member. A string value (possibly empty), else "".
std::string str_of(const nlohmann::json& row, std::string_view key);
// A non-empty string value, else none.
std::optional<std::string> opt_str(const nlohmann::json& row, std::string_view key);
// A number that is not negative, fractions cut toward zero, held at the largest value.
std::optional<std::uint64_t> opt_u64(const nlohmann::json& row, std::string_view key);
// RFC 3339 with offset as Unix seconds; 0 when it does not parse.
std::int64_t unix_of(std::string_view text);

// The unexpected-answer refusal ("Unexpected answer from ORVEL: {what}").
SendError unexpected(std::string_view what);

// Success for a UUID in text form (either case), else the refusal carrying "an id". Every id
// that goes into a query or a body passes this first.
std::expected<void, SendError> uuid_ok(std::string_view id);

// "{column}=eq.{id}", or "{column}=is.null" at the top level. The id must have passed uuid_ok.
std::string parent_filter(std::string_view column, const std::optional<std::string>& id);

AssetKind kind_of_mime(std::string_view mime);
AssetKind kind_of_review(std::string_view kind, const std::optional<std::string>& mime);
bool is_document_id(std::string_view id);

// The production web app's origin and the share site's address (build settings).
struct ShareSites {
    std::string production_origin;
    std::string share_site;

    static ShareSites from_settings();
};

// The address a share link is shared under: the share site and the token when the web app's
// origin is the production one, else that origin without trailing "/" and "/review/{token}".
std::string share_url(std::string_view app_origin, std::string_view token,
                      const ShareSites& sites = ShareSites::from_settings());

// The origin ("scheme://host[:port]", the port only when not the scheme's default) of an
// address, or none when it is not one.
std::optional<std::string> origin_of(std::string_view address);

}  // namespace tundro::library
