/*
 * Derives a rate from cumulative byte counts and a remaining time from a rate. The front sample is
 * the baseline, so dropping old samples is what makes the window slide.
 */
#include "engine/transfer/rate.h"

#include <chrono>
#include <limits>

namespace tundro::transfer {

namespace {
constexpr auto window = std::chrono::seconds(5);
constexpr auto shortest_span = std::chrono::milliseconds(200);
}  // namespace

std::uint64_t Rate::sample(Instant now, std::uint64_t total_bytes) {
    samples_.emplace_back(now, total_bytes);
    // The two newest samples stay however old, so a slow trickle still has a rate.
    while (samples_.size() > 2 && now - samples_.front().first > window)
        samples_.pop_front();
    const auto span = now - samples_.front().first;
    if (span < shortest_span) return 0;
    const auto oldest = samples_.front().second;
    // Also keeps the unsigned subtraction below from wrapping.
    if (total_bytes <= oldest) return 0;
    const double rate =
        static_cast<double>(total_bytes - oldest) / std::chrono::duration<double>(span).count();
    if (rate >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(rate);
}

std::optional<std::uint64_t> eta_seconds(std::uint64_t bytes_done, std::uint64_t bytes_total,
                                         std::uint64_t rate_bps) {
    if (bytes_done >= bytes_total || rate_bps == 0) return std::nullopt;
    const auto left = bytes_total - bytes_done;
    // Rounds up without first adding to left, which could overflow: 10 bytes at 4 per second give
    // 2 + 1 = 3.
    return left / rate_bps + (left % rate_bps != 0 ? 1 : 0);
}

}  // namespace tundro::transfer
