// Every request to a file's signed address: when to renew it (due, or refused: once per
// generation; the renewal itself is asked of the source in source.cpp), lost connections and
// server trouble retried with back-off.
#include "base/sync.h"
#include "engine/download/inner.h"

namespace tundro::download {

namespace {

// Statuses that send waits out and repeats. Anything outside these and forbidden, such as 404 or
// 416, is handed to the caller's sink as an answer.
bool server_trouble(long status) {
    return status == 408 || status == 429 || (status >= 500 && status <= 599);
}
bool forbidden(long status) {
    return status == 401 || status == 403;
}

// Stops at the largest value: a count wrapping to 0 would bring the back-off down to its shortest
// delay.
std::uint32_t plus_one(std::uint32_t n) {
    return n == UINT32_MAX ? n : n + 1;
}

}  // namespace

// Doubles the base n times, up to the cap. With a base of 500 ms and a cap of 30 s, n = 3 gives 4
// s; n = 6 would give 32 s, so the cap is returned.
std::chrono::milliseconds Inner::backoff(std::uint32_t n) const {
    const auto base = options_.tuning.backoff_base;
    const auto cap = options_.tuning.backoff_cap;
    // Holds the factor at 1024 or less, so the shift stays defined however large n grows.
    const auto shift = std::min<std::uint32_t>(n, 10);
    const auto factor = std::int64_t{1} << shift;
    // Compares by dividing the cap, because multiplying a large base first could overflow.
    if (base.count() > 0 && base.count() > cap.count() / factor) return cap;
    return std::min(base * factor, cap);
}

// Callers read false as a stop during the wait and give up with stopped().
bool Inner::sleep(std::chrono::milliseconds delay, std::stop_token stop) {
    if (env_.sleep) return env_.sleep(stop, delay);
    return base::sleep_for(stop, delay);
}

// Counts one waiter for as long as the object lives. The model lock ends with the constructor, so
// it isn't held during the sleep that follows.
Inner::Waiting::Waiting(Inner& inner, WaiterKind kind) : inner_(inner), kind_(kind) {
    auto m = inner_.model_.lock();
    ++(kind_ == WaiterKind::offline ? m->offline_waiters : m->throttled_waiters);
}

Inner::Waiting::~Waiting() {
    auto m = inner_.model_.lock();
    auto& n = kind_ == WaiterKind::offline ? m->offline_waiters : m->throttled_waiters;
    if (n > 0) --n;
}

// Takes the generation of the address that was refused. If two requests on generation 3 are
// refused, the first holds the lock while renewing to 4; the second then sees 4 and asks for
// nothing.
std::expected<bool, FileErr> Inner::after_forbidden(FileJob& job, std::uint64_t generation,
                                                    std::stop_token stop) {
    auto grant = job.grant.lock();
    // Another request renewed the address meanwhile: just repeat with the new one.
    if (grant->generation != generation) return false;
    if (auto r = refresh_locked(job, *grant, stop); !r) return std::unexpected(r.error());
    return true;
}

// Repeats one request until a head reaches the caller's sink or it must give up. The counters are
// separate and last the whole call: lost connections are retried without limit, the others are
// not.
std::expected<Answer, FileErr> Inner::send(
    std::string_view method, std::optional<std::pair<std::uint64_t, std::uint64_t>> range,
    FileJob& job, const base::BodySink& sink, std::stop_token stop) {
    std::uint32_t server = 0;
    std::uint32_t network = 0;
    std::uint32_t refused = 0;
    const auto margin = static_cast<std::int64_t>(options_.tuning.grant_margin.count());
    for (;;) {
        if (stop.stop_requested()) return std::unexpected(FileErr::stopped());
        base::HttpRequest request;
        request.method = std::string(method);
        std::uint64_t generation = 0;
        {
            // One lock covers the check, the renewal and the copy, so url and generation belong
            // together. It is released before the transfer, which would otherwise hold up other
            // requests for this file.
            auto grant = job.grant.lock();
            if (grant->due(margin, unix_now())) {
                if (auto r = refresh_locked(job, *grant, stop); !r)
                    return std::unexpected(r.error());
            }
            request.url = grant->url;
            generation = grant->generation;
        }
        if (range) request.headers.set("Range", base::byte_range(range->first, range->second));

        // Still 0 after the call when no head arrived, which is then treated as a lost connection.
        long status = 0;
        base::HttpHeaders headers;
        bool handed = false;
        const base::BodySink own{
            [&](const base::HttpResponse& head) {
                status = head.status;
                if (forbidden(status) || server_trouble(status)) return false;
                headers = head.headers;
                // Set before the caller's sink runs, so a head that the sink turns down is still
                // not requested again.
                handed = true;
                return sink.on_head ? sink.on_head(head) : true;
            },
            [&](std::string_view piece) { return sink.on_data ? sink.on_data(piece) : true; }};
        auto result = client_.send(request, own, stop);
        // No repeat from here on: the caller may hold part of the body and would get those bytes
        // twice. A broken body travels in body_error beside the status and headers.
        if (handed) {
            Answer answer{status, std::move(headers), std::nullopt};
            if (!result) answer.body_error = std::move(result.error());
            return answer;
        }
        // Comes before the failure is judged, so a stopped request isn't counted as a lost
        // connection.
        if (stop.stop_requested()) return std::unexpected(FileErr::stopped());
        if (!result || status == 0) {
            const Waiting waiting(*this, WaiterKind::offline);
            if (!sleep(backoff(network), stop)) return std::unexpected(FileErr::stopped());
            network = plus_one(network);
            continue;
        }
        if (forbidden(status)) {
            refused = plus_one(refused);
            // The fourth refusal ends the request, after at most three renewals.
            if (refused >= 4) {
                return std::unexpected(FileErr::failed("ORVEL refused access to this file."));
            }
            if (auto r = after_forbidden(job, generation, stop); !r)
                return std::unexpected(r.error());
            continue;
        }
        server = plus_one(server);
        // With server_retries at 3 there are three waits, starting at backoff(0), and the fourth
        // trouble fails the file.
        if (server > options_.tuning.server_retries) {
            return std::unexpected(FileErr::failed("ORVEL's download server isn't answering."));
        }
        const Waiting waiting(*this, WaiterKind::offline);
        if (!sleep(backoff(server - 1), stop)) return std::unexpected(FileErr::stopped());
    }
}

// The first tag seen becomes the recorded one, in memory and in the ledger; later answers must
// match it. An answer without a tag passes. Holding the lock throughout keeps two first answers
// from both recording.
bool Inner::etag_ok(FileJob& job, const std::optional<std::string>& etag) {
    if (!etag) return true;
    auto recorded = job.etag.lock();
    if (!*recorded) {
        *recorded = *etag;
        (void)ledger_.lock()->set_etag(id_, job.key, *etag);
        return true;
    }
    return **recorded == *etag;
}

void Inner::add_bytes(std::string_view key, std::uint64_t n) {
    const auto now = env_.now();
    auto m = model_.lock();
    // Counted even when the key is not in the index; only the file's own count needs the entry.
    m->received += n;
    m->last_progress = now;
    if (const auto it = m->index.find(std::string(key)); it != m->index.end()) {
        m->transfer.files[it->second].bytes_done += n;
    }
}

// Replaces the file's count instead of adding to it, and leaves received and last_progress as they
// are.
void Inner::set_file_bytes(std::string_view key, std::uint64_t bytes) {
    auto m = model_.lock();
    if (const auto it = m->index.find(std::string(key)); it != m->index.end()) {
        m->transfer.files[it->second].bytes_done = bytes;
    }
}

}  // namespace tundro::download
