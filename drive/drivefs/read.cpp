// Reads: originals through the cache and its scheduler within the shed and EIO limits, saves
// from their spool files, in-memory files from memory.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "base/fd.h"
#include "base/log.h"
#include "drive/drivefs/drive.h"
#include "drive/drivefs/shared.h"
#include "drive/helper/trace.h"

namespace tundro::drivefs {

using nfs::nfsstat3;

namespace {

// A duration as "5s", "1.5s" or "250ms".
std::string duration_text(std::chrono::nanoseconds d) {
    if (d < std::chrono::seconds(1)) {
        return fmt::format("{}ms", std::chrono::duration<double, std::milli>(d).count());
    }
    return fmt::format("{}s", std::chrono::duration<double>(d).count());
}

nfs::Result<nfs::ReadResult> read_spool(const std::filesystem::path& file, std::uint64_t offset,
                                        std::span<std::byte> out) {
    const base::Fd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat st {};
    if (!fd || ::fstat(fd.get(), &st) != 0) return std::unexpected(nfsstat3::NFS3ERR_IO);
    const auto length = static_cast<std::uint64_t>(st.st_size);
    const auto count = static_cast<std::uint64_t>(out.size());
    // offset + count cannot wrap here: both are bounded by the client's 64-bit offset and a
    // 32-bit count, so compare without adding.
    const bool to_end = offset >= length || count >= length - offset;
    if (offset >= length) return nfs::ReadResult{0, true};
    // For a file of 100 bytes, offset 90 and a count of 20 give 10 bytes and the end flag, since
    // 20 >= 100 - 90.
    const auto want = std::min(count, length - offset);
    std::size_t done = 0;
    while (done < want) {
        const auto n =
            ::pread(fd.get(), out.data() + done, want - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::unexpected(nfsstat3::NFS3ERR_IO);
        if (n == 0) break;
        done += static_cast<std::size_t>(n);
    }
    // The file shrank after fstat. The end flag came from the old length, so a short reply would
    // mislead the client; the read fails instead.
    if (done < want) return std::unexpected(nfsstat3::NFS3ERR_IO);
    return nfs::ReadResult{done, to_end};
}

}  // namespace

nfs::Result<nfs::ReadResult> DriveFs::read(nfs::fileid3 id, std::uint64_t offset,
                                           std::span<std::byte> out) {
    std::filesystem::path spool;
    std::size_t index = 0;
    {
        // The tree's guard covers only the choice of source and the copy from memory, whose bytes
        // live in the node. Spool and cache reads, which can be slow, run after it is released.
        const auto t = shared_->tree.read();
        const auto* n = t->find(id);
        if (n == nullptr) return std::unexpected(nfsstat3::NFS3ERR_STALE);
        if (std::holds_alternative<Folder>(n->kind)) {
            return std::unexpected(nfsstat3::NFS3ERR_ISDIR);
        }
        if (const auto* m = std::get_if<Memory>(&n->kind)) {
            const auto len = m->data.size();
            // Clamping makes reads past the end empty. With 10 bytes and room for 16, offset 8
            // copies 2 bytes and offset 12 copies none; both report the end.
            const auto start = std::min<std::uint64_t>(offset, len);
            const auto stop = std::min<std::uint64_t>(
                len, start + std::min<std::uint64_t>(out.size(), len - start));
            std::memcpy(out.data(), m->data.data() + start, stop - start);
            return nfs::ReadResult{static_cast<std::size_t>(stop - start), stop == len};
        }
        if (const auto* l = std::get_if<Local>(&n->kind)) {
            spool = shared_->spool(l->save.spool);
        } else {
            index = std::get<Original>(n->kind).index;
        }
    }
    // A spool path is set only for a local save, so an empty one means an original, and only then
    // does `index` count.
    if (!spool.empty()) return read_spool(spool, offset, out);
    return read_original(index, offset, out);
}

nfs::Result<nfs::ReadResult> DriveFs::read_original(std::size_t index, std::uint64_t offset,
                                                    std::span<std::byte> out) {
    if (!sched_ || index >= sched_->file_count()) return std::unexpected(nfsstat3::NFS3ERR_IO);
    const auto r = read_cached(index, offset, out);
    // Asked first so that the text is not formatted when nobody traces.
    if (helper::trace_admits("cache", helper::Level::debug)) {
        helper::trace("cache", helper::Level::debug,
                      r ? fmt::format("read file {} at {}: {} bytes{}", index, offset, r->count,
                                      r->eof ? ", end" : "")
                        : fmt::format("read file {} at {} of {} bytes: error {}", index, offset,
                                      out.size(), static_cast<int>(r.error())));
    }
    return r;
}

// Pins the block range, asks the scheduler for the blocks the cache lacks, waits for them in two
// stages and then copies from the cache.
nfs::Result<nfs::ReadResult> DriveFs::read_cached(std::size_t index, std::uint64_t offset,
                                                  std::span<std::byte> out) {
    auto& s = *sched_;
    auto& fs = s.file(index);
    auto& stats = s.stats();
    cache::bump(stats.reads);
    const auto size = fs.cache->size();
    const std::uint64_t count = out.size();
    // Besides answering empty reads, this makes `end - 1` below valid and keeps `size - offset`
    // from wrapping.
    if (count == 0 || offset >= size) return nfs::ReadResult{0, offset >= size};
    const auto end = count >= size - offset ? size : offset + count;
    const auto first = offset / cache::kBlock;
    // `last` is inclusive. If blocks had 100 bytes, a read from 250 to 300 would touch block 2
    // alone, while end / kBlock would add block 3.
    const auto last = (end - 1) / cache::kBlock;
    // Held until the function returns, so the range stays pinned from the check for missing blocks
    // through the waits to the copy.
    const auto pin = fs.cache->pin(first, last);
    std::vector<std::uint64_t> missing;
    for (auto b = first; b <= last; ++b) {
        if (!fs.cache->has(b)) missing.push_back(b);
    }
    const auto online = [&] { return s.health() == cache::Health::online; };
    // Offline, a read that lacks a block fails at once instead of running into the time limit; one
    // with all its blocks cached is still served.
    if (!online() && !missing.empty()) {
        cache::bump(stats.eio);
        cache::bump(stats.fast_fails);
        return std::unexpected(nfsstat3::NFS3ERR_IO);
    }
    {
        auto ahead = fs.ahead.lock();
        for (auto b = first; b <= last; ++b) {
            // The binary search relies on `missing` having been filled in ascending order. Only
            // blocks already present count as read-ahead that paid off.
            if (std::ranges::binary_search(missing, b)) continue;
            if (ahead->erase(b) > 0) cache::bump(stats.ahead_used);
        }
    }
    // Each return below must be preceded by stream_done for this plan's stream, on failure as well
    // as on success.
    const auto plan = s.note_read(index, offset, end);
    std::vector<std::pair<std::uint64_t, cache::Waiter>> waits;
    for (const auto b : missing) {
        // The end passed is never below b + 1, so the block itself is covered even when the plan
        // stops before it. A block that yields no waiter needs no waiting.
        if (auto w = s.ensure(index, b, std::max(b + 1, plan.until))) {
            waits.emplace_back(b, std::move(*w));
        }
    }
    // Health is asked again, as it may have changed since the check above; read-ahead starts only
    // after this read's own blocks have been requested.
    if (online()) s.start_ahead(index, plan);
    if (waits.empty()) {
        cache::bump(stats.read_hits);
    } else {
        cache::bump(stats.read_waits);
        const auto started = cache::Clock::now();
        const auto& cfg = s.config();
        const auto forever = cache::Clock::time_point::max();
        std::expected<bool, cache::ReadError> r;
        {
            const auto shed_at = options_.clock->after(cfg.shed_after, {});
            r = s.read(index, waits, plan.until, started, shed_at.token(), forever);
        }
        // False without an error means that the first limit passed with blocks still outstanding.
        // The same waiters are then waited on again, so no request is repeated.
        if (r && !*r) {
            // Read-ahead of the whole project gives its lanes to this read.
            s.shed_ahead();
            // The second stage gets only what is left of the whole limit: shed_after 5s and
            // eio_after 20s leave 15s. If eio_after is not the longer, nothing is left and the
            // subtraction cannot go negative.
            const auto rest = cfg.eio_after > cfg.shed_after ? cfg.eio_after - cfg.shed_after
                                                             : cache::Duration::zero();
            const auto eio_at = options_.clock->after(rest, {});
            r = s.read(index, waits, plan.until, started, eio_at.token(), forever);
        }
        const auto waited = cache::Clock::now() - started;
        cache::bump(stats.read_wait_us,
                    static_cast<std::uint64_t>(
                        std::chrono::duration_cast<std::chrono::microseconds>(waited).count()));
        // Covers both a scheduler error and a second timeout; only the error brings its own text.
        if (!r || !*r) {
            cache::bump(stats.eio);
            const auto why = r ? fmt::format("no bytes within {}", duration_text(cfg.eio_after))
                               : r.error().text;
            base::log_line(fmt::format(
                "EIO file {} at {} (blocks {}..={}) after {}: {}; lanes {}, in flight {}", index,
                offset, first, last, duration_text(waited), why, s.lanes().limit(),
                s.in_flight(index).size()));
            waits.clear();
            s.stream_done(index, plan.stream);
            return std::unexpected(nfsstat3::NFS3ERR_IO);
        }
        // These blocks were waited for, so they leave the read-ahead set without counting as
        // ahead_used.
        auto ahead = fs.ahead.lock();
        for (auto b = first; b <= last; ++b)
            ahead->erase(b);
    }
    s.stream_done(index, plan.stream);
    // Straight into the reply's buffer.
    const auto got = fs.cache->read_into(offset, out.first(static_cast<std::size_t>(end - offset)));
    if (!got) return std::unexpected(nfsstat3::NFS3ERR_IO);
    cache::bump(stats.read_bytes, *got);
    return nfs::ReadResult{*got, end == size};
}

}  // namespace tundro::drivefs
