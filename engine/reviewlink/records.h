// What the client portal answers: a link's gates (LinkOpen), what it offers (LinkAssets) and
// one page of its downloadable files (Batch), with the request for such a page (BatchRequest).
// Every record is read strictly: unknown keys are ignored, a missing required field or a
// value of the wrong type makes the whole answer unreadable.
#pragma once

#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/json_read.h"
#include "engine/fileref/fileref.h"

namespace tundro {

struct Organization {
    std::optional<std::string> name;
    static std::expected<Organization, base::JsonError> read(const nlohmann::json& value);
};

// Which gates a link has.
struct GateFacts {
    bool requires_passphrase = false;
    std::optional<bool> requires_identity;  // none counts as asked
    bool requires_email_proof = false;
    static std::expected<GateFacts, base::JsonError> read(const nlohmann::json& value);
};

// The answer of "link-open".
struct LinkOpen {
    std::optional<Organization> organization;
    GateFacts link;
    static std::expected<LinkOpen, base::JsonError> read(const nlohmann::json& value);
};

struct Totals {
    std::uint64_t files = 0;
    std::uint64_t bytes = 0;
};

struct Project {
    std::optional<std::string> title;
};

struct Reviewer {
    std::optional<std::string> name;
    std::optional<std::string> email;
    bool verified = false;
};

// A link's own settings and totals.
struct AssetsLink {
    std::optional<std::string> name;
    std::optional<bool> allow_downloads;
    std::optional<std::string> download_files;
    std::optional<nlohmann::json> watermark;  // any value but null marks a watermarked link
    std::optional<bool> download_all;
    std::optional<std::string> expires_at;
    std::optional<bool> arriving;
    std::optional<Totals> totals;
};

struct LatestVersion {
    std::optional<std::string> revision_id;
};

struct Asset {
    std::string id;
    std::optional<std::string> name;
    std::optional<LatestVersion> latest_version;
};

struct Document {
    std::string id;
    std::optional<std::string> name;
    std::optional<std::uint64_t> size_bytes;
};

// The answer of "link-assets".
struct LinkAssets {
    std::optional<Organization> organization;
    std::optional<Project> project;
    std::optional<Reviewer> reviewer;
    AssetsLink link;
    std::vector<Asset> assets;
    std::vector<Document> documents;

    static std::expected<LinkAssets, base::JsonError> read(const nlohmann::json& value);

    // The link's name unless blank, else the project's title (as sent), else "Review link".
    std::string title() const;

    // The latest revision of every asset that has one, then every document.
    std::vector<fileref::FileRef> file_refs() const;
};

// A file a page leaves out.
struct Skipped {
    std::optional<std::string> revision_id;
    std::optional<std::string> document_id;
    std::string reason;  // "slow_path": browser only; anything else: not available

    // The revision, else the document, else none.
    std::optional<fileref::FileRef> file_ref() const;
};

// One page of signed downloads.
struct Batch {
    std::vector<fileref::FastFile> files;
    std::vector<Skipped> skipped;
    bool truncated = false;
    std::optional<std::string> cursor;  // only a non-empty text counts
    std::optional<std::uint32_t> max_ranges;

    static std::expected<Batch, base::JsonError> read(const nlohmann::json& value);

    // The cursor when it is there and not empty.
    std::optional<std::string> next_cursor() const;
};

// What one page request asks for.
struct BatchRequest {
    struct All {};
    struct Items {
        std::vector<fileref::FileRef> refs;
    };
    struct Cursor {
        std::string cursor;
    };
    std::variant<All, Items, Cursor> form;

    // The request's own members: none, "items" or "cursor".
    nlohmann::json fields() const;
};

}  // namespace tundro
