/*
 * Keeps a log of requests and counts how many are being served per route. add numbers and stores
 * an entry, while a Guard raises its route's count for as long as it lives. Both note the time of
 * the last change, add when it stores and Guard when it ends, and settle polls that time and the
 * counts to tell when traffic has gone quiet. One mutex covers entries, counts and that time, and
 * the readers return copies.
 */
#include "testkit/reqlog.h"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <thread>

#include "testkit/faults.h"

namespace testkit {

using nlohmann::json;

namespace {

// The casts matter: tolower is undefined for negative char values other than EOF, which bytes
// above 127 can give.
bool iequals(std::string_view a, std::string_view b) {
    return std::ranges::equal(a, b, [](char x, char y) {
        return std::tolower(static_cast<unsigned char>(x)) ==
               std::tolower(static_cast<unsigned char>(y));
    });
}

std::int64_t steady_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Requests are logged as they came, and a part upload's body is rarely UTF-8 text: JSON gets
// each bad sequence replaced by U+FFFD.
std::string valid_text(const std::string& bytes) {
    // The default error handler throws on bad UTF-8. A replaced byte grows to the three bytes of
    // U+FFFD, so the text can be longer than what came in.
    const auto dumped = json(bytes).dump(-1, ' ', false, json::error_handler_t::replace);
    return json::parse(dumped).get<std::string>();
}

}  // namespace

// Shows the first four bytes of the SHA-256 digest as eight hex digits. Equal secrets give equal
// marks, so entries can be compared without showing the secret.
std::string fingerprint(std::string_view secret) {
    std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
    unsigned int len = 0;
    EVP_Digest(secret.data(), secret.size(), md.data(), &len, EVP_sha256(), nullptr);
    static constexpr char hex[] = "0123456789abcdef";
    std::string out = "<secret:";
    for (unsigned int i = 0; i < 4; ++i) {
        out.push_back(hex[md[i] >> 4]);
        out.push_back(hex[md[i] & 15]);
    }
    out.push_back('>');
    return out;
}

bool is_secret_header(std::string_view name) {
    return iequals(name, "authorization") || iequals(name, "apikey") || iequals(name, "cookie") ||
           iequals(name, "proxy-authorization");
}

// Returns the first match; an absent header and an empty one both give "".
std::string LogEntry::header(std::string_view name) const {
    for (const auto& [k, v] : headers) {
        if (iequals(k, name)) return v;
    }
    return {};
}

json LogEntry::to_json() const {
    json h = json::array();
    for (const auto& [k, v] : headers)
        h.push_back({valid_text(k), valid_text(v)});
    return {{"seq", seq},
            {"method", method},
            {"path", valid_text(path)},
            {"query", valid_text(query)},
            {"headers", h},
            {"body", valid_text(body)},
            {"body_size", body_size},
            {"route", route},
            {"ms", ms}};
}

RequestLog::RequestLog() : start_ns_(steady_ns()) {}

double RequestLog::since_start_ms() const {
    return static_cast<double>(steady_ns() - start_ns_) / 1e6;
}

void RequestLog::add(LogEntry e) {
    const std::scoped_lock lock(mu_);
    // Numbered under the lock, so entries lie in seq order. clear does not restart the numbers.
    e.seq = ++seq_;
    entries_.push_back(std::move(e));
    last_change_ = std::chrono::steady_clock::now();
}

std::vector<LogEntry> RequestLog::entries() const {
    const std::scoped_lock lock(mu_);
    return entries_;
}

std::vector<LogEntry> RequestLog::find(std::string_view method, std::string_view glob) const {
    std::vector<LogEntry> out;
    const std::scoped_lock lock(mu_);
    for (const auto& e : entries_) {
        if ((method.empty() || e.method == method) && glob_match(glob, e.path)) out.push_back(e);
    }
    return out;
}

void RequestLog::clear() {
    const std::scoped_lock lock(mu_);
    entries_.clear();
}

RequestLog::Guard::Guard(RequestLog& log, std::string route) : log_(log), route_(std::move(route)) {
    const std::scoped_lock lock(log_.mu_);
    auto& f = log_.flight_[route_];
    // The peak is updated together with the count: two overlapping guards leave max at 2 even
    // after now is back to 0.
    f.max = std::max(f.max, ++f.now);
}

// Reaches into the log, which must therefore outlive its guards.
RequestLog::Guard::~Guard() {
    const std::scoped_lock lock(log_.mu_);
    --log_.flight_[route_].now;
    log_.last_change_ = std::chrono::steady_clock::now();
}

std::map<std::string, RequestLog::InFlight> RequestLog::in_flight() const {
    const std::scoped_lock lock(mu_);
    return {flight_.begin(), flight_.end()};
}

std::uint64_t RequestLog::max_in_flight(std::string_view route) const {
    const std::scoped_lock lock(mu_);
    const auto it = flight_.find(route);
    return it == flight_.end() ? 0 : it->second.max;
}

// True once no route is serving and the last change is at least `still` old; false when the limit
// passes first. The state is checked before the limit, so a zero limit still gets one check.
bool RequestLog::settle(std::chrono::milliseconds still, std::chrono::seconds limit) const {
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
        const auto now = std::chrono::steady_clock::now();
        {
            const std::scoped_lock lock(mu_);
            // A long-running handler makes no changes while it works, so the quiet time alone
            // would not show it.
            const bool serving =
                std::ranges::any_of(flight_, [](const auto& f) { return f.second.now > 0; });
            if (!serving && now - last_change_ >= still) return true;
        }
        if (now >= until) return false;
        // The lock is free during the sleep, so requests can go on being logged.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

void RequestLog::reset_in_flight() {
    const std::scoped_lock lock(mu_);
    // Peaks drop to the current count, not to 0, as guards still alive will lower now later. With
    // 3 running, max restarts at 3.
    for (auto& [_, f] : flight_)
        f.max = f.now;
}

}  // namespace testkit
