// Quiet checks, part hashing and the part check of growing files, and the refused set.
#include "engine/send/growing.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <thread>
#include <vector>

#include "base/fd.h"
#include "base/hash.h"
#include "common/watch/writers.h"
#include "engine/send/plan.h"

namespace tundro::send::growing {
namespace {

constexpr std::size_t kReadSize = 1 << 20;

// One thread's share of the hashing: parts taken from `next` until none is left.
std::optional<HashError> hash_some(const std::string& path, std::span<const PartSpan> parts,
                                   std::atomic<std::size_t>& next,
                                   base::Guarded<Digests>& digests) {
    const base::Fd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (file.get() < 0) return HashError{HashError::Kind::io, errno};
    std::vector<std::byte> buffer(kReadSize);
    // One hasher serves all the parts this thread takes, so finish() has to leave it ready for the
    // next part.
    base::Md5 md5;
    for (;;) {
        // Hands each index to one thread alone. A thread that finds no part left still adds one,
        // so the counter may end above parts.size().
        const std::size_t i = next.fetch_add(1);
        if (i >= parts.size()) return std::nullopt;
        const PartSpan& part = parts[i];
        for (std::uint64_t done = 0; done < part.length;) {
            const auto want = std::min<std::uint64_t>(kReadSize, part.length - done);
            // A read may return fewer bytes than asked. The offset follows `done`, so the next
            // read carries on where this one ended, and threads share no file position.
            const ssize_t got =
                ::pread(file.get(), buffer.data(), want, static_cast<off_t>(part.offset + done));
            if (got < 0) {
                // `done` hasn't moved, so the interrupted read is repeated at the same offset.
                if (errno == EINTR) continue;
                return HashError{HashError::Kind::io, errno};
            }
            // The file ended before the part was full; without this return the loop would never
            // finish.
            if (got == 0) return HashError{HashError::Kind::short_file, 0};
            md5.update(std::span<const std::byte>(buffer.data(), static_cast<std::size_t>(got)));
            done += static_cast<std::uint64_t>(got);
        }
        const auto digest = md5.finish();
        // The lock covers just the insert, so threads hash side by side.
        digests.lock()->insert_or_assign(part.number, base::hex(digest));
    }
}

}  // namespace

std::expected<Stat, FileErr> stat(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        return std::unexpected(FileErr::failed(kFileGone));
    }
    return Stat{static_cast<std::uint64_t>(st.st_size), mtime_ns(st)};
}

bool Quiet::done(const SendTuning& tuning, const std::string& path, Stat now) {
    const Instant at = tuning.clock->now();
    // The first look and any change of size or time open a new period, so a file that keeps
    // growing never gets past here.
    if (!since || now.size != size || now.mtime != mtime) {
        size = now.size;
        mtime = now.mtime;
        since = at;
        return false;
    }
    // With a quiet time of 10 s and a period begun at 100 s, a look at 109 s says no and one at
    // 110 s goes on to the writer check.
    if (at - *since < tuning.quiet) return false;
    if (!tuning.check_writers) return true;
    const std::string one[] = {path};
    if (watch::open_for_writing(one).contains(path)) return false;
    // A writer that ended while the check ran may have written just before it went: the pair
    // this answer goes with is the one on disk now, so a change since `now` starts over.
    const auto after = growing::stat(path);
    if (!after) return false;
    if (*after == now) return true;
    size = after->size;
    mtime = after->mtime;
    // The clock is read again because the writer check took time, and the new period must not
    // begin before it.
    since = tuning.clock->now();
    return false;
}

std::optional<std::string> etag_md5(std::optional<std::string_view> etag) {
    if (!etag) return std::nullopt;
    std::string_view v = *etag;
    const auto space = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
    // White space goes before quotes, so a quoted value with padding outside is accepted, while
    // spaces inside the quotes stay and spoil the length.
    while (!v.empty() && space(v.front()))
        v.remove_prefix(1);
    while (!v.empty() && space(v.back()))
        v.remove_suffix(1);
    while (!v.empty() && v.front() == '"')
        v.remove_prefix(1);
    while (!v.empty() && v.back() == '"')
        v.remove_suffix(1);
    // A multipart ETag such as 32 digits followed by "-2" has 34 characters and ends here.
    if (v.size() != 32) return std::nullopt;
    std::string out(v);
    for (char& c : out) {
        // Lowered before the hex test, so the result compares directly with the lower-case digests
        // of hash_parts.
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
    }
    return out;
}

std::string HashError::message() const {
    switch (kind) {
        case Kind::io:
            return std::strerror(error);
        case Kind::short_file:
            return "unexpected end of file";
        case Kind::thread:
            return "a hash thread stopped";
    }
    return {};
}

std::size_t available_threads() {
    const unsigned n = std::thread::hardware_concurrency();
    return n == 0 ? 4 : n;
}

std::expected<Digests, HashError> hash_parts(const std::string& path,
                                             std::span<const PartSpan> parts, std::size_t threads,
                                             const Spawn& spawn) {
    if (threads == 0) threads = available_threads();
    // Asking for 8 threads with 3 parts gives 3. With no parts it is still 1: that thread finds
    // nothing to take and the result is an empty map.
    threads = std::max<std::size_t>(1, std::min(threads, parts.size()));
    std::atomic<std::size_t> next{0};
    base::Guarded<Digests> digests;
    // Each thread writes only its own slot, and the slots are read after the join, so they need no
    // lock.
    std::vector<std::optional<HashError>> errors(threads);
    const auto share = [&](std::size_t t) {
        // An exception leaving a thread's function would end the process, so it becomes an error
        // in the thread's slot.
        try {
            errors[t] = hash_some(path, parts, next, digests);
        } catch (...) {
            errors[t] = HashError{HashError::Kind::thread, 0};
        }
    };
    {
        std::vector<std::jthread> pool;
        // threads is at least 1, so the subtraction can't wrap.
        pool.reserve(threads - 1);
        for (std::size_t t = 1; t < threads; ++t) {
            try {
                auto body = [&share, t](std::stop_token) { share(t); };
                pool.push_back(spawn ? spawn(body) : std::jthread(body));
            } catch (const std::system_error&) {
                break;  // the threads there are, this one included, take the remaining parts
            }
        }
        share(0);
    }  // joined in the order they were started
    // One thread's error doesn't halt the others. They take what parts remain, and the error in
    // the lowest slot is returned.
    for (auto& e : errors) {
        if (e) return std::unexpected(*e);
    }
    return std::move(*digests.lock());
}

// Hashes the recorded parts that still lie in the final file, then compares each record's size and
// ETag with those bytes. It only reports; the caller has to drop the listed parts.
std::expected<Recheck, HashError> check_parts(const std::string& path, std::uint64_t part_size,
                                              std::uint64_t size, std::uint64_t last,
                                              const SendPartMap& recorded, std::size_t threads,
                                              const Spawn& spawn) {
    // For 20 bytes in parts of 8, part 3 starts at 16 and gets min(8, 4) = 4. Part 4 would start
    // at 24 and 20 - 24 would wrap, so callers must keep k between 1 and `last`.
    const auto length = [&](std::uint64_t k) {
        const std::uint64_t start = (k - 1) * part_size;
        return std::min(part_size, size - start);
    };
    std::vector<PartSpan> spans;
    for (const auto& [k, part] : recorded) {
        if (k >= 1 && k <= last) spans.push_back({k, (k - 1) * part_size, length(k)});
    }
    auto digests = hash_parts(path, spans, threads, spawn);
    if (!digests) return std::unexpected(digests.error());

    Recheck out;
    for (const auto& [k, part] : recorded) {
        const bool beyond = k < 1 || k > last;
        // The order matters: `beyond` is tested first so length() isn't called for a part outside
        // the file.
        bool again = beyond || part.size != length(k);
        if (!again) {
            const auto want = etag_md5(part.etag);
            const auto it = digests->find(k);
            // A part whose ETag is no plain MD5 can't be matched to the file's bytes, so it goes
            // again.
            again = !want || it == digests->end() || it->second != *want;
        }
        if (!again) continue;
        out.parts.push_back(k);
        // A part beyond the end is listed for removal but has no bytes in the final file to count.
        if (!beyond) out.bytes += length(k);
    }
    return out;
}

base::Guarded<std::set<std::string, std::less<>>>& refused() {
    // Built on the first call, with the language making that one-time even when threads race.
    static base::Guarded<std::set<std::string, std::less<>>> set;
    return set;
}

bool grows(std::string_view base_url) {
    return !refused().lock()->contains(base_url);
}

}  // namespace tundro::send::growing
