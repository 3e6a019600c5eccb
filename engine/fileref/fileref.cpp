/*
 * Converts file references to text keys and back and to request JSON, and reads service records
 * into FastFile. key() writes the prefix letters that from_key() matches, so the two must change
 * together. read() keeps expiry and checksum as raw text; expires_at_unix() and md5_hex()
 * interpret them later, so a malformed one doesn't reject the record.
 */
#include "engine/fileref/fileref.h"

#include <algorithm>

#include "base/overload.h"
#include "base/time.h"

namespace tundro::fileref {

std::string FileRef::key() const {
    return std::visit(base::Overload{
                          [](const Revision& r) { return "r:" + r.id; },
                          [](const Document& d) { return "d:" + d.id; },
                          [](const Media& m) { return "m:" + m.id; },
                          [](const Stored& s) { return "s:" + s.bucket + ":" + s.path; },
                      },
                      kind_);
}

std::optional<FileRef> FileRef::from_key(std::string_view key) {
    // The prefix is exactly one byte: the first ':' must be the second byte.
    if (key.size() < 2 || key[1] != ':') return std::nullopt;
    const std::string rest(key.substr(2));
    switch (key[0]) {
        case 'r':
            return Revision{rest};
        case 'd':
            return Document{rest};
        case 'm':
            return Media{rest};
        case 's': {
            // Only the first colon splits, so a path may hold colons but a bucket may not:
            // "media:a/b:c.mov" gives "media" and "a/b:c.mov".
            const auto colon = rest.find(':');
            if (colon == std::string::npos) return std::nullopt;
            return Stored{rest.substr(0, colon), rest.substr(colon + 1)};
        }
        default:
            return std::nullopt;
    }
}

nlohmann::json FileRef::json() const {
    if (const auto* r = get<Revision>()) return {{"revisionId", r->id}};
    if (const auto* d = get<Document>()) return {{"documentId", d->id}};
    return nlohmann::json::object();
}

void FileRef::insert_into(nlohmann::json& request) const {
    // For media and stored files this is empty, so the loop leaves the request untouched.
    auto members = json();
    for (auto& [name, value] : members.items())
        request[name] = std::move(value);
}

std::expected<FastFile, base::JsonError> FastFile::read(const nlohmann::json& value) {
    base::JsonReader r(value);
    FastFile f;
    f.kind = r.defaulted<std::string>("kind", "");
    f.revision_id = r.optional<std::string>("revision_id");
    f.document_id = r.optional<std::string>("document_id");
    f.path = r.required<std::string>("path");
    f.name = r.defaulted<std::string>("name", "");
    f.size = r.required<std::uint64_t>("size");
    f.url = r.required<std::string>("url");
    f.grant = r.required<std::string>("grant");
    f.expires_at = r.optional<std::string>("expires_at");
    f.md5 = r.optional<std::string>("md5");
    f.md5_at = r.optional<std::string>("md5_at");
    if (!r.ok()) return std::unexpected(r.error());
    return f;
}

std::int64_t FastFile::expires_at_unix() const {
    // 0 means unknown here; times before 1970 are negative, so a caller can't test for unknown
    // with <= 0.
    if (!expires_at) return 0;
    return base::parse_rfc3339_unix(*expires_at).value_or(0);
}

std::optional<std::string> FastFile::md5_hex() const {
    if (!md5 || md5->size() != 32) return std::nullopt;
    std::string out = *md5;
    for (char& c : out) {
        // Folding comes before the check, which then needs only the lower-case range: 'B' becomes
        // 'b', while 'G' stays as it is and is refused.
        if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
    }
    return out;
}

std::optional<FileRef> FastFile::file_ref() const {
    // Media and stored references can come only from here, since the ids below give a revision or
    // a document.
    if (file) return *file;
    if (revision_id) return FileRef::Revision{*revision_id};
    if (document_id) return FileRef::Document{*document_id};
    return std::nullopt;
}

}  // namespace tundro::fileref
