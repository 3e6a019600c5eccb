// One file's bytes from the service into its partial file: missing ranges fetched in parallel
// under the download's in-flight limit, written in units, and made durable before the ledger
// records them, so after a crash the ledger may lag the file but never run ahead of it.
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <deque>
#include <system_error>

#include "base/sync.h"
#include "engine/download/disk.h"
#include "engine/download/inner.h"
#include "engine/paths/paths.h"

namespace tundro::download {

namespace {

// A smaller write_unit from the tuning is raised to this many bytes, so the file is not written in
// tiny pieces.
constexpr std::uint64_t min_unit = 65536;

// A header value of visible ASCII and spaces only; none otherwise.
std::optional<std::string> visible(const base::HttpHeaders& headers, std::string_view name) {
    const auto v = headers.get(name);
    if (!v) return std::nullopt;
    // Read as unsigned, so bytes above 0x7f compare as large and are refused. One bad byte
    // discards the whole value, and callers then treat the header as absent.
    for (const unsigned char c : *v) {
        if (c < 0x20 || c > 0x7e) return std::nullopt;
    }
    return std::string(*v);
}

FileErr disk_failed(const IoError& e) {
    return FileErr::failed(io_text(e));
}

// The first error is kept, unless it is a stop and a real failure follows.
void hold(std::optional<FileErr>& held, FileErr e) {
    if (!held || (held->kind == FileErr::Kind::stopped && e.kind != FileErr::Kind::stopped)) {
        held = std::move(e);
    }
}

}  // namespace

// Moves the ranges noted since the last call from memory into the ledger, after a sync of the
// file. If a step fails, the ranges taken are not put back; download_ranges then fails the file,
// and they stay unrecorded.
std::expected<void, FileErr> Inner::make_durable(FileJob& job, int fd, Unsynced& unsynced) {
    // Taken out before the sync, not after. Workers note a range only once its bytes are written,
    // so everything taken here is covered by the sync, while ranges noted during it wait for the
    // next call.
    const auto finished = std::exchange(*unsynced.finished.lock(), {});
    const auto partial_map = std::exchange(*unsynced.partial.lock(), {});
    if (finished.empty() && partial_map.empty()) return {};
    if (auto synced = full_sync(fd); !synced) return std::unexpected(disk_failed(synced.error()));
    const std::vector<std::pair<std::uint64_t, std::uint64_t>> partial(partial_map.begin(),
                                                                       partial_map.end());
    // Unrecorded ranges would be fetched again, but a file whose ranges were never all recorded
    // must not be renamed into place: without a checksum they are all that proves it whole.
    if (auto added = ledger_.lock()->add_ranges(id_, job.key, finished, partial); !added) {
        return std::unexpected(FileErr::halt(ledger_failed(added.error())));
    }
    return {};
}

// Fetches what is left of range i, asking again from the current offset whenever a body ends
// early. The range must exist and already must be less than its length. With ranges of 1000, a
// size of 2500, i = 2 and already = 200, start is 2000, last is 2499 and the first request begins
// at byte 2200.
std::expected<void, FileErr> Inner::fetch_range(FileJob& job, int fd, Unsynced& unsynced,
                                                std::uint64_t i, std::uint64_t already,
                                                std::stop_token stop) {
    const auto size = job.size();
    const auto r = std::max<std::uint64_t>(job.range_bytes, 1);
    const auto start = i * r;
    const auto last = std::min(size, start + r) - 1;
    auto offset = start + already;
    std::uint32_t attempts = 0;
    bool gone = false;
    const auto unit = std::max(min_unit, options_.tuning.write_unit);
    std::string buffer;
    buffer.reserve(unit);

    for (;;) {
        // A slot counts one request against the in-flight limit. It is given back before the wait
        // at the end of the loop, so a range that is only waiting doesn't hold up others.
        auto slot = inflight_.slot(stop);
        if (!slot) return std::unexpected(FileErr::stopped());
        // Remembers where this request began, to tell later whether it brought any bytes.
        const auto mark = offset;
        std::optional<FileErr> failure;
        // The offset moves only after the write succeeded, so it marks the end of what is in the
        // file, and offset plus the buffer is the end of what has arrived.
        const auto flush = [&]() -> bool {
            if (auto w = pwrite_all(fd, buffer, offset); !w) {
                failure = disk_failed(w.error());
                return false;
            }
            add_bytes(job.key, buffer.size());
            offset += buffer.size();
            buffer.clear();
            return true;
        };
        const base::BodySink sink{
            [&](const base::HttpResponse& head) {
                // Refuses the body without setting a failure; the switch on the status below
                // decides what another answer means.
                if (head.status != 206) return false;
                const auto range = parse_content_range(visible(head.headers, "Content-Range"));
                if (!range) {
                    failure = FileErr::failed("ORVEL sent the wrong part of the file.");
                } else if (range->total && *range->total != size) {
                    failure = FileErr::restart(true);
                } else if (range->first != offset || range->last != last) {
                    failure = FileErr::failed("ORVEL sent the wrong part of the file.");
                } else if (!etag_ok(job, visible(head.headers, "ETag"))) {
                    failure = FileErr::restart(true);
                }
                return !failure;
            },
            [&](std::string_view piece) {
                fetched_.fetch_add(piece.size(), std::memory_order_relaxed);
                // Checked before the piece is buffered, because bytes past last belong to the next
                // range, which another thread may be writing.
                if (offset + buffer.size() + piece.size() > last + 1) {
                    failure = FileErr::failed("ORVEL sent more of the file than was asked for.");
                    return false;
                }
                buffer.append(piece);
                if (buffer.size() >= unit) {
                    if (!flush()) return false;
                    // Noted after the flush, so buffered bytes are never claimed. A range written
                    // to its end is left to the finished list instead.
                    if (offset <= last) (*unsynced.partial.lock())[i] = offset - start;
                }
                return true;
            }};
        auto answer = send("GET", std::pair{offset, last}, job, sink, stop);
        if (!answer) return std::unexpected(answer.error());
        switch (answer->status) {
            case 206:
                break;
            case 404: {
                // The first 404 asks for the file's address again. If that reports a change the
                // file restarts, otherwise the range is tried again at once. A second 404 for this
                // range fails it, even if bytes arrived in between.
                if (gone) return std::unexpected(FileErr::failed("This file is gone from ORVEL."));
                gone = true;
                std::expected<bool, FileErr> changed = false;
                {
                    // Holding the grant's lock throughout keeps the other ranges of this file from
                    // renewing it at the same time.
                    auto grant = job.grant.lock();
                    changed = rebatch_locked(job, *grant, stop);
                }
                if (!changed) return std::unexpected(changed.error());
                if (*changed) return std::unexpected(FileErr::restart(false));
                continue;
            }
            case 416:
                // The service has no such bytes, so the size this range was worked out from no
                // longer holds.
                return std::unexpected(FileErr::restart(true));
            case 200:
                return std::unexpected(
                    FileErr::failed("ORVEL sent the whole file where part of it was asked for."));
            default:
                return std::unexpected(FileErr::failed("ORVEL refused this download."));
        }
        // Reached only with status 206: the answer had the right status, but its headers, its
        // length or a disk write was refused.
        if (failure) return std::unexpected(*failure);
        if (stop.stop_requested()) return std::unexpected(FileErr::stopped());
        // The body ended, whole or cut short: keep what arrived.
        if (!buffer.empty() && !flush()) return std::unexpected(*failure);
        // With last = 2499, an offset of 2500 means every byte is written. Anything less is noted
        // as partial and asked for again after a wait.
        if (offset == last + 1) {
            unsynced.finished.lock()->push_back(i);
            return {};
        }
        (*unsynced.partial.lock())[i] = offset - start;
        slot.reset();
        // Any progress resets the count, so a connection that drops often but still delivers keeps
        // short waits. The count stops at its maximum, since wrapping to 0 would restart the short
        // ones.
        attempts = offset > mark ? 0 : (attempts == UINT32_MAX ? attempts : attempts + 1);
        const Waiting waiting(*this, WaiterKind::offline);
        if (!sleep(backoff(attempts), stop)) return std::unexpected(FileErr::stopped());
    }
}

// Success means that all ranges are in the partial file and recorded. The worker threads fetch and
// write; this thread collects their results and calls make_durable, so syncs and ledger records
// don't overlap.
std::expected<void, FileErr> Inner::download_ranges(FileJob& job, std::stop_token stop) {
    const auto size = job.size();
    const auto r = std::max<std::uint64_t>(job.range_bytes, 1);
    const auto segments = job.part_segs();
    const auto part = paths::create_dirs_inside(options_.destination, segments);
    if (!part) return std::unexpected(disk_failed(part.error()));

    std::set<std::uint64_t> finished;
    std::map<std::uint64_t, std::uint64_t> partial;
    {
        // If the ranges can't be read, both sets stay empty and the file starts from the
        // beginning.
        auto ledger = ledger_.lock();
        if (auto f = ledger->finished_ranges(id_, job.key)) finished = std::move(*f);
        if (auto p = ledger->partial_ranges(id_, job.key)) partial = std::move(*p);
    }
    // Opened without O_TRUNC, because bytes from an earlier run may be worth keeping.
    const Fd fd(::open(part->c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666));
    if (!fd) return std::unexpected(disk_failed(IoError::from_errno(errno)));
    struct stat st {};
    // A failed fstat counts as length 0, which leads to a fresh start for any file that isn't
    // empty.
    const std::uint64_t len =
        ::fstat(fd.get(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;

    // Resuming needs both recorded ranges and a partial file of the full length. With either
    // missing, the records can't be matched to bytes in the file.
    if ((finished.empty() && partial.empty()) || len != size) {
        finished.clear();
        partial.clear();
        // Cleared before the file is cut. A crash between the two then leaves bytes without
        // records, which is harmless, and not records for bytes that are gone.
        if (auto cleared = ledger_.lock()->clear_ranges(id_, job.key); !cleared) {
            return std::unexpected(FileErr::halt(ledger_failed(cleared.error())));
        }
        if (::ftruncate(fd.get(), 0) != 0)
            return std::unexpected(disk_failed(IoError::from_errno(errno)));
        if (auto p = preallocate(fd.get(), size); !p)
            return std::unexpected(disk_failed(p.error()));
    } else {
        std::optional<std::string> etag;
        // Before old bytes are built upon, the service is asked whether the file is still the same
        // one, so two versions are not mixed. Returning false from the head ends the answer there,
        // as only the ETag is wanted.
        const base::BodySink head_only{[&](const base::HttpResponse& head) {
                                           etag = visible(head.headers, "ETag");
                                           return false;
                                       },
                                       {}};
        auto answer = send("HEAD", std::nullopt, job, head_only, stop);
        if (!answer) return std::unexpected(answer.error());
        // Other statuses except 404 are passed over, because each range request checks its own
        // answer.
        if (answer->status == 200 && !etag_ok(job, etag)) {
            return std::unexpected(FileErr::restart(true));
        }
        if (answer->status == 404) {
            if (auto rb = rebatch(job, stop); !rb) return std::unexpected(rb.error());
            return std::unexpected(FileErr::restart(false));
        }
    }

    // Rounds up without adding to size, which could overflow. A size of 2500 with ranges of 1000
    // gives 2499 / 1000 + 1 = 3, the last one 500 bytes long. An empty file has no ranges.
    const auto count = size == 0 ? 0 : (size - 1) / r + 1;
    const auto length_of = [&](std::uint64_t i) { return std::min(r, size - i * r); };
    std::deque<std::pair<std::uint64_t, std::uint64_t>> missing;  // index, bytes already there
    std::uint64_t present = 0;
    for (std::uint64_t i = 0; i < count; ++i) {
        if (finished.contains(i)) {
            present += length_of(i);
            continue;
        }
        const auto it = partial.find(i);
        // A partial count that reaches the range's length is ignored and the range is fetched
        // whole, since fetch_range needs at least one byte left to ask for.
        const auto already = it != partial.end() && it->second < length_of(i) ? it->second : 0;
        present += already;
        missing.emplace_back(i, already);
    }
    set_file_bytes(job.key, present);
    // Also the way out for an empty file.
    if (missing.empty()) return {};

    // A failing range stops the others through this source and leaves the caller's token alone.
    // The callback passes the caller's stop on to it.
    std::stop_source child;
    const std::stop_callback forward(stop, [&child] { child.request_stop(); });
    Unsynced unsynced;
    base::Guarded<std::deque<std::pair<std::uint64_t, std::uint64_t>>> work(std::move(missing));
    base::Queue<std::expected<void, FileErr>> results;
    // Counted before any worker starts to empty the queue.
    const auto tasks = work.lock()->size();
    // Never more range threads than slots the limiter could ever grant.
    const auto workers = std::min<std::uint64_t>(
        tasks, std::max<std::uint64_t>(
                   1, std::max(options_.tuning.ranges_max, options_.tuning.ranges_initial)));
    // The loop below waits for one result per range, so a range taken from the queue must report
    // even after a stop or an exception; a missing result would leave it waiting. The workers
    // follow the child's token and not the one the thread passes in.
    const auto worker = [&, token = child.get_token()](std::stop_token) {
        for (;;) {
            std::optional<std::pair<std::uint64_t, std::uint64_t>> next;
            {
                auto q = work.lock();
                if (q->empty()) return;
                next = q->front();
                q->pop_front();
            }
            if (token.stop_requested()) {
                results.push(std::unexpected(FileErr::stopped()));
                continue;
            }
            try {
                results.push(
                    fetch_range(job, fd.get(), unsynced, next->first, next->second, token));
            } catch (const std::exception&) {
                results.push(
                    std::unexpected(FileErr::failed("The download stopped unexpectedly.")));
            }
        }
    };
    std::vector<std::jthread> threads;
    threads.reserve(workers);
    try {
        for (std::uint64_t w = 0; w < workers; ++w)
            threads.push_back(spawn(ThreadFor::range, worker));
    } catch (const std::system_error&) {
        // Fewer threads than ranges wanted: those there are take every range.
    } catch (...) {
        // The threads are joined when the vector is destroyed. Without the stop, that join would
        // wait for their downloads to run to the end.
        child.request_stop();
        throw;
    }
    // Without any, this thread fetches the ranges one after another, then records them.
    if (threads.empty()) worker(std::stop_token{});

    // The lower bound keeps a zero interval from turning the loop into constant syncing.
    const auto interval = std::max(options_.tuning.sync_every, std::chrono::milliseconds(10));
    const auto unsynced_max = std::max<std::uint64_t>(1, options_.tuning.unsynced_max);
    std::optional<FileErr> held;
    auto next_sync = std::chrono::steady_clock::now() + interval;
    for (std::uint64_t left = tasks; left > 0;) {
        // When a sync is already overdue the difference is negative, so the wait becomes zero.
        const auto wait = std::max(next_sync - std::chrono::steady_clock::now(),
                                   std::chrono::steady_clock::duration::zero());
        // Waits with an empty stop token on purpose: even after a stop each range's result is
        // collected, because the workers still use this function's variables.
        auto got = results.pop_for(std::stop_token{}, wait);
        if (!got) {
            next_sync = std::chrono::steady_clock::now() + interval;
            if (auto d = make_durable(job, fd.get(), unsynced); !d) {
                hold(held, d.error());
                child.request_stop();
            }
            continue;
        }
        --left;
        if (!*got) {
            hold(held, got->error());
            // Syncs early once this many finished ranges are waiting, which limits how much a
            // crash can cost on a fast connection.
            child.request_stop();
        } else if (unsynced.finished.lock()->size() >= unsynced_max) {
            if (auto d = make_durable(job, fd.get(), unsynced); !d) {
                hold(held, d.error());
                child.request_stop();
            }
        }
    }
    // Joins the workers, so nothing writes to the file or adds ranges during the last sync.
    threads.clear();
    // Done after a failure or a stop as well, so that what has arrived is recorded and the next
    // run can continue from there.
    if (auto d = make_durable(job, fd.get(), unsynced); !d) hold(held, d.error());
    if (held) {
        // If the caller asked for the stop, that is the answer, even when a range failed for
        // another reason.
        if (stop.stop_requested()) return std::unexpected(FileErr::stopped());
        return std::unexpected(*held);
    }
    return {};
}

}  // namespace tundro::download
