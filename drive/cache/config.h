// Tuning of one mounted project's reads: scheduler, span tasks, lanes, read-ahead, hedging,
// link health and the file system's read limits.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <thread>

namespace tundro::cache {

using Duration = std::chrono::nanoseconds;

inline constexpr std::uint64_t kBlock = 1u << 20;  // 1 MiB

struct Config {
    std::size_t min_lanes = 2;
    std::size_t max_lanes = 16;
    Duration target_fetch = std::chrono::milliseconds(1200);
    Duration span_time = std::chrono::milliseconds(300);
    std::uint64_t min_span = 8 * kBlock;
    std::uint64_t max_span = 32 * kBlock;
    double start_rate = 25'000'000.0;  // bytes per second
    std::uint64_t seek_span = 4 * kBlock;
    std::uint64_t ahead_start = 4 * kBlock;
    std::uint64_t ahead_max = 256 * kBlock;
    double ahead_ratio = 0.5;
    Duration ahead_lead = std::chrono::seconds(3);
    std::uint64_t ahead_after = 0;
    Duration ahead_idle = std::chrono::milliseconds(300);
    Duration gather = std::chrono::milliseconds(2);
    Duration split_wait = std::chrono::seconds(1);
    Duration hedge_after = std::chrono::milliseconds(1500);
    Duration eio_after = std::chrono::seconds(5);
    Duration shed_after = std::chrono::seconds(3);
    Duration give_up_after = std::chrono::seconds(20);
    Duration probe_every = std::chrono::seconds(2);
    Duration confirm_offline = std::chrono::milliseconds(1500);
    std::uint64_t head = kBlock;
    std::uint64_t tail = 8 * kBlock;
    Duration reopen_idle = std::chrono::seconds(30);
    Duration stream_idle = std::chrono::milliseconds(250);
    std::size_t max_streams = 4;
    // Starts a fetch worker (std::thread when empty); tests make it throw std::system_error as
    // a system out of threads does.
    std::function<std::thread(std::function<void()>)> start_worker;
};

// Blocks of a file of `size` bytes, and the length of block b of it.
constexpr std::uint64_t block_count(std::uint64_t size) {
    return (size + kBlock - 1) / kBlock;
}
constexpr std::uint64_t block_length(std::uint64_t size, std::uint64_t b) {
    const std::uint64_t start = b * kBlock;
    if (start >= size) return 0;
    return (size - start < kBlock) ? size - start : kBlock;
}

// Seconds of a duration as a float, for the rate arithmetic.
inline double seconds(Duration d) {
    return std::chrono::duration<double>(d).count();
}

// A float as an unsigned 64-bit count: truncated, negative or NaN gives 0, too large the maximum.
std::uint64_t to_u64(double x);

}  // namespace tundro::cache
