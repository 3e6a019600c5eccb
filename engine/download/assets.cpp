/*
 * Turns picked media assets and stored objects into entries the download engine can fetch. Picks
 * are checked and brought to one form on entry, from JSON or from a saved list, and held under a
 * selection id. For each file, signing asks the service for an address, checks that address,
 * probes it for the size and only then fills in the entry. A batch repeats this file by file and
 * sorts the failures: the kGone text marks a file to leave out, so that exact message is part of
 * the control flow as well as something the user reads.
 */
#include "engine/download/assets.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <set>

#include "base/hash.h"
#include "base/time.h"
#include "engine/paths/paths.h"
#include "engine/reviewlink/address.h"
#include "engine/service/config.h"
#include "engine/text/unicode_text.h"

namespace tundro {
namespace {

using json = nlohmann::json;

constexpr std::string_view kCantDownload = "ORVEL Tundro can't download one of those files.";
constexpr std::string_view kPickFirst = "Pick files to download first.";
// Both lifetimes are in seconds. This one stands in when a media answer gives no usable expiry;
// the stored one is sent with the request and then taken as the lifetime of the address.
constexpr std::int64_t kDefaultLifetime = 300;
constexpr std::int64_t kStoredLifetime = 3600;

// Returns a bare std::unexpected, which converts to any std::expected with LinkError as its error,
// so functions with different value types can share it.
std::unexpected<LinkError> too_many() {
    return std::unexpected<LinkError>(
        LinkError::Message{fmt::format("Up to {} files at a time.", assets::kMaxItems)});
}

std::unexpected<LinkError> refused() {
    return std::unexpected<LinkError>(LinkError::Message{std::string(kCantDownload)});
}

bool is_hex_digit(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Every character at least U+0020 and outside U+007F-U+009F.
bool printable(std::string_view text) {
    // Has to come first: in valid UTF-8 the byte C2 can only start a two-byte character, and the
    // loop below relies on that.
    if (!unicode::is_utf8(text)) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto b = static_cast<unsigned char>(text[i]);
        if (b < 0x20 || b == 0x7F) return false;
        // U+0080 to U+009F are encoded as C2 80 to C2 9F, so U+0085 arrives as C2 85 and is
        // refused, while C2 A0 (a no-break space) passes.
        if (b == 0xC2 && i + 1 < text.size()) {
            const auto next = static_cast<unsigned char>(text[i + 1]);
            if (next >= 0x80 && next <= 0x9F) return false;
        }
    }
    return true;
}

// Splits at each slash and refuses empty, "." and ".." segments. "a//b" fails on its middle
// segment and "a/b/" on the empty one after the last slash. The 1024 limit counts bytes, not
// characters.
bool valid_object_path(std::string_view path) {
    if (path.empty() || path.size() > 1024 || path.front() == '/' || !printable(path)) return false;
    std::string_view rest = path;
    for (;;) {
        const auto slash = rest.find('/');
        const std::string_view seg = rest.substr(0, slash);
        if (seg.empty() || seg == "." || seg == "..") return false;
        if (slash == std::string_view::npos) return true;
        rest.remove_prefix(slash + 1);
    }
}

// Text that ends in a slash gives an empty result; sign relies on this to fall back to another
// name.
std::string_view last_part(std::string_view text) {
    const auto slash = text.rfind('/');
    return slash == std::string_view::npos ? text : text.substr(slash + 1);
}

// A missing member and one of another type both come back as an empty string, so callers can't
// tell them apart. An empty id, bucket or path is refused later, while an empty name is allowed.
std::string string_member(const json& object, const char* key) {
    if (!object.is_object()) return {};
    const auto it = object.find(key);
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Visible ASCII and tab only.
bool header_text(std::string_view value) {
    return std::ranges::all_of(value, [](char c) {
        const auto b = static_cast<unsigned char>(c);
        return c == '\t' || (b >= 0x20 && b < 0x7F);
    });
}

// Digits only, after at most one plus sign where that is allowed: "+12" gives 12, while "*", "-1"
// and "" give none.
std::optional<std::uint64_t> decimal(std::string_view text, bool allow_plus) {
    if (allow_plus && text.starts_with('+')) text.remove_prefix(1);
    if (text.empty() || !std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    std::uint64_t n = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    // A number too large for 64 bits ends here with an error code, so it gives none instead of a
    // wrapped value.
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return n;
}

std::string_view trim_blanks(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
        text.remove_suffix(1);
    return text;
}

}  // namespace

// Accepts the 8-4-4-4-12 form of a UUID: 36 characters with dashes at 8, 13, 18 and 23 and hex
// digits of either case elsewhere.
std::expected<AssetItem, LinkError> AssetItem::media(std::string_view id, std::string_view name) {
    if (id.size() != 36) return refused();
    for (std::size_t i = 0; i < id.size(); ++i) {
        const bool dash_place = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash_place ? id[i] != '-' : !is_hex_digit(id[i])) return refused();
    }
    // One spelling per asset: ids that differ only in letter case would otherwise count as
    // different files when duplicates are dropped and the selection id is built.
    std::string lower(id);
    std::ranges::transform(lower, lower.begin(), [](char c) {
        return c >= 'A' && c <= 'F' ? static_cast<char>(c + ('a' - 'A')) : c;
    });
    return AssetItem{std::string(unicode::trim_white_space(name)),
                     fileref::FileRef::Media{std::move(lower)}};
}

std::expected<AssetItem, LinkError> AssetItem::stored(std::string_view bucket,
                                                      std::string_view path,
                                                      std::string_view name) {
    const bool bucket_ok =
        !bucket.empty() && bucket.size() <= 63 && std::ranges::all_of(bucket, [](char c) {
            return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
        });
    if (!bucket_ok || !valid_object_path(path)) return refused();
    return AssetItem{std::string(unicode::trim_white_space(name)),
                     fileref::FileRef::Stored{std::string(bucket), std::string(path)}};
}

namespace assets {

// All or nothing: one bad element refuses the whole list. The limit counts elements as received,
// before duplicates are dropped. An empty array is accepted here and turned down later by create.
std::expected<std::vector<AssetItem>, LinkError> items_from_json(const json& value) {
    if (!value.is_array()) return refused();
    if (value.size() > kMaxItems) return too_many();
    std::vector<AssetItem> items;
    items.reserve(value.size());
    for (const auto& element : value) {
        if (!element.is_object()) return refused();
        const auto kind = element.find("kind");
        if (kind == element.end() || !kind->is_string()) return refused();
        // Starts out refused, so a kind that matches neither branch below fails without a branch
        // of its own.
        std::expected<AssetItem, LinkError> item = refused();
        if (*kind == "media") {
            item = AssetItem::media(string_member(element, "media_asset_id"),
                                    string_member(element, "name"));
        } else if (*kind == "stored") {
            item =
                AssetItem::stored(string_member(element, "bucket"), string_member(element, "path"),
                                  string_member(element, "name"));
        }
        if (!item) return std::unexpected(std::move(item.error()));
        items.push_back(std::move(*item));
    }
    return items;
}

// The set puts the keys in order and drops repeats, so the order of picking does not matter. Names
// are not hashed: renaming an item keeps the id.
std::string selection_id(const std::vector<AssetItem>& items) {
    std::set<std::string> keys;
    for (const auto& item : items)
        keys.insert(item.file.key());
    base::Sha256 hash;
    for (const auto& key : keys) {
        hash.update(key);
        hash.update(std::string_view("\n"));
    }
    const auto digest = hash.finish();
    return "assets:" + reviewlink::hex(std::span(digest).first(8));
}

bool is_selection_id(std::string_view text) {
    return text.starts_with("assets:");
}

// Being forbidden, not found, or refused with 403 or 404 all become the kGone message, which
// download_batch treats as a file to leave out. A refusal with another status, except 429, falls
// through to the error's own message at the end.
LinkError link_error(const SendError& error) {
    const auto gone = LinkError::Message{std::string(kGone)};
    if (error.is<SendError::Forbidden>() || error.is<SendError::AssetNotFound>()) return gone;
    if (const auto* r = error.get<SendError::Refused>()) {
        if (r->status == 403 || r->status == 404) return gone;
        if (r->status == 429) return LinkError::RateLimited{};
    }
    if (error.is<SendError::SignInNeeded>())
        return LinkError::Message{"Sign in to ORVEL Tundro to download."};
    if (error.is<SendError::NoConnection>()) return LinkError::Network{};
    if (const auto* t = error.get<SendError::ServiceTrouble>())
        return LinkError::Trouble{t->status, t->detail};
    return LinkError::Message{error.message()};
}

std::optional<std::uint64_t> probed_size(long status, const base::HttpHeaders& headers) {
    // An empty file has no byte 0, so a server answers the one-byte range with 416; that means a
    // size of zero, not a failure.
    if (status == 416) return 0;
    if (status == 200) {
        // The server ignored the range and is sending the whole file, so the length of the body is
        // the size of the file.
        const auto length = headers.get("Content-Length");
        if (!length) return std::nullopt;
        return decimal(trim_blanks(*length), false);
    }
    if (status == 206) {
        const auto range = headers.get("Content-Range");
        if (!range || !header_text(*range)) return std::nullopt;
        const auto slash = range->rfind('/');
        if (slash == std::string_view::npos) return std::nullopt;
        return decimal(trim_blanks(range->substr(slash + 1)), true);
    }
    return std::nullopt;
}

}  // namespace assets

base::HttpOptions AssetFiles::probe_options() {
    base::HttpOptions options;
    options.user_agent = config::client_header();
    // Only the address itself has passed check_url; a redirect could lead to one that has not. A
    // 3xx answer therefore tells no size and ends in probe as a bad answer.
    options.follow_redirects = false;
    options.connect_timeout = std::chrono::seconds(15);
    options.request_timeout = std::chrono::seconds(30);
    return options;
}

AssetFiles::AssetFiles(std::string id, SendApi client, std::vector<AssetItem> items)
    : id_(std::move(id)),
      client_(std::move(client)),
      items_(std::move(items)),
      probe_client_(probe_options()) {}

std::expected<AssetFiles, LinkError> AssetFiles::create(SendApi client,
                                                        std::vector<AssetItem> items) {
    std::set<std::string> seen;
    std::vector<AssetItem> kept;
    kept.reserve(items.size());
    for (auto& item : items) {
        // The key is taken before the item is moved from. The limit below applies to what is kept:
        // 600 picks with 150 repeats leave 450 and pass.
        if (seen.insert(item.file.key()).second) kept.push_back(std::move(item));
    }
    if (kept.empty()) return std::unexpected(LinkError::Message{std::string(kPickFirst)});
    if (kept.size() > assets::kMaxItems) return too_many();
    // Must be worked out before the list is moved into the object.
    std::string id = assets::selection_id(kept);
    return AssetFiles(std::move(id), std::move(client), std::move(kept));
}

// Pairs whose key does not parse, or names another kind of file, are skipped without failing the
// rest. The id stays the saved one and is not worked out again from the items that remain.
std::optional<AssetFiles> AssetFiles::restore(
    std::string id, SendApi client, const std::vector<std::pair<std::string, std::string>>& files) {
    std::vector<AssetItem> items;
    for (const auto& [key, name] : files) {
        auto file = fileref::FileRef::from_key(key);
        if (!file ||
            !(file->get<fileref::FileRef::Media>() || file->get<fileref::FileRef::Stored>()))
            continue;
        items.push_back(AssetItem{name, std::move(*file)});
    }
    if (items.empty() || !assets::is_selection_id(id)) return std::nullopt;
    return with_id(std::move(id), std::move(client), std::move(items));
}

AssetFiles AssetFiles::with_id(std::string id, SendApi client, std::vector<AssetItem> items) {
    return AssetFiles(std::move(id), std::move(client), std::move(items));
}

std::expected<void, LinkError> AssetFiles::check_url(std::string_view address) const {
    auto checked = client_.endpoints().check_download_url(address, false);
    if (!checked) return std::unexpected(std::move(checked.error()));
    return {};
}

std::map<std::string, std::string> AssetFiles::labels() const {
    std::map<std::string, std::string> out;
    for (const auto& item : items_) {
        if (!item.name.empty()) out.emplace(item.file.key(), item.name);
    }
    return out;
}

// The pointer leads into items_ and is null for a file outside the selection; sign then carries on
// with an empty name.
const AssetItem* AssetFiles::item_of(const fileref::FileRef& file) const {
    const auto it = std::ranges::find(items_, file, &AssetItem::file);
    return it == items_.end() ? nullptr : &*it;
}

std::expected<std::uint64_t, LinkError> AssetFiles::probe(const std::string& url,
                                                          std::stop_token stop) const {
    base::HttpRequest request;
    request.url = url;
    request.headers.add("Range", base::byte_range(0, 0));
    // Only the head is wanted: a server that ignores the range must not make us read the file.
    const base::BodySink head_only{.on_head = [](const base::HttpResponse&) { return false; },
                                   .on_data = [](std::string_view) { return false; }};
    const auto answer = probe_client_.send(request, head_only, std::move(stop));
    if (!answer) return std::unexpected(LinkError::Network{});
    const long status = answer->status;
    // Reported with the kGone text, so a file whose address was signed but whose content is
    // missing is left out of a batch too.
    if (status == 401 || status == 403 || status == 404)
        return std::unexpected(LinkError::Message{std::string(assets::kGone)});
    if (status == 429 || status >= 500)
        return std::unexpected(LinkError::Trouble{static_cast<std::uint16_t>(status), "storage"});
    const auto size = assets::probed_size(status, answer->headers);
    if (!size) return std::unexpected(LinkError::BadAnswer{"the file's size"});
    return *size;
}

std::expected<fileref::FastFile, LinkError> AssetFiles::sign(const fileref::FileRef& file,
                                                             std::stop_token stop) const {
    const AssetItem* item = item_of(file);
    const std::string item_name = item ? item->name : std::string();

    std::string url;
    std::string file_name;
    std::int64_t lifetime = kDefaultLifetime;
    if (const auto* media = file.get<fileref::FileRef::Media>()) {
        auto answer = client_.media("download-url", {{"mediaAssetId", media->id}}, stop);
        if (!answer) return std::unexpected(assets::link_error(answer.error()));
        // The object test has to come first, since value() throws on any other JSON type. The
        // json() default lets a missing status, or one that is not text, compare as unequal
        // instead of throwing.
        if (answer->is_object() && answer->value("status", json()) == "preparing")
            return std::unexpected(LinkError::Trouble{202, "preparing"});
        const auto found = answer->is_object() ? answer->find("url") : answer->end();
        if (!answer->is_object() || found == answer->end() || !found->is_string())
            return std::unexpected(LinkError::BadAnswer{"download-url"});
        url = found->get<std::string>();
        file_name = string_member(*answer, "filename");
        // An expiry that is missing, unreadable or already past keeps the 300 s default. With now
        // at 1000 and an expiry at 1900, the lifetime becomes 900.
        if (const auto at = base::parse_rfc3339_unix(string_member(*answer, "expiresAt"))) {
            const auto now = base::unix_now();
            if (*at > now) lifetime = *at - now;
        }
    } else if (const auto* stored = file.get<fileref::FileRef::Stored>()) {
        // The last part of the display name wins; the object's own last part is used when the item
        // has no name or its name ends in a slash.
        file_name = std::string(last_part(item_name));
        if (file_name.empty()) file_name = std::string(last_part(stored->path));
        json body{{"bucket", stored->bucket},
                  {"names", json::array({stored->path})},
                  {"expiresIn", kStoredLifetime},
                  {"download", paths::safe_file_name(file_name, "file")}};
        auto answer = client_.media("file-urls", std::move(body), stop);
        if (!answer) return std::unexpected(assets::link_error(answer.error()));
        const json* entry = nullptr;
        if (answer->is_object() && answer->contains("urls") && (*answer)["urls"].is_array()) {
            // The entry is matched by name against the path asked for, not taken by position. The
            // pointer leads into answer, which must stay alive until the address is copied out.
            for (const auto& e : (*answer)["urls"]) {
                if (e.is_object() && e.contains("name") && e["name"].is_string() &&
                    e["name"].get_ref<const std::string&>() == stored->path) {
                    entry = &e;
                    break;
                }
            }
        }
        // No entry, or one without an address, counts as a file the service no longer has.
        if (entry == nullptr || !entry->contains("url") || !(*entry)["url"].is_string())
            return std::unexpected(LinkError::Message{std::string(assets::kGone)});
        url = (*entry)["url"].get<std::string>();
        lifetime = kStoredLifetime;
    } else {
        return std::unexpected<LinkError>(LinkError::Message{std::string(kCantDownload)});
    }

    // Comes before the probe, so no request goes to an address that fails the check.
    if (auto checked = check_url(url); !checked) return std::unexpected(std::move(checked.error()));
    auto size = probe(url, stop);
    if (!size) return std::unexpected(std::move(size.error()));

    const std::string name =
        paths::safe_file_name(file_name.empty() ? std::string_view("file") : file_name, "file");
    std::string path = name;
    // Folders come from the display name, the last part from the file name chosen above.
    // "Shots/Day 1/clip.mov" with the file name "A001.mov" gives "Shots/Day 1/A001.mov". If the
    // folder part can't be used, the path is just the name.
    if (const auto slash = item_name.rfind('/'); slash != std::string::npos) {
        const auto folders =
            paths::safe_relative_path(std::string_view(item_name).substr(0, slash));
        if (folders && !folders->empty()) {
            path.clear();
            for (const auto& seg : *folders)
                path += seg + "/";
            path += name;
        }
    }

    const auto expiry = base::format_rfc3339(base::from_unix(base::unix_now() + lifetime),
                                             base::UtcSuffix::plus_zero);
    fileref::FastFile signed_file;
    signed_file.kind = "original";
    signed_file.path = std::move(path);
    signed_file.name = name;
    signed_file.size = *size;
    signed_file.url = std::move(url);
    signed_file.expires_at = expiry.value_or("");
    signed_file.file = file;
    return signed_file;
}

std::expected<Batch, LinkError> AssetFiles::download_batch(const BatchRequest& request,
                                                           std::stop_token stop) const {
    // A selection answers in one page: a cursor or the whole source both mean every item.
    std::vector<fileref::FileRef> every;
    // Points at the request's own list or at the local one, so a given list is not copied.
    const std::vector<fileref::FileRef>* refs = &every;
    if (const auto* items = std::get_if<BatchRequest::Items>(&request.form)) {
        refs = &items->refs;
    } else {
        every.reserve(items_.size());
        for (const auto& item : items_)
            every.push_back(item.file);
    }

    Batch batch;
    std::optional<LinkError> first_refusal;
    for (const auto& ref : *refs) {
        auto signed_file = sign(ref, stop);
        if (signed_file) {
            batch.files.push_back(std::move(*signed_file));
            continue;
        }
        // A file the service no longer has is simply missing from the page; the download
        // engine notices it as asked for and not answered.
        const auto* message = signed_file.error().get<LinkError::Message>();
        // Compared by text, so every place that reports a missing file must use kGone itself.
        // Other messages count as refusals.
        if (message != nullptr && message->text == assets::kGone) continue;
        if (!first_refusal) first_refusal = std::move(signed_file.error());
    }
    // With one file signed and one rate limited, the page holds the signed file and the refusal is
    // dropped. If every file was gone, no refusal was kept and the answer is an empty page, not an
    // error.
    if (batch.files.empty() && first_refusal) return std::unexpected(std::move(*first_refusal));
    return batch;
}

}  // namespace tundro
