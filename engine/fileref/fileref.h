// Which file is meant (FileRef), independent of any address, and one downloadable file as the
// service hands it out (FastFile): its place in the download, size, signed address, expiry and
// checksum.
#pragma once

#include <compare>
#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/json_read.h"

namespace tundro::fileref {

class FileRef {
  public:
    // An asset revision on a review link.
    struct Revision {
        std::string id;
        bool operator==(const Revision&) const = default;
    };
    // A document on a review link.
    struct Document {
        std::string id;
        bool operator==(const Document&) const = default;
    };
    // A project media asset.
    struct Media {
        std::string id;
        bool operator==(const Media&) const = default;
    };
    // An object in one of the service's storage buckets.
    struct Stored {
        std::string bucket;
        std::string path;
        bool operator==(const Stored&) const = default;
    };

    using Kind = std::variant<Revision, Document, Media, Stored>;

    template <typename T>
    requires std::is_constructible_v<Kind, T&&> FileRef(T&& kind)
        : kind_(std::forward<T>(kind)) {}  // NOLINT: implicit by design

    // "r:<id>", "d:<id>", "m:<id>" or "s:<bucket>:<path>": the one text form, as the ledger
    // stores it. The one-letter prefix keeps kinds apart.
    std::string key() const;

    // The inverse of key(); none for a text no key has.
    static std::optional<FileRef> from_key(std::string_view key);

    // {"revisionId": id} or {"documentId": id}; an empty object for media and stored files.
    nlohmann::json json() const;

    // Adds the members of json() to a request object, replacing same-named members.
    void insert_into(nlohmann::json& request) const;

    const Kind& kind() const { return kind_; }
    template <typename T>
    const T* get() const {
        return std::get_if<T>(&kind_);
    }

    bool operator==(const FileRef&) const = default;

  private:
    Kind kind_;
};

struct FastFile {
    std::string kind;  // the service's word for the file; "original" for signed assets
    std::optional<std::string> revision_id;
    std::optional<std::string> document_id;
    std::string path;  // relative to the download's folder, "/" between folders
    std::string name;
    std::uint64_t size = 0;
    std::string url;    // signed; never logged
    std::string grant;  // opaque; sent back to renew the address and to report the file done
    std::optional<std::string> expires_at;
    std::optional<std::string> md5;
    std::optional<std::string> md5_at;
    // Set only by asset signing: the reference it signed. Never read from or written to JSON.
    std::optional<FileRef> file;

    // Strict reading of one service record.
    static std::expected<FastFile, base::JsonError> read(const nlohmann::json& value);

    // Unix seconds of expires_at, the offset applied; 0 when absent or unreadable.
    std::int64_t expires_at_unix() const;

    // md5 in lower case when it is exactly 32 hex digits of either case; read-backs give lower
    // case, so the service's upper-case checksums compare equal.
    std::optional<std::string> md5_hex() const;

    // file, else the revision, else the document.
    std::optional<FileRef> file_ref() const;
};

}  // namespace tundro::fileref
