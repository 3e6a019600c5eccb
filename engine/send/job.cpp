// The send's shared state and the small services every step uses on it.
#include <algorithm>
#include <limits>

#include "base/sync.h"
#include "engine/send/inner.h"

namespace tundro::send {
namespace {

using transfer::FileState;

class SystemClock final : public Clock {
  public:
    Instant now() const override { return transfer::Clock::now(); }
    // The result tells callers whether to go on: Inner::call treats false as a stop.
    bool sleep(std::stop_token stop, std::chrono::nanoseconds d) const override {
        return base::sleep_for(std::move(stop), d);
    }
};

// A part's body is written to its connection as room opens, a short queue at a time, rather
// than heaped into a socket buffer of megabytes that the receiver's acknowledgements then send.
constexpr std::size_t kPartUnsentLimit = 128 * 1024;

base::HttpOptions part_client_options(const SendTuning& t) {
    base::HttpOptions o;
    o.user_agent = "transfer-mac/0.1.0";
    // A redirect comes back as the answer itself, so a part's body is not sent on to another
    // address.
    o.follow_redirects = false;
    o.connect_timeout = std::chrono::seconds(15);
    o.tcp_keepalive = std::chrono::seconds(30);
    o.unsent_limit = kPartUnsentLimit;
    o.stall_timeout = t.read_timeout;
    // The same pool_idle also bounds the parts in flight, so finished connections can be kept for
    // the next parts.
    o.max_idle_connections = t.pool_idle;
    return o;
}

std::uint64_t inflight_start(const SendTuning& t) {
    if (t.parts_start == 0) return 1;
    // The inner max keeps the upper bound at 1 or more, as std::clamp needs its bounds in order. A
    // start of 8 with a pool of 6 gives 6.
    return std::clamp<std::uint64_t>(t.parts_start, 1, std::max<std::uint64_t>(t.pool_idle, 1));
}

std::uint64_t inflight_ceiling(const SendTuning& t) {
    // Never below the start: with a start of 6, a pool of 6 and parts_max of 4, the ceiling is 6.
    return std::max<std::uint64_t>(inflight_start(t), std::min(t.pool_idle, t.parts_max));
}

// States without a word here live only in the model, and set_file leaves the ledger alone for
// them.
std::optional<std::string_view> ledger_word(FileState s) {
    switch (s) {
        case FileState::queued:
            return "queued";
        case FileState::verified:
            return "verified";
        case FileState::failed:
            return "failed";
        default:
            return std::nullopt;
    }
}

}  // namespace

std::shared_ptr<const Clock> system_clock() {
    // Built once on first use, even when several threads call together, and shared from then on.
    static const auto clock = std::make_shared<const SystemClock>();
    return clock;
}

std::string_view to_string(SendOutcome outcome) {
    switch (outcome) {
        case SendOutcome::Done:
            return "Done";
        case SendOutcome::Failed:
            return "Failed";
        case SendOutcome::Paused:
            return "Paused";
        case SendOutcome::Cancelled:
            return "Cancelled";
        case SendOutcome::NeedsSignIn:
            return "NeedsSignIn";
    }
    return "Done";
}

std::uint64_t FileUpload::part_len(std::uint64_t n) const {
    if (single) return total;
    if (n == 0) return 0;
    // (n - 1) * part_size may pass the 64-bit range only beyond the end of the file.
    const std::uint64_t before = n - 1;
    // For 25 bytes in parts of 10, part 3 starts at 20 and holds 5, while part 4 has 3 parts
    // before it, more than 25 / 10 = 2, and gets 0. An exact end, such as part 3 of 20 bytes,
    // passes this test and is caught by the start check.
    if (part_size != 0 && before > total / part_size) return 0;
    const std::uint64_t start = before * part_size;
    if (start >= total) return 0;
    return std::min(part_size, total - start);
}

// Members are initialised in the order the class declares them: id is copied before row_ is moved
// away, and tuning is in place before client, inflight and file_slots read it. channel takes a
// copy of record, which the body then moves into the model.
Inner::Inner(SendApi api_, Ledger ledger_, SendRow row_, std::optional<std::string> tz_,
             SendTuning tuning_, std::vector<SendRecipientRow> recipients_,
             transfer::Transfer record)
    : id(row_.id),
      api(std::move(api_)),
      tz(std::move(tz_)),
      tuning(std::move(tuning_)),
      client(part_client_options(tuning)),
      channel(record),
      ledger(std::move(ledger_)),
      row(std::move(row_)),
      recipients(std::move(recipients_)),
      inflight(inflight_start(tuning), inflight_ceiling(tuning)),
      file_slots(std::max<std::size_t>(tuning.files_at_once, 1)) {
    auto m = model.lock();
    m->transfer = std::move(record);
    m->last_progress = now();
}

void Inner::publish() {
    // The copy is taken under the lock and published after its release, so the model is not locked
    // while watchers are told.
    transfer::Transfer copy = model.lock()->transfer;
    channel.publish(std::move(copy));
}

void Inner::set_file(const std::string& key, FileState state, std::optional<std::string> error) {
    if (const auto word = ledger_word(state)) {
        // The ledger's lock ends before the model's is taken, so the two are not held together. A
        // failed write is ignored and the model still changes.
        auto l = ledger.lock();
        (void)l->set_send_file_state(id, key, *word, error);
    }
    {
        auto m = model.lock();
        if (const auto it = m->index.find(key); it != m->index.end()) {
            auto& f = m->transfer.files[it->second];
            f.state = state;
            f.error = std::move(error);
            // Closes any gap left by the byte counting, so a verified file shows as full.
            if (state == FileState::verified) f.bytes_done = f.size;
        }
        m->transfer.recount();
    }
    publish();
}

// Changes the model without publishing, as set_file_bytes and add_bytes do; watchers see it at the
// next publish.
void Inner::set_file_size(const std::string& key, std::uint64_t size) {
    auto m = model.lock();
    if (const auto it = m->index.find(key); it != m->index.end()) {
        m->transfer.files[it->second].size = size;
        m->transfer.recount();
    }
}

void Inner::set_file_bytes(const std::string& key, std::uint64_t bytes) {
    auto m = model.lock();
    if (const auto it = m->index.find(key); it != m->index.end()) {
        m->transfer.files[it->second].bytes_done = bytes;
    }
}

void Inner::add_bytes(const std::string& key, std::int64_t delta) {
    const Instant t = now();
    auto m = model.lock();
    // Only forward steps count as movement. Taking bytes back for a retry lowers the file's figure
    // but neither moved nor last_progress.
    if (delta > 0) {
        m->moved += static_cast<std::uint64_t>(delta);
        m->last_progress = t;
    }
    if (const auto it = m->index.find(key); it != m->index.end()) {
        auto& f = m->transfer.files[it->second];
        if (delta >= 0) {
            const auto d = static_cast<std::uint64_t>(delta);
            // Stops at the file's size without overflow: d is compared with the size first, so
            // size - d cannot wrap. With 90 of 100 done, adding 20 gives 100.
            f.bytes_done = d > f.size || f.bytes_done > f.size - d ? f.size : f.bytes_done + d;
        } else {
            // -(INT64_MIN) does not fit; take it one short, which still empties any file.
            const auto d = delta == std::numeric_limits<std::int64_t>::min()
                               ? std::numeric_limits<std::uint64_t>::max()
                               : static_cast<std::uint64_t>(-delta);
            // The size may have been lowered since, so the count is brought within it first: 80
            // done of a size now 50, less 10, gives 40.
            f.bytes_done = std::min(f.bytes_done, f.size);
            f.bytes_done = d > f.bytes_done ? 0 : f.bytes_done - d;
        }
    }
}

void Inner::set_max_parts(std::optional<std::uint64_t> count) {
    // No count, or zero, leaves the present limit as it is. Others are held between 1 and the
    // connection pool's size.
    if (!count || *count == 0) return;
    inflight.hint(
        std::clamp<std::uint64_t>(*count, 1, std::max<std::uint64_t>(tuning.pool_idle, 1)));
}

std::optional<std::string> email_line(std::span<const std::string> addresses) {
    if (addresses.empty()) return std::nullopt;
    std::string list = addresses.front();
    if (addresses.size() > 1) {
        // Stops before the last address, which is joined with "and": three addresses read "a, b
        // and c".
        for (std::size_t i = 1; i + 1 < addresses.size(); ++i)
            list += ", " + addresses[i];
        list += " and " + addresses.back();
    }
    return "Couldn't email " + list + ".";
}

void Inner::show_email_error() {
    std::vector<std::string> failed;
    {
        // The names are gathered under the recipients' lock, which is released before the model's
        // is taken.
        const auto r = recipients.lock();
        for (const auto& rec : *r) {
            if (rec.state == "failed") failed.push_back(rec.email);
        }
    }
    auto m = model.lock();
    // With no failed recipient the line is empty, which also clears an earlier error. A send that
    // is not done keeps its own error.
    if (m->transfer.state == transfer::TransferState::done) m->transfer.error = email_line(failed);
}

std::chrono::nanoseconds Inner::backoff(std::uint32_t attempt) const {
    using ns = std::chrono::nanoseconds;
    const auto cap = std::chrono::duration_cast<ns>(tuning.backoff_cap);
    const auto base = std::chrono::duration_cast<ns>(tuning.backoff_base);
    // The wait doubles with each attempt up to 1024 times the base: a base of 1 s gives 1, 2, 4, 8
    // s, cut off at the cap. The limit on the shift keeps the factor small, and the division below
    // catches a product that would overflow.
    const auto shift = std::min<std::uint32_t>(attempt, 10);
    const auto factor = std::int64_t{1} << shift;
    if (base.count() > std::numeric_limits<ns::rep>::max() / factor) return cap;
    return std::min(base * factor, cap);
}

// Holding a shared_ptr keeps the Inner alive until the destructor has taken the count back.
Offline::Offline(std::shared_ptr<Inner> send) : send_(std::move(send)) {
    ++send_->model.lock()->offline_waiters;
}

Offline::~Offline() {
    auto m = send_->model.lock();
    if (m->offline_waiters > 0) --m->offline_waiters;
}

Offline Inner::offline() {
    // Needs an Inner owned by a shared_ptr, as SendJob::with makes it, so it cannot be used from
    // the constructor.
    return Offline(shared_from_this());
}

bool Inner::sleep(std::chrono::nanoseconds d, std::stop_token stop) const {
    return tuning.clock->sleep(std::move(stop), d);
}

std::jthread Inner::spawn(SendThread what, std::function<void(std::stop_token)> body) const {
    if (tuning.spawn) return tuning.spawn(what, std::move(body));
    // The jthread hands its own stop token to the body, and destroying it requests a stop and
    // joins.
    return std::jthread(std::move(body));
}

FileErr Inner::ledger_err(const LedgerError& e) {
    // A ledger that cannot be written halts the send as a whole, not just the file at hand.
    return FileErr::halt(
        Stop::failed("ORVEL Tundro couldn't write its ledger (" + e.message() + ")."));
}

std::expected<nlohmann::json, Fail> Inner::call(std::stop_token stop, const ServiceCall& make) {
    std::uint32_t attempt = 0;
    for (;;) {
        if (stop.stop_requested()) return std::unexpected(Fail::stopped());
        auto answer = make(stop);
        if (answer) return std::move(*answer);
        // A stop can itself make the request fail, so it is checked before the error is judged. An
        // answer that did arrive is returned even if a stop came meanwhile.
        if (stop.stop_requested()) return std::unexpected(Fail::stopped());
        if (!answer.error().retryable()) return std::unexpected(Fail{std::move(answer.error())});
        // Counts as waiting through the sleep and ends with this turn of the loop, before the next
        // request.
        const Offline waiting = offline();
        if (!sleep(backoff(attempt), stop)) return std::unexpected(Fail::stopped());
        // Holds at the maximum, since wrapping to 0 would bring back the shortest wait.
        if (attempt < std::numeric_limits<std::uint32_t>::max()) ++attempt;
    }
}

// The handle.

SendJob SendJob::with(SendApi api, Ledger ledger, SendRow row, std::optional<std::string> tz,
                      SendTuning tuning) {
    // Read before the ledger is moved into the Inner. If reading fails, the send goes on with no
    // recipients.
    auto recipients = ledger.send_recipients(row.id);
    std::vector<SendRecipientRow> people =
        recipients ? std::move(*recipients) : std::vector<SendRecipientRow>{};
    constexpr const char* unconfirmed = "ORVEL Tundro closed before this email was confirmed.";
    for (auto& r : people) {
        // An email still marked as sending has an unknown outcome. It becomes unconfirmed rather
        // than failed, so show_email_error does not list it.
        if (r.state != "sending") continue;
        r.state = "unconfirmed";
        r.error = unconfirmed;
        (void)ledger.set_send_recipient(row.id, r.email, r.state, r.error);
    }

    transfer::Transfer record;
    record.id = row.id;
    record.kind = row.watch_id ? transfer::TransferKind::watch : transfer::TransferKind::send;
    record.title = row.title;
    record.destination = row.destination;
    record.state = transfer::TransferState::queued;
    record.started_at = row.started_at;

    auto inner =
        std::make_shared<Inner>(std::move(api), std::move(ledger), std::move(row), std::move(tz),
                                std::move(tuning), std::move(people), record);
    // The record starts as queued and show_email_error acts only on a done send, so the saved view
    // is restored first and published last.
    inner->restore_view();
    inner->show_email_error();
    inner->publish();
    return SendJob(std::move(inner));
}

const std::string& SendJob::id() const {
    return inner_->id;
}

void SendJob::pause() const {
    {
        auto s = inner_->stop.lock();
        // A cancelled send stays cancelled: the core pauses every job at quit.
        if (!s->reason || s->reason->kind != Stop::Kind::cancelled) s->reason = Stop::paused();
        // The reason is set before the stop is requested, under the same lock, so whoever wakes
        // and takes the lock finds it.
        s->source.request_stop();
    }
    auto m = inner_->model.lock();
    // Only a queued send is marked paused here; one in another state keeps it.
    if (m->transfer.state == transfer::TransferState::queued) {
        m->transfer.state = transfer::TransferState::paused;
    }
}

transfer::Transfer SendJob::snapshot() const {
    return inner_->model.lock()->transfer;
}

Subscription SendJob::subscribe() const {
    // Starts from the current version, so next waits for a later change; snapshot gives the
    // present state.
    return Subscription(inner_, inner_->channel.version());
}

std::optional<transfer::Transfer> Subscription::next(std::stop_token stop) {
    auto s = inner_->channel.wait_changed(std::move(stop), seen_);
    if (!s) return std::nullopt;
    seen_ = s->version;
    return std::move(s->value);
}

std::optional<transfer::Transfer> Subscription::next_for(std::stop_token stop,
                                                         std::chrono::milliseconds timeout) {
    auto s = inner_->channel.wait_changed_for(std::move(stop), seen_, timeout);
    // An empty result means either a stop or the timeout. seen_ is then unchanged, so a later call
    // still catches the next change.
    if (!s) return std::nullopt;
    seen_ = s->version;
    return std::move(s->value);
}

}  // namespace tundro::send
