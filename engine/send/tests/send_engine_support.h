// Shared pieces of the send engine's tests: a clock whose waits take no real time, files on
// disk, and a send created in a temporary ledger.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include "engine/send/inner.h"
#include "engine/send/job.h"
#include "engine/send/tests/send_standin.h"
#include "testkit/support.h"

namespace tundro::send::testing {

// Time moves only when a wait asks it to; each wait is recorded and then yields briefly, so a
// loop of retries still lets other threads run.
class FakeClock final : public Clock {
  public:
    Instant now() const override { return start_ + offset(); }
    bool sleep(std::stop_token stop, std::chrono::nanoseconds d) const override {
        if (stop.stop_requested()) return false;
        std::size_t index = 0;
        {
            const std::scoped_lock lock(mu_);
            index = waits_.size();
            waits_.push_back(d);
        }
        if (hold_from_ && index >= *hold_from_) {
            base::sleep_for(stop, std::chrono::hours(1));
            return false;
        }
        offset_ns_ += d.count();
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        return !stop.stop_requested();
    }
    // Waits from the n-th on (counting from 0) last until stopped.
    void hold_from(std::size_t n) { hold_from_ = n; }
    void advance(std::chrono::nanoseconds d) { offset_ns_ += d.count(); }
    std::vector<std::chrono::nanoseconds> waits() const {
        const std::scoped_lock lock(mu_);
        return waits_;
    }

  private:
    std::chrono::nanoseconds offset() const { return std::chrono::nanoseconds(offset_ns_.load()); }
    const Instant start_ = transfer::Clock::now();
    mutable std::atomic<std::int64_t> offset_ns_{0};
    std::optional<std::size_t> hold_from_;
    mutable std::mutex mu_;
    mutable std::vector<std::chrono::nanoseconds> waits_;
};

inline std::vector<std::chrono::seconds> in_seconds(
    const std::vector<std::chrono::nanoseconds>& v) {
    std::vector<std::chrono::seconds> out;
    for (auto d : v)
        out.push_back(std::chrono::duration_cast<std::chrono::seconds>(d));
    return out;
}

// The stand-in's seed for sends to one review link: a month with room, the link, and uploads
// in parts of `part_size`.
inline nlohmann::json link_seed(const char* link, std::uint64_t part_size) {
    return seed_with(
        {{"send_status",
          {{{"organization_id", kOrg}, {"cap_reached", false}, {"remaining_bytes", 1ull << 40}}}},
         {"review_links", {{{"id", link}, {"project_id", "p"}, {"name", "Dailies"}}}},
         {"free", {{"part_size", part_size}}}});
}

inline SendTuning fake_tuning(std::shared_ptr<FakeClock> clock, bool check_writers = true) {
    SendTuning t;
    t.clock = std::move(clock);
    t.check_writers = check_writers;
    return t;
}

// A file of `size` bytes whose byte i is (i * 31 + seed) & 0xff.
inline void write_file(const std::filesystem::path& p, std::uint64_t size, unsigned seed = 7) {
    std::filesystem::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary);
    std::vector<char> buf(1 << 16);
    for (std::uint64_t at = 0; at < size;) {
        const auto n = std::min<std::uint64_t>(buf.size(), size - at);
        for (std::uint64_t i = 0; i < n; ++i) {
            buf[i] = static_cast<char>(((at + i) * 31 + seed) & 0xff);
        }
        out.write(buf.data(), static_cast<std::streamsize>(n));
        at += n;
    }
}

// A fault of `kind` on method + path glob, firing on the nth matching call, `times` times (0:
// on every call from then on).
inline testkit::Fault fault(testkit::FaultKind kind, std::string method, std::string path,
                            std::uint64_t nth = 1, std::uint64_t times = 1) {
    testkit::Fault f;
    f.kind = kind;
    f.method = std::move(method);
    f.path = std::move(path);
    f.nth = nth;
    f.times = times;
    return f;
}

inline testkit::Fault status_fault(std::string method, std::string path, int status,
                                   std::string body = {}, std::uint64_t nth = 1,
                                   std::uint64_t times = 1) {
    auto f = fault(testkit::FaultKind::Status, std::move(method), std::move(path), nth, times);
    f.status = status;
    f.body = std::move(body);
    return f;
}

// The bodies of the media calls of an action, in the order they reached the stand-in (answered
// by a fault, a scripted answer or a handler).
inline std::vector<nlohmann::json> actions(testkit::Standin& s, std::string_view name) {
    std::vector<nlohmann::json> out;
    for (const auto& e : s.requests()) {
        if (e.path != "/functions/v1/media") continue;
        auto body = nlohmann::json::parse(e.body, nullptr, false);
        if (body.is_object() && body.value("action", "") == name) out.push_back(std::move(body));
    }
    return out;
}

inline std::size_t media_calls(testkit::Standin& s, std::string_view action) {
    return actions(s, action).size();
}

// Polls `ready` until it holds, or gives up after 10 s (false) so that a test fails instead of
// hanging.
template <class Ready>
bool eventually(Ready&& ready) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!ready()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

}  // namespace tundro::send::testing

namespace tundro::send::testing {

using testkit::file_md5;

// The part numbers the stand-in's store received PUTs for, in log order, with their uploads.
inline std::vector<std::pair<std::string, std::uint32_t>> puts(testkit::Standin& s) {
    std::vector<std::pair<std::string, std::uint32_t>> out;
    for (const auto& e : s.requests()) {
        if (e.method != "PUT" || !e.path.starts_with("/u1/")) continue;
        std::string token = e.path.substr(4);
        if (token.ends_with('/')) token.pop_back();
        if (const auto a = s.store().resolve(token)) out.emplace_back(a->key, a->part);
    }
    return out;
}

inline std::vector<std::uint32_t> put_numbers(testkit::Standin& s) {
    std::vector<std::uint32_t> out;
    for (const auto& [upload, n] : puts(s))
        out.push_back(n);
    return out;
}

}  // namespace tundro::send::testing
