// The object store's addresses: signed downloads "/d1/<token>" (GET, HEAD, one Range), also
// as "/d1/m/<token>" (the Live drive's paths of media under its grant's address), and signed
// part uploads "/u1/<token>" (PUT).
#include <charconv>

#include "testkit/standin.h"

namespace testkit {
namespace {

void s3_error(Call& c, int status, std::string_view code, std::string_view message) {
    c.text(status,
           "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Error><Code>" + std::string(code) +
               "</Code><Message>" + std::string(message) + "</Message></Error>",
           "application/xml");
}

std::optional<std::uint64_t> number(std::string_view s) {
    std::uint64_t v = 0;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return std::nullopt;
    return v;
}

struct ByteRange {
    std::uint64_t first = 0;
    std::uint64_t last = 0;  // inclusive
};

// One range of a "Range: bytes=..." header against an object of size bytes.
// Empty optional: serve the whole object (no header, several ranges or a form we ignore);
// first > last: the range is not satisfiable.
std::optional<ByteRange> parse_range(std::string_view h, std::uint64_t size) {
    constexpr std::string_view unit = "bytes=";
    if (!h.starts_with(unit) || h.find(',') != std::string_view::npos) return std::nullopt;
    h.remove_prefix(unit.size());
    const auto dash = h.find('-');
    if (dash == std::string_view::npos) return std::nullopt;
    const auto a = h.substr(0, dash);
    const auto b = h.substr(dash + 1);
    if (a.empty()) {  // the last b bytes
        const auto n = number(b);
        if (!n) return std::nullopt;
        if (*n == 0 || size == 0) return ByteRange{1, 0};
        return ByteRange{size - std::min(size, *n), size - 1};
    }
    const auto first = number(a);
    if (!first) return std::nullopt;
    std::uint64_t last = size == 0 ? 0 : size - 1;
    if (!b.empty()) {
        const auto l = number(b);
        if (!l || *l < *first) return std::nullopt;
        last = std::min(last, *l);
    }
    if (*first >= size) return ByteRange{1, 0};
    return ByteRange{*first, last};
}

void download(Call& c) {
    const auto addr = c.store().resolve(c.req.matches[1].str());
    if (!addr || addr->kind != SignedAddress::Kind::Download) {
        return s3_error(c, 404, "NoSuchKey", "The specified key does not exist.");
    }
    if (c.state().now() >= addr->expires || c.fault(FaultKind::Expired)) {
        return s3_error(c, 403, "AccessDenied", "Request has expired");
    }
    auto obj = c.store().object(addr->key);
    if (!obj) return s3_error(c, 404, "NoSuchKey", "The specified key does not exist.");

    std::uint64_t size = obj->size;
    if (const auto* f = c.fault(FaultKind::ChangedSize)) {
        const auto changed = static_cast<std::int64_t>(size) + f->delta;
        size = changed < 0 ? 0 : static_cast<std::uint64_t>(changed);
    }
    std::string etag = obj->etag;
    if (c.fault(FaultKind::ChangedEtag)) etag = "\"" + md5_hex(etag) + "\"";

    const auto range = parse_range(c.req.get_header_value("Range"), size);
    std::uint64_t first = 0;
    std::uint64_t length = size;
    auto& r = c.reply;
    r.set_header("ETag", etag);
    r.set_header("Accept-Ranges", "bytes");
    if (range && range->first > range->last) {
        r.set_header("Content-Range", "bytes */" + std::to_string(size));
        return s3_error(c, 416, "InvalidRange", "The requested range is not satisfiable");
    }
    if (range) {
        first = range->first;
        length = range->last - range->first + 1;
        std::uint64_t a = range->first, b = range->last, total = size;
        if (const auto* f = c.fault(FaultKind::WrongContentRange)) {
            auto& v = f->which == "start" ? a : f->which == "end" ? b : total;
            v = static_cast<std::uint64_t>(static_cast<std::int64_t>(v) + f->delta);
        }
        r.status = 206;
        r.set_header("Content-Range", "bytes " + std::to_string(a) + "-" + std::to_string(b) + "/" +
                                          std::to_string(total));
    } else {
        r.status = 200;
    }
    r.content_type = obj->content_type;
    r.body.clear();
    const auto real = obj->size;
    r.source = Reply::Source{
        length, [obj = std::move(obj), first, real](std::uint64_t off, std::span<char> out) {
            const auto at = first + off;
            // Past the real end (a grown object) the bytes are made up.
            const auto have = at < real ? std::min<std::uint64_t>(out.size(), real - at) : 0;
            if (have > 0) obj->read(at, out.first(have));
            if (have < out.size()) generate(obj->seed ^ 0xa5a5, at + have, out.subspan(have));
        }};
}

void upload_part(Call& c) {
    const auto addr = c.store().resolve(c.req.matches[1].str());
    if (!addr || addr->kind != SignedAddress::Kind::Part) {
        return s3_error(c, 404, "NoSuchUpload", "The specified upload does not exist.");
    }
    if (c.state().now() >= addr->expires || c.fault(FaultKind::Expired)) {
        return s3_error(c, 403, "AccessDenied", "Request has expired");
    }
    if (!c.req.has_header("Content-Length")) {
        return s3_error(c, 411, "MissingContentLength", "You must provide the Content-Length.");
    }
    // "free": {"sink_parts": true} (benchmarks): a part is answered with its MD5 as always but
    // only its number is kept, so many GiB can be sent; the assembled object is then empty.
    const bool sink = c.state().read([](const json& model) {
        const auto f = model.find("free");
        return f != model.end() && f->is_object() && f->value("sink_parts", false);
    });
    auto etag = c.store().put_part(addr->key, addr->part, sink ? std::string() : c.req.body);
    if (!etag) return s3_error(c, 404, "NoSuchUpload", "The specified upload does not exist.");
    c.text(200, {}, {});
    c.reply.set_header("ETag", sink ? "\"" + md5_hex(c.req.body) + "\"" : *etag);
}

const RouteGroup store_routes{"store", [](Routes& r) {
                                  r.get("/d1/([A-Za-z0-9._-]+)/?", download);
                                  r.get("/d1/m/([A-Za-z0-9._-]+)/?", download);
                                  r.put("/u1/([A-Za-z0-9._-]+)/?", upload_part);
                              }};

}  // namespace
}  // namespace testkit
