/*
 * Turns JSON answers into typed records, and a batch request into JSON fields. Each read function
 * pulls its fields through a JsonReader and leaves through one shared check, which hands over the
 * record only if the reader holds no failure. Nested records and lists run a child read function
 * and report its failure on the parent's reader, so the error text names the path from the outside
 * in. A record is therefore complete or refused, never partly filled. The remaining methods choose
 * among fields already read, for a title, file references or the next page.
 */
#include "engine/reviewlink/records.h"

#include <fmt/format.h>

#include "engine/text/unicode_text.h"

namespace tundro {
namespace {

using json = nlohmann::json;
using base::JsonError;
using base::JsonReader;

// A nested record that may be absent or null.
template <typename T, typename Read>
std::optional<T> nested_optional(JsonReader& r, std::string_view key, Read read) {
    const auto v = r.optional<json>(key);
    // Absent and null both end here as none. An earlier failure on the same reader also stops
    // here, so the child is not read for a record that will be refused anyway.
    if (!v || !r.ok()) return std::nullopt;
    auto record = read(*v);
    if (!record) {
        // The child's text is kept behind the key, so a bad count inside "totals" reads as field
        // "totals": followed by the inner description.
        r.fail(fmt::format("field \"{}\": {}", key, record.error().description));
        return std::nullopt;
    }
    return std::move(*record);
}

// A nested record that may be absent (its default) but not null.
template <typename T, typename Read>
T nested_defaulted(JsonReader& r, const json& object, std::string_view key, Read read) {
    // Looks at the object directly instead of using r.optional, which would not tell null from
    // absent; here absent gives the default and null is a failure.
    if (!object.is_object() || !object.contains(key)) return T{};
    const json& v = object.at(std::string(key));
    if (v.is_null()) {
        r.fail(fmt::format("field \"{}\": expected an object, found null", key));
        return T{};
    }
    auto record = read(v);
    if (!record) {
        r.fail(fmt::format("field \"{}\": {}", key, record.error().description));
        return T{};
    }
    return std::move(*record);
}

// A list of records that may be absent (empty) but not null or anything but an array.
template <typename T, typename Read>
std::vector<T> list_defaulted(JsonReader& r, const json& object, std::string_view key, Read read) {
    std::vector<T> out;
    if (!object.is_object() || !object.contains(key)) return out;
    const json& v = object.at(std::string(key));
    // Null is caught here as well: a null "assets" gives field "assets": expected an array, found
    // null.
    if (!v.is_array()) {
        r.fail(fmt::format("field \"{}\": expected an array, found {}", key, v.type_name()));
        return out;
    }
    out.reserve(v.size());
    // One bad element refuses the whole list. The index counts from zero, so a faulty third asset
    // is reported as field "assets"[2].
    for (std::size_t i = 0; i < v.size(); ++i) {
        auto record = read(v[i]);
        if (!record) {
            r.fail(fmt::format("field \"{}\"[{}]: {}", key, i, record.error().description));
            return {};
        }
        out.push_back(std::move(*record));
    }
    return out;
}

// Call it after the last field has been read, since it looks at the reader once and later failures
// would go unnoticed.
template <typename T>
std::expected<T, JsonError> done(const JsonReader& r, T value) {
    if (!r.ok()) return std::unexpected(r.error());
    return value;
}

// Absent counts read as zero: {"files": 3} gives 3 files and 0 bytes.
std::expected<Totals, JsonError> read_totals(const json& v) {
    JsonReader r(v);
    Totals t;
    t.files = r.defaulted<std::uint64_t>("files", 0);
    t.bytes = r.defaulted<std::uint64_t>("bytes", 0);
    return done(r, t);
}

std::expected<Project, JsonError> read_project(const json& v) {
    JsonReader r(v);
    Project p;
    p.title = r.optional<std::string>("title");
    return done(r, std::move(p));
}

std::expected<Reviewer, JsonError> read_reviewer(const json& v) {
    JsonReader r(v);
    Reviewer p;
    p.name = r.optional<std::string>("name");
    p.email = r.optional<std::string>("email");
    // Absent means not verified, so a reviewer is shown as verified only when the answer says so.
    p.verified = r.defaulted<bool>("verified", false);
    return done(r, std::move(p));
}

// The flags stay optional so that an answer that leaves one out can be told from one that says
// false. The watermark is kept as raw JSON, so its shape is not checked here.
std::expected<AssetsLink, JsonError> read_assets_link(const json& v) {
    JsonReader r(v);
    AssetsLink l;
    l.name = r.optional<std::string>("name");
    l.allow_downloads = r.optional<bool>("allow_downloads");
    l.download_files = r.optional<std::string>("download_files");
    l.watermark = r.optional<json>("watermark");
    l.download_all = r.optional<bool>("download_all");
    l.expires_at = r.optional<std::string>("expires_at");
    l.arriving = r.optional<bool>("arriving");
    l.totals = nested_optional<Totals>(r, "totals", read_totals);
    return done(r, std::move(l));
}

std::expected<LatestVersion, JsonError> read_latest_version(const json& v) {
    JsonReader r(v);
    LatestVersion l;
    l.revision_id = r.optional<std::string>("revision_id");
    return done(r, std::move(l));
}

std::expected<Asset, JsonError> read_asset(const json& v) {
    JsonReader r(v);
    Asset a;
    // The id is the one field an asset must have; without it the asset fails, and with it the
    // whole LinkAssets answer.
    a.id = r.required<std::string>("id");
    a.name = r.optional<std::string>("name");
    a.latest_version = nested_optional<LatestVersion>(r, "latest_version", read_latest_version);
    return done(r, std::move(a));
}

std::expected<Document, JsonError> read_document(const json& v) {
    JsonReader r(v);
    Document d;
    // Required because LinkAssets::file_refs builds a reference from it without a check.
    d.id = r.required<std::string>("id");
    d.name = r.optional<std::string>("name");
    d.size_bytes = r.optional<std::uint64_t>("size_bytes");
    return done(r, std::move(d));
}

// Neither id is required, so an entry with only a reason still reads; file_ref then gives none for
// it.
std::expected<Skipped, JsonError> read_skipped(const json& v) {
    JsonReader r(v);
    Skipped s;
    s.revision_id = r.optional<std::string>("revision_id");
    s.document_id = r.optional<std::string>("document_id");
    s.reason = r.defaulted<std::string>("reason", "");
    return done(r, std::move(s));
}

}  // namespace

std::expected<Organization, JsonError> Organization::read(const json& value) {
    JsonReader r(value);
    Organization o;
    o.name = r.optional<std::string>("name");
    return done(r, std::move(o));
}

std::expected<GateFacts, JsonError> GateFacts::read(const json& value) {
    JsonReader r(value);
    GateFacts g;
    g.requires_passphrase = r.defaulted<bool>("requires_passphrase", false);
    // Unlike its two neighbours, this one keeps absent apart from false.
    g.requires_identity = r.optional<bool>("requires_identity");
    g.requires_email_proof = r.defaulted<bool>("requires_email_proof", false);
    return done(r, g);
}

std::expected<LinkOpen, JsonError> LinkOpen::read(const json& value) {
    JsonReader r(value);
    LinkOpen o;
    o.organization = nested_optional<Organization>(r, "organization", Organization::read);
    // An absent "link" gives default gate facts, but a null one fails the answer, whereas
    // "organization" may be either.
    o.link = nested_defaulted<GateFacts>(r, value, "link", GateFacts::read);
    return done(r, std::move(o));
}

// Organization, project and reviewer may be null or absent. Link, assets and documents may be
// absent, but null in any of them refuses the answer.
std::expected<LinkAssets, JsonError> LinkAssets::read(const json& value) {
    JsonReader r(value);
    LinkAssets a;
    a.organization = nested_optional<Organization>(r, "organization", Organization::read);
    a.project = nested_optional<Project>(r, "project", read_project);
    a.reviewer = nested_optional<Reviewer>(r, "reviewer", read_reviewer);
    a.link = nested_defaulted<AssetsLink>(r, value, "link", read_assets_link);
    a.assets = list_defaulted<Asset>(r, value, "assets", read_asset);
    a.documents = list_defaulted<Document>(r, value, "documents", read_document);
    return done(r, std::move(a));
}

std::string LinkAssets::title() const {
    // Trimming only decides whether the name is blank; the name itself is returned with its
    // spaces. A name of two spaces with the project title "Reel" gives "Reel".
    if (link.name && !unicode::trim_white_space(*link.name).empty()) return *link.name;
    if (project && project->title) return *project->title;
    return "Review link";
}

std::vector<fileref::FileRef> LinkAssets::file_refs() const {
    std::vector<fileref::FileRef> refs;
    // An upper bound, as assets without a revision id are skipped: three assets, one of them
    // without, and two documents reserve 5 and give 4. Positions in the result therefore need not
    // match those in assets.
    refs.reserve(assets.size() + documents.size());
    for (const auto& asset : assets) {
        if (asset.latest_version && asset.latest_version->revision_id)
            refs.emplace_back(fileref::FileRef::Revision{*asset.latest_version->revision_id});
    }
    for (const auto& document : documents)
        refs.emplace_back(fileref::FileRef::Document{document.id});
    return refs;
}

std::optional<fileref::FileRef> Skipped::file_ref() const {
    // The revision wins when an entry carries both ids.
    if (revision_id) return fileref::FileRef::Revision{*revision_id};
    if (document_id) return fileref::FileRef::Document{*document_id};
    return std::nullopt;
}

// Absent lists read as empty, but one malformed file or skipped entry refuses the whole page.
std::expected<Batch, JsonError> Batch::read(const json& value) {
    JsonReader r(value);
    Batch b;
    b.files = list_defaulted<fileref::FastFile>(r, value, "files", fileref::FastFile::read);
    b.skipped = list_defaulted<Skipped>(r, value, "skipped", read_skipped);
    b.truncated = r.defaulted<bool>("truncated", false);
    b.cursor = r.optional<std::string>("cursor");
    b.max_ranges = r.optional<std::uint32_t>("max_ranges");
    return done(r, std::move(b));
}

std::optional<std::string> Batch::next_cursor() const {
    // An empty cursor counts as the end, so a caller that pages until none is left stops on "" as
    // well as on an absent one.
    if (cursor && !cursor->empty()) return cursor;
    return std::nullopt;
}

// Writes either "items" or "cursor", never both. ReviewLink::call adds the action, token and
// session to this object.
json BatchRequest::fields() const {
    json out = json::object();
    if (const auto* items = std::get_if<Items>(&form)) {
        json list = json::array();
        for (const auto& ref : items->refs)
            list.push_back(ref.json());
        out["items"] = std::move(list);
    } else if (const auto* cursor = std::get_if<Cursor>(&form)) {
        out["cursor"] = cursor->cursor;
    }
    return out;
}

}  // namespace tundro
