/*
 * Writes operations for the helper as lines of JSON. op_line visits the operation, overload
 * resolution picks the body function for its kind, and the object that comes back is printed on
 * one line. Ordered JSON keeps keys as they were inserted, so "op" comes first in each line. The
 * one piece of shared state is the counter behind next_req, which is atomic.
 */
#include "engine/drive/ops.h"

#include <atomic>

namespace tundro::drive {
namespace {

using ojson = nlohmann::ordered_json;

// Leaves the key out when there is no value, rather than writing null.
template <typename T>
void put_opt(ojson& o, const char* key, const std::optional<T>& v) {
    if (v) o[key] = *v;
}

template <typename R>
ojson array_of(const std::vector<R>& records) {
    // Starts from an explicit array because a default JSON value is null: an empty list must come
    // out as [].
    ojson a = ojson::array();
    for (const auto& r : records)
        a.push_back(to_json(r));
    return a;
}

ojson body(const Op::Start& s) {
    ojson o{{"op", "start"}};
    o["req"] = s.req;
    o["version"] = s.version;
    o["org_id"] = s.org_id;
    o["org_name"] = s.org_name;
    o["cache_dir"] = s.cache_dir;
    o["cache_limit_bytes"] = s.cache_limit_bytes;
    // user_name is a plain string, so empty stands for "not given" and put_opt can't be used.
    if (!s.user_name.empty()) o["user_name"] = s.user_name;
    return o;
}

ojson body(const Op::Mount& m) {
    ojson o{{"op", "mount"}};
    o["req"] = m.req;
    o["project_id"] = m.project_id;
    o["name"] = m.name;
    put_opt(o, "at", m.at);
    put_opt(o, "port", m.port);
    return o;
}

ojson body(const Op::Unmount& u) {
    ojson o{{"op", "unmount"}};
    o["req"] = u.req;
    o["project_id"] = u.project_id;
    o["force"] = u.force;
    return o;
}

ojson body(const Op::Pin& p) {
    ojson o{{"op", "pin"}};
    o["req"] = p.req;
    o["project_id"] = p.project_id;
    o["ids"] = p.ids;
    o["on"] = p.on;
    return o;
}

// With req 7 and no project the line is {"op":"clear_cache","req":7}.
ojson body(const Op::ClearCache& c) {
    ojson o{{"op", "clear_cache"}};
    o["req"] = c.req;
    put_opt(o, "project_id", c.project_id);
    return o;
}

ojson body(const Op::SetCache& s) {
    ojson o{{"op", "set_cache"}};
    o["req"] = s.req;
    put_opt(o, "limit_bytes", s.limit_bytes);
    put_opt(o, "dir", s.dir);
    return o;
}

ojson body(const Op::Tree& t) {
    ojson o{{"op", "tree"}};
    o["req"] = t.req;
    o["project_id"] = t.project_id;
    o["folders"] = array_of(t.folders);
    o["files"] = array_of(t.files);
    o["done"] = t.done;
    put_opt(o, "error", t.error);
    return o;
}

ojson body(const Op::Url& u) {
    ojson o{{"op", "url"}};
    o["req"] = u.req;
    o["file_id"] = u.file_id;
    put_opt(o, "url", u.url);
    put_opt(o, "size", u.size);
    put_opt(o, "expires_in", u.expires_in);
    put_opt(o, "error", u.error);
    put_opt(o, "code", u.code);
    return o;
}

ojson body(const Op::UploadDone& u) {
    ojson o{{"op", "upload_done"}};
    o["id"] = u.id;
    o["ok"] = u.ok;
    put_opt(o, "asset_id", u.asset_id);
    put_opt(o, "version_id", u.version_id);
    // ok and retry are written even when false, unlike the optional fields around them.
    o["retry"] = u.retry;
    put_opt(o, "error", u.error);
    put_opt(o, "code", u.code);
    put_opt(o, "by", u.by);
    return o;
}

ojson body(const Op::LockAnswer& l) {
    ojson o{{"op", "lock"}};
    o["req"] = l.req;
    o["ok"] = l.ok;
    put_opt(o, "code", l.code);
    // Written by hand since put_opt assigns the value directly, while a lock goes through to_json
    // first.
    if (l.lock) o["lock"] = to_json(*l.lock);
    return o;
}

ojson body(const Op::Locks& l) {
    ojson o{{"op", "locks"}};
    o["req"] = l.req;
    o["project_id"] = l.project_id;
    o["locks"] = array_of(l.locks);
    put_opt(o, "error", l.error);
    return o;
}

ojson body(const Op::Stop&) {
    return ojson{{"op", "stop"}};
}

// Starts at 1, which leaves 0, the value of an unset req in the event structs, out of the numbers
// given.
std::atomic<std::uint64_t> g_next_req{1};

}  // namespace

// Returns the count from before the addition: 1, then 2. Calls from several threads get different
// numbers.
std::uint64_t next_req() {
    return g_next_req.fetch_add(1, std::memory_order_seq_cst);
}

std::string op_line(const Op& op) {
    // A new kind of operation needs a body overload of its own, or this visit doesn't compile.
    const ojson o = std::visit([](const auto& v) { return body(v); }, op.value);
    // Invalid UTF-8, which a file name may hold, is replaced; the default handler would throw.
    // Line feeds inside strings are escaped by JSON, so the one added below is the only one and
    // marks the end of the operation.
    std::string line = o.dump(-1, ' ', false, ojson::error_handler_t::replace);
    line.push_back('\n');
    return line;
}

}  // namespace tundro::drive
