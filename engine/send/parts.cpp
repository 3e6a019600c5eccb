// Part uploads: the parts the ledger lacks go out in parallel under the send's in-flight limit,
// each streamed from disk in one PUT, with the status rules and their retries.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <limits>
#include <map>
#include <thread>

#include "base/fd.h"
#include "engine/send/inner.h"

namespace tundro::send {
namespace {

// Fewer addresses than this cached after a starting part: the next batch is asked for.
constexpr std::size_t kAheadLow = 8;

bool etag_safe(std::string_view v) {
    return std::ranges::all_of(v, [](char c) { return c == '\t' || (c >= 0x20 && c <= 0x7e); });
}

}  // namespace

std::expected<void, FileErr> Inner::put_parts(const std::shared_ptr<FileUpload>& upload,
                                              const SendFileRow& row, std::stop_token stop) {
    SendPartMap recorded;
    {
        auto l = ledger.lock();
        auto parts = l->send_parts(id, upload->key);
        if (!parts) return std::unexpected(ledger_err(parts.error()));
        recorded = std::move(*parts);
    }
    std::vector<std::uint64_t> missing;
    std::uint64_t sent = 0;
    for (std::uint64_t n = 1; n <= upload->part_count; ++n) {
        if (!recorded.contains(n)) missing.push_back(n);
    }
    for (const auto& [n, p] : recorded)
        sent += p.size;
    set_file_bytes(upload->key, std::min(upload->total, sent));
    *upload->pending.lock() = std::set<std::uint64_t>(missing.begin(), missing.end());
    if (missing.empty()) return {};

    // Fires when the caller's token does, or at the first failure.
    std::stop_source child;
    const std::stop_callback follow(stop, [&] { child.request_stop(); });
    // Fires with the child, or once every part has been taken: the wait for a slot ends then.
    std::stop_source all_taken;
    const std::stop_callback follow_child(child.get_token(), [&] { all_taken.request_stop(); });

    struct Shared {
        std::deque<std::uint64_t> todo;  // not started yet, in order
        std::optional<FileErr> failure;  // the first
    };
    base::Guarded<Shared> shared(Shared{{missing.begin(), missing.end()}, std::nullopt});
    const auto fail = [&](FileErr e) {
        {
            auto s = shared.lock();
            if (!s->failure) s->failure = std::move(e);
        }
        child.request_stop();
    };
    const auto take = [&]() -> std::optional<std::uint64_t> {
        std::optional<std::uint64_t> n;
        bool last = false;
        {
            auto s = shared.lock();
            if (s->failure || child.stop_requested() || s->todo.empty()) return std::nullopt;
            n = s->todo.front();
            s->todo.pop_front();
            last = s->todo.empty();
        }
        if (last) all_taken.request_stop();
        return n;
    };

    // Addresses are asked for while the parts before them are still going out: a part that
    // starts with fewer than kAheadLow addresses cached after it sets off one request, on a
    // thread of its own, for the first part not cached. Its failure is that part's failure,
    // only sooner.
    std::atomic<bool> ahead_running = false;
    base::Guarded<std::jthread> ahead;
    const auto ask_ahead = [&] {
        if (upload->single || ahead_running.load()) return;
        std::vector<std::uint64_t> next;
        {
            const auto s = shared.lock();
            const auto count = std::min(s->todo.size(), kAheadLow);
            next.assign(s->todo.begin(), s->todo.begin() + static_cast<std::ptrdiff_t>(count));
        }
        std::optional<std::uint64_t> first_missing;
        {
            const auto urls = upload->urls.lock();
            const Instant at = now();
            for (const std::uint64_t p : next) {
                const auto it = urls->find(p);
                if (it == urls->end() || at - it->second.second >= tuning.url_reuse) {
                    first_missing = p;
                    break;
                }
            }
        }
        if (!first_missing || ahead_running.exchange(true)) return;
        auto a = ahead.lock();
        if (a->joinable()) a->join();  // the one before cleared `ahead_running` as its last step
        try {
            *a = spawn(SendThread::address,
                       [this, upload, n = *first_missing, token = child.get_token(), &ahead_running,
                        &fail](std::stop_token) {
                           if (auto url = url_for(*upload, n, false, token); !url)
                               fail(std::move(url.error()));
                           ahead_running = false;
                       });
        } catch (...) {
            ahead_running = false;  // no thread: the parts ask for themselves
        }
    };

    // A worker holds one in-flight slot and sends parts one after another on its thread,
    // handing the slot straight to the next part unless the limit was lowered meanwhile; so a
    // limit of 1 runs every part on one thread, with no hand-over between two parts. Each
    // worker's thread is joined as soon as it ends: a file of many parts must not keep every
    // finished thread's stack and mappings until its last part.
    const auto work = [&](std::uint64_t n) {
        for (;;) {
            try {
                ask_ahead();
            } catch (...) {
                // Only a head start: the part asks for its own address.
            }
            if (auto done = attempt_part(*upload, child.get_token(), row.local_path, n); !done) {
                inflight.release();
                fail(std::move(done.error()));
                return;
            }
            if (inflight.debt() > 0) break;
            const auto next = take();
            if (!next) break;
            n = *next;
        }
        inflight.release();
    };
    base::Queue<std::uint64_t> ended;  // workers that have finished
    std::map<std::uint64_t, std::jthread> workers;
    std::uint64_t next_worker = 0;
    while (inflight.acquire(all_taken.get_token())) {
        const auto n = take();
        if (!n) {
            inflight.release();
            break;
        }
        const std::uint64_t w = next_worker++;
        try {
            workers.emplace(w, spawn(SendThread::part, [&work, &ended, w, n = *n](std::stop_token) {
                                work(n);
                                ended.push(w);
                            }));
        } catch (const std::system_error&) {
            // No thread to be had: this one sends the part, and those after it, with the slot it
            // holds, beside the workers already running.
            work(*n);
        }
        while (auto done = ended.try_pop())
            workers.erase(*done);
    }
    while (!workers.empty()) {
        if (auto done = ended.pop({})) workers.erase(*done);
    }
    if (auto a = ahead.lock(); a->joinable()) a->join();
    if (auto failure = std::move(shared.lock()->failure))
        return std::unexpected(std::move(*failure));
    if (stop.stop_requested() || child.stop_requested()) return std::unexpected(FileErr::stopped());
    return {};
}

std::expected<void, FileErr> Inner::attempt_part(FileUpload& upload, std::stop_token stop,
                                                 const std::string& local_path, std::uint64_t n) {
    try {
        return put_part(upload, std::move(stop), local_path, n);
    } catch (...) {
        return std::unexpected(FileErr::failed(kStoppedUnexpectedly));
    }
}

std::expected<void, FileErr> Inner::part_task(FileUpload& upload, std::stop_token stop,
                                              const std::string& local_path, std::uint64_t n) {
    auto r = attempt_part(upload, std::move(stop), local_path, n);
    inflight.release();
    return r;
}

std::expected<void, FileErr> Inner::put_part(FileUpload& upload, std::stop_token stop,
                                             const std::string& local_path, std::uint64_t n) {
    std::uint32_t forbidden = 0;
    std::uint32_t statuses = 0;
    std::uint32_t transport = 0;
    bool refresh = false;
    const std::uint64_t length = upload.part_len(n);
    const std::uint64_t start = upload.single ? 0 : (n - 1) * upload.part_size;
    const std::size_t chunk = std::max<std::size_t>(tuning.read_chunk, 4096);
    const auto withdraw = [&](std::uint64_t bytes) {
        if (bytes > 0) add_bytes(upload.key, -static_cast<std::int64_t>(bytes));
    };

    for (;;) {
        if (stop.stop_requested()) return std::unexpected(FileErr::stopped());
        auto url = url_for(upload, n, refresh, stop);
        if (!url) return std::unexpected(std::move(url.error()));
        refresh = false;

        const base::Fd file(::open(local_path.c_str(), O_RDONLY | O_CLOEXEC));
        if (!file) return std::unexpected(FileErr::failed(kFileGone));
        if (::lseek(file.get(), static_cast<off_t>(start), SEEK_SET) < 0) {
            return std::unexpected(FileErr::failed(kFileChanged));
        }
        std::uint64_t counted = 0;
        bool unreadable = false;  // a read error, or the file ended before the part did
        base::HttpRequest request{.method = "PUT", .url = std::move(*url)};
        // The client sets Content-Length from the body's length.
        if (upload.single) request.headers.set("Content-Type", upload.content_type);
        request.body = base::BodySource{
            .length = length,
            .read = [&](std::span<char> buffer) -> std::optional<std::size_t> {
                const std::uint64_t left = length - counted;
                if (left == 0) return 0;
                const auto want = std::min<std::uint64_t>({buffer.size(), chunk, left});
                const ssize_t got = ::read(file.get(), buffer.data(), want);
                if (got <= 0) {
                    unreadable = true;
                    return std::nullopt;
                }
                counted += static_cast<std::uint64_t>(got);
                add_bytes(upload.key, got);
                return static_cast<std::size_t>(got);
            },
            // A kept-alive connection found dead under the body: it goes again on a fresh one,
            // and the progress gives back what the dead one took.
            .seek =
                [&](std::uint64_t offset) {
                    if (offset > length ||
                        ::lseek(file.get(), static_cast<off_t>(start + offset), SEEK_SET) < 0) {
                        return false;
                    }
                    add_bytes(upload.key, static_cast<std::int64_t>(offset) -
                                              static_cast<std::int64_t>(counted));
                    counted = offset;
                    return true;
                }};
        auto response = client.send(request, stop);

        if (!response) {
            withdraw(counted);
            if (stop.stop_requested() || response.error().kind == base::HttpErrorKind::cancelled) {
                return std::unexpected(FileErr::stopped());
            }
            // The disk, not the network: retrying cannot help.
            if (unreadable) return std::unexpected(FileErr::failed(kFileChanged));
            if (response.error().kind == base::HttpErrorKind::other) {
                return std::unexpected(FileErr::failed(kStorageRefused));
            }
            const Offline waiting = offline();
            if (!sleep(backoff(transport), stop)) return std::unexpected(FileErr::stopped());
            if (transport < std::numeric_limits<std::uint32_t>::max()) ++transport;
            continue;
        }

        const long status = response->status;
        if (status >= 200 && status <= 299) {
            std::optional<std::string> etag;
            if (const auto h = response->headers.get("ETag"); h && etag_safe(*h))
                etag = std::string(*h);
            add_bytes(upload.key,
                      static_cast<std::int64_t>(length) - static_cast<std::int64_t>(counted));
            {
                auto l = ledger.lock();
                if (auto done = l->add_send_part(id, upload.key, n, etag, length); !done) {
                    return std::unexpected(ledger_err(done.error()));
                }
            }
            upload.pending.lock()->erase(n);
            if (upload.video && !upload.growing && etag) {
                upload.finished.lock()->push_back(FinishedPart{n, *etag, length});
            }
            return {};
        }
        withdraw(counted);
        if (status == 403) {
            if (++forbidden > tuning.forbidden_retries) {
                return std::unexpected(FileErr::failed(kStorageRefused));
            }
            if (upload.single) return std::unexpected(FileErr::restart());
            refresh = true;
            continue;
        }
        if (status == 408 || status == 429 || (status >= 500 && status <= 599)) {
            if (status == 429 || status == 503) inflight.overloaded(now());
            const std::uint32_t before = statuses++;
            if (statuses > tuning.status_retries) {
                return std::unexpected(FileErr::failed(kStorageRefused));
            }
            if (!sleep(backoff(before), stop)) return std::unexpected(FileErr::stopped());
            continue;
        }
        return std::unexpected(FileErr::failed(kStorageRefused));
    }
}

}  // namespace tundro::send
