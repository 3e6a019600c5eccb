// Part uploads: the parts the ledger lacks go out in parallel under the send's in-flight limit,
// each streamed from disk in one PUT, with the status rules and their retries.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <limits>
#include <map>
#include <thread>

#include "base/fd.h"
#include "engine/send/inner.h"

namespace tundro::send {
namespace {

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
    // Each part's thread is joined as soon as its result is in: a file of many parts must not
    // keep every finished thread's stack and mappings until its last part.
    base::Queue<std::pair<std::uint64_t, std::expected<void, FileErr>>> ended;
    std::map<std::uint64_t, std::jthread> tasks;
    std::optional<FileErr> failure;
    const auto collect = [&](std::pair<std::uint64_t, std::expected<void, FileErr>> done) {
        tasks.erase(done.first);
        if (!done.second && !failure) {
            failure = std::move(done.second.error());
            child.request_stop();
        }
    };

    for (const std::uint64_t n : missing) {
        if (!inflight.acquire(child.get_token())) break;
        try {
            tasks.emplace(n,
                          spawn(SendThread::part, [this, upload, n, token = child.get_token(),
                                                   path = row.local_path, &ended](std::stop_token) {
                              ended.push({n, part_task(*upload, token, path, n)});
                          }));
        } catch (const std::system_error&) {
            // The part's task could not start: it ended as a task that stopped unexpectedly.
            inflight.release();
            failure = FileErr::failed(kStoppedUnexpectedly);
            child.request_stop();
            break;
        }
        while (auto r = ended.try_pop())
            collect(std::move(*r));
        if (failure) break;
    }
    while (!tasks.empty()) {
        if (auto r = ended.pop({})) collect(std::move(*r));
    }
    if (failure) return std::unexpected(std::move(*failure));
    if (stop.stop_requested() || child.stop_requested()) return std::unexpected(FileErr::stopped());
    return {};
}

std::expected<void, FileErr> Inner::part_task(FileUpload& upload, std::stop_token stop,
                                              const std::string& local_path, std::uint64_t n) {
    std::expected<void, FileErr> r;
    try {
        r = put_part(upload, std::move(stop), local_path, n);
    } catch (...) {
        r = std::unexpected(FileErr::failed(kStoppedUnexpectedly));
    }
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
