// A read of an original through the scheduler, as the drive's file system does it: pin, note
// the read, ensure the missing blocks, start read-ahead, wait within shed_after and eio_after,
// copy from the cache. For tests and the benchmark.
#pragma once

#include <fmt/format.h>

#include <chrono>
#include <expected>
#include <string>
#include <vector>

#include "drive/cache/scheduler.h"

namespace tundro::cache::testing {

// Serves one read as bytes or as an error text, and records the outcome in the scheduler's stats
// as it goes. The range is cut to the file's size and turned into blocks; blocks already cached
// cost no wait, the others get waiters from ensure. Once note_read has returned a plan, both the
// failing and the normal way out hand plan.stream back through stream_done.
inline std::expected<std::string, std::string> read_through(Scheduler& s, std::size_t file,
                                                            std::uint64_t offset,
                                                            std::uint64_t count,
                                                            std::stop_token stop = {}) {
    auto& fs = s.file(file);
    auto& stats = s.stats();
    const auto size = fs.cache->size();
    bump(stats.reads);
    if (count == 0 || offset >= size) return std::string();
    const auto end = std::min(size, offset + count);
    const auto first = offset / kBlock;
    // Inclusive, hence end - 1: a read at 1000 for 5000 bytes of a 3000-byte file has end 3000 and
    // covers block 0 alone.
    const auto last = (end - 1) / kBlock;
    // Pinned before presence is checked, so that a block found here cannot be evicted before the
    // copy below.
    const auto pin = fs.cache->pin(first, last);
    std::vector<std::uint64_t> missing;
    for (auto b = first; b <= last; ++b) {
        if (!fs.cache->has(b)) missing.push_back(b);
    }
    // Only a read that lacks a block fails while not online; a fully cached one goes on.
    if (s.health() != Health::online && !missing.empty()) {
        bump(stats.eio);
        bump(stats.fast_fails);
        return std::unexpected(std::string("offline"));
    }
    {
        auto ahead = fs.ahead.lock();
        for (auto b = first; b <= last; ++b) {
            if (!fs.cache->has(b)) continue;
            if (ahead->erase(b) > 0) bump(stats.ahead_used);
        }
    }
    const auto plan = s.note_read(file, offset, end);
    std::vector<std::pair<std::uint64_t, Waiter>> waits;
    for (const auto b : missing) {
        if (auto w = s.ensure(file, b, std::max(b + 1, plan.until)))
            waits.emplace_back(b, std::move(*w));
    }
    if (s.health() == Health::online) s.start_ahead(file, plan);
    if (waits.empty()) {
        bump(stats.read_hits);
    } else {
        bump(stats.read_waits);
        const auto started = Clock::now();
        // The outer result carries a fetch error, the inner false means time ran out. Both
        // deadlines count from started, so the second try extends the first wait instead of adding
        // a whole eio_after to it.
        auto r = s.read(file, waits, plan.until, started, stop, started + s.config().shed_after);
        if (r && !*r && !stop.stop_requested()) {
            s.shed_ahead();
            r = s.read(file, waits, plan.until, started, stop, started + s.config().eio_after);
        }
        bump(stats.read_wait_us,
             static_cast<std::uint64_t>(
                 std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - started)
                     .count()));
        if (!r || !*r) {
            bump(stats.eio);
            waits.clear();
            s.stream_done(file, plan.stream);
            return std::unexpected(r ? std::string("no bytes in time") : r.error().text);
        }
        // This read had to wait, so its blocks leave the set without counting as ahead_used.
        auto ahead = fs.ahead.lock();
        for (auto b = first; b <= last; ++b)
            ahead->erase(b);
    }
    s.stream_done(file, plan.stream);
    auto bytes = fs.cache->read(offset, end - offset);
    if (!bytes) return std::unexpected(bytes.error().message());
    bump(stats.read_bytes, bytes->size());
    return std::move(*bytes);
}

}  // namespace tundro::cache::testing
