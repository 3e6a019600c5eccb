/*
 * Turns JSON fault descriptions into rules and decides which of them act on a given call.
 * fault_from_json builds a Fault, add stores it, and take matches each call's method and path
 * against the stored rules in the order they were added, advancing their counters. The caller gets
 * copies of the due faults and has to carry them out itself. One mutex guards rules and counters,
 * so calls on several threads are counted one after another.
 */
#include "testkit/faults.h"

#include <algorithm>
#include <array>
#include <utility>

namespace testkit {

using nlohmann::json;

namespace {

// Both directions of the name mapping read this table. A kind left out of it prints as "?" and is
// refused in JSON as unknown, so a new FaultKind needs a row here and a larger array size.
constexpr std::array<std::pair<FaultKind, std::string_view>, 14> kNames{{
    {FaultKind::Status, "status"},
    {FaultKind::Redirect, "redirect"},
    {FaultKind::CloseBeforeHeaders, "close_before_headers"},
    {FaultKind::CloseAfterBytes, "close_after_bytes"},
    {FaultKind::Stall, "stall"},
    {FaultKind::ShortBody, "short_body"},
    {FaultKind::LongBody, "long_body"},
    {FaultKind::WrongContentRange, "wrong_content_range"},
    {FaultKind::ChangedEtag, "changed_etag"},
    {FaultKind::ChangedSize, "changed_size"},
    {FaultKind::Expired, "expired"},
    {FaultKind::Latency, "latency"},
    {FaultKind::Bandwidth, "bandwidth"},
    {FaultKind::CutRequest, "cut_request"},
}};

}  // namespace

std::string_view to_string(FaultKind k) {
    for (const auto& [kind, name] : kNames) {
        if (kind == k) return name;
    }
    return "?";
}

// Absent fields take defaults, so {} means one 500 answer to the first call on any path. A field
// of the wrong type makes the JSON library throw, which comes back as a "bad fault" error. The
// kind is settled first because the defaults of status and bytes depend on it.
std::expected<Fault, FaultError> fault_from_json(const json& j) {
    if (!j.is_object()) return std::unexpected(FaultError{"a fault is a JSON object"});
    try {
        Fault f;
        const auto kind = j.value("kind", std::string("status"));
        const auto it =
            std::ranges::find(kNames, kind, &std::pair<FaultKind, std::string_view>::second);
        if (it == kNames.end()) return std::unexpected(FaultError{"unknown fault kind " + kind});
        f.kind = it->first;
        f.method = j.value("method", std::string());
        f.path = j.value("path", std::string("*"));
        f.nth = j.value("nth", std::uint64_t{1});
        if (f.nth == 0) f.nth = 1;
        f.times = j.value("times", std::uint64_t{1});
        f.status = j.value("status", f.kind == FaultKind::Redirect ? 302 : 500);
        f.body = j.value("body", std::string());
        f.content_type = j.value("content_type", std::string("application/json"));
        if (const auto h = j.find("headers"); h != j.end() && h->is_object()) {
            for (const auto& [k, v] : h->items())
                f.headers[k] = v.get<std::string>();
        }
        if (const auto r = j.find("retry_after"); r != j.end() && !r->is_null()) {
            f.retry_after = r->get<std::int64_t>();
        }
        f.location = j.value("location", std::string());
        // With 0 a short or long body would have its right length, so these two kinds default to
        // 1.
        f.bytes =
            j.value("bytes",
                    std::uint64_t{
                        f.kind == FaultKind::ShortBody || f.kind == FaultKind::LongBody ? 1u : 0u});
        f.ms = j.value("ms", std::int64_t{0});
        f.which = j.value("which", std::string("start"));
        if (f.which != "start" && f.which != "end" && f.which != "total") {
            return std::unexpected(FaultError{"which is start, end or total"});
        }
        f.delta = j.value("delta", std::int64_t{1});
        f.bytes_per_second = j.value("bytes_per_second", std::uint64_t{0});
        return f;
    } catch (const json::exception& e) {
        return std::unexpected(FaultError{std::string("bad fault: ") + e.what()});
    }
}

// On a mismatch the last "*" swallows one more character and matching resumes just after it. With
// "/a*c" on "/abcbc", the star first takes "b" and "c" matches, but text is left over; the star
// then grows to "bcb" and the final "c" ends both. A "*" also crosses slashes.
bool glob_match(std::string_view p, std::string_view t) {
    // Iterative glob with one backtrack point: linear enough for paths.
    std::size_t pi = 0, ti = 0, star = std::string_view::npos, mark = 0;
    while (ti < t.size()) {
        if (pi < p.size() && (p[pi] == '?' || p[pi] == t[ti])) {
            ++pi;
            ++ti;
        } else if (pi < p.size() && p[pi] == '*') {
            star = pi++;
            mark = ti;
        } else if (star != std::string_view::npos) {
            pi = star + 1;
            ti = ++mark;
        } else {
            return false;
        }
    }
    // Stars left at the end match an empty run, so "/a*" accepts "/a".
    while (pi < p.size() && p[pi] == '*')
        ++pi;
    return pi == p.size();
}

// Ids start at 1 and are not reused, even after clear, so an old id cannot reach a newer rule.
std::uint64_t Faults::add(Fault f) {
    const std::scoped_lock lock(mu_);
    const auto id = next_++;
    rules_.push_back({id, std::move(f)});
    return id;
}

void Faults::remove(std::uint64_t id) {
    const std::scoped_lock lock(mu_);
    std::erase_if(rules_, [&](const Rule& r) { return r.id == id; });
}

void Faults::clear() {
    const std::scoped_lock lock(mu_);
    rules_.clear();
}

std::vector<Fault> Faults::take(std::string_view method, std::string_view path, bool before_body) {
    std::vector<Fault> due;
    const std::scoped_lock lock(mu_);
    bool replaced = false;
    for (auto& r : rules_) {
        // Each rule belongs to one of the two phases, so asking once per phase for the same
        // request does not count it twice.
        if ((r.fault.kind == FaultKind::CutRequest) != before_body) continue;
        if (!r.fault.method.empty() && r.fault.method != method) continue;
        if (!glob_match(r.fault.path, path)) continue;
        // Counted before the nth and times checks: with nth 3 and times 2, calls 3 and 4 fire.
        ++r.seen;
        if (r.seen < r.fault.nth) continue;
        if (r.fault.times != 0 && r.fired >= r.fault.times) continue;
        if (r.fault.replaces_answer()) {
            // Two status rules with nth 1 and times 1 thus fire on calls 1 and 2, in the order
            // added.
            if (replaced) continue;  // not counted as fired: it may fire on a later call
            replaced = true;
        }
        ++r.fired;
        due.push_back(r.fault);
    }
    return due;
}

std::uint64_t Faults::fired(std::uint64_t id) const {
    const std::scoped_lock lock(mu_);
    for (const auto& r : rules_) {
        if (r.id == id) return r.fired;
    }
    // A removed rule takes its count with it, so its id reads 0 like an unknown one.
    return 0;
}

}  // namespace testkit
