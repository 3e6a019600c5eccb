// The disk work of a download on Linux: reservation, positioned writes, full flushes, MD5
// read-back past the page cache, and the exclusive rename into place. All blocking.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

#include "base/fd.h"
#include "engine/paths/io_error.h"

namespace tundro::download {

using base::Fd;

// Starts a thread; throws std::system_error when the system has none to give. Tests replace it
// to see that every caller copes.
using Spawn = std::function<std::jthread(std::function<void(std::stop_token)>)>;
std::jthread spawn_thread(const Spawn& spawn, std::function<void(std::stop_token)> body);

// Writes all of data at offset, repeating interrupted and partial writes.
std::expected<void, IoError> pwrite_all(int fd, std::string_view data, std::uint64_t offset);
// Reserves len bytes (a full disk fails; a file system without reservation does not) and sets
// the length to len.
std::expected<void, IoError> preallocate(int fd, std::uint64_t len);
// Flushes data and metadata to the storage device.
std::expected<void, IoError> full_sync(int fd);

enum class ReadBack { done, cancelled };
// MD5 of the file as the storage device holds it, not as the page cache does: the cache is
// flushed and dropped first, then the file is read with O_DIRECT where the file system allows.
// The disk reads ahead on a thread of its own, or on the caller's when no thread can be had.
std::expected<std::optional<std::string>, IoError> read_back_md5(const std::filesystem::path& path,
                                                                 std::stop_token stop,
                                                                 const Spawn& spawn = {});

// A rename that never replaces what is at `to`.
std::expected<void, IoError> rename_new(const std::filesystem::path& from,
                                        const std::filesystem::path& to);

enum class Verdict { verified, unchecked, mismatch, cancelled };
// Flushes the partial file, checks its length and MD5, and gives it its final name.
std::expected<Verdict, IoError> verify_blocking(const std::filesystem::path& part,
                                                const std::filesystem::path& final_path,
                                                std::uint64_t size,
                                                const std::optional<std::string>& md5, bool replace,
                                                std::stop_token stop, const Spawn& spawn = {});

struct ContentRange {
    std::uint64_t first = 0;
    std::uint64_t last = 0;
    std::optional<std::uint64_t> total;  // none for "*"
    bool operator==(const ContentRange&) const = default;
};
// "bytes first-last/total" (total may be "*"); none for anything else.
std::optional<ContentRange> parse_content_range(std::optional<std::string_view> value);

}  // namespace tundro::download
