// Files another program is still writing: when such a file counts as quiet, how the parts sent
// while it grew are checked against its final bytes, and the services that refused to take a
// growing upload.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/guarded.h"
#include "engine/ledger/ledger.h"
#include "engine/send/failures.h"
#include "engine/send/job.h"

namespace tundro::send::growing {

// Size and modification time (nanoseconds since the epoch; 0 when unknown or before it).
struct Stat {
    std::uint64_t size = 0;
    std::int64_t mtime = 0;
    bool operator==(const Stat&) const = default;
};

// The path's own metadata, a symbolic link not followed. Anything but a regular file fails with
// "This file is no longer on this computer.".
std::expected<Stat, FileErr> stat(const std::string& path);

// Since when a file's size and modification time stayed the same.
struct Quiet {
    std::uint64_t size = 0;
    std::int64_t mtime = 0;
    std::optional<Instant> since{};

    // True once the pair held for `tuning.quiet` by the tuning's clock and, with
    // `check_writers`, no process holds the file open for writing. The first look is never
    // quiet; a writer found does not restart the period, so each later look asks again.
    bool done(const SendTuning& tuning, const std::string& path, Stat now);
};

// The MD5 digest an ETag stands for (quotes, white space and case aside), or none when it is
// not a plain 32-digit MD5 (a multipart "-N" ETag, for one).
std::optional<std::string> etag_md5(std::optional<std::string_view> etag);

struct PartSpan {
    std::uint64_t number = 0;
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
};

// Part number -> lower-case hex MD5.
using Digests = std::map<std::uint64_t, std::string>;

struct HashError {
    enum class Kind { io, short_file, thread };
    Kind kind = Kind::io;
    int error = 0;  // errno of an I/O error
    std::string message() const;
};

// The processors the system reports available, 4 when it cannot tell.
std::size_t available_threads();

// Starts a thread of the hashing (std::jthread when empty); throws std::system_error when the
// system has no thread to give.
using Spawn = std::function<std::jthread(std::function<void(std::stop_token)>)>;

// MD5 of each part, read with positioned 1 MiB reads on up to `threads` threads (0: as many as
// available_threads()), never more threads than parts. The calling thread is one of them, so
// the parts are hashed even when `spawn` gives no thread. A file shorter than a part fails.
std::expected<Digests, HashError> hash_parts(const std::string& path,
                                             std::span<const PartSpan> parts,
                                             std::size_t threads = 0, const Spawn& spawn = {});

// The recorded parts that must go again before a growing upload of final size `size` in parts
// of `part_size` (the last numbered `last`) is completed, and their bytes at that size.
struct Recheck {
    std::vector<std::uint64_t> parts{};
    std::uint64_t bytes = 0;
    bool operator==(const Recheck&) const = default;
};
std::expected<Recheck, HashError> check_parts(const std::string& path, std::uint64_t part_size,
                                              std::uint64_t size, std::uint64_t last,
                                              const SendPartMap& recorded, std::size_t threads = 0,
                                              const Spawn& spawn = {});

// Base addresses of the services that answered a growing upload without taking it; for the
// life of the process.
base::Guarded<std::set<std::string, std::less<>>>& refused();

// False once the service at this base address refused a growing upload.
bool grows(std::string_view base_url);

}  // namespace tundro::send::growing
