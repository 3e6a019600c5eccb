// One run of a send: prepare, the file tasks under the limit of files at once, the outcome,
// and the ticker that publishes progress four times a second meanwhile.
#include <atomic>
#include <thread>

#include "base/log.h"
#include "base/sync.h"
#include "engine/send/content.h"
#include "engine/send/inner.h"

namespace tundro::send {

using transfer::FileState;
using transfer::TransferState;

namespace {
constexpr auto kTick = std::chrono::milliseconds(250);
// Quiet time before a run with offline waiters is shown as waiting.
constexpr auto kOfflineAfter = std::chrono::seconds(2);
}  // namespace

// Refreshes the figures under the model's lock, then releases it before publishing. The loop ends
// when the sleep reports a stop.
void Inner::ticker(std::stop_token stop) {
    while (base::sleep_for(stop, kTick)) {
        {
            auto m = model.lock();
            const Instant t = now();
            const std::uint64_t rate = m->rate.sample(t, m->moved);
            inflight.sample(t, m->moved);
            auto& r = m->transfer;
            r.rate_bps = rate;
            r.recount();
            // The numbers are unsigned, so a done count above the total would wrap to a huge
            // remainder without this check.
            const std::uint64_t left =
                r.bytes_total > r.bytes_done ? r.bytes_total - r.bytes_done : 0;
            // Whole seconds, rounded down: 10000000 bytes left at 3000000 a second gives 3. A rate
            // of 0 gives no estimate instead of a division by zero.
            r.eta_seconds = rate > 0 ? std::optional(left / rate) : std::nullopt;
            // A last_progress later than `t` counts as no quiet time at all.
            const auto quiet = t > m->last_progress ? t - m->last_progress : Instant::duration(0);
            // Both conditions are needed: one file waiting for the network doesn't mark the send
            // as waiting while other files still move bytes.
            if (quiet > kOfflineAfter && m->offline_waiters > 0) {
                r.state = TransferState::waiting;
                r.waiting_reason = transfer::WaitingReason::offline;
                r.rate_bps = 0;
                r.eta_seconds.reset();
            } else if (r.state == TransferState::waiting) {
                // Goes back to running on the first tick where either condition no longer holds.
                // The sign-in wait that finish sets is not undone here, because the ticker has
                // been joined by then.
                r.state = TransferState::running;
                r.waiting_reason.reset();
            }
        }
        publish();
    }
}

SendOutcome SendJob::run() const {
    return inner_->run();
}

// Puts the record back to running, works through the files and lets finish settle how it ended.
// Runs of one send take turns on run_lock, so a second call waits for the first to end and then
// starts its own.
SendOutcome Inner::run() {
    const std::scoped_lock running(run_lock);
    std::stop_source run_source;
    {
        auto s = stop.lock();
        // A cancel is final: its reason is not cleared, so later runs return here as well.
        if (s->reason && s->reason->kind == Stop::Kind::cancelled) return SendOutcome::Cancelled;
        // A stop_source can't be reset once stop was requested, so each run gets a new one.
        // run_source is a copy sharing its state, so a stop asked of either reaches `token`.
        s->source = std::stop_source();
        s->reason.reset();
        run_source = s->source;
    }
    const std::stop_token token = run_source.get_token();

    std::vector<std::string> failed;
    {
        // The failed keys are gathered first, so that set_file is called with the model unlocked
        // and the index is not being walked meanwhile.
        auto m = model.lock();
        for (const auto& [key, i] : m->index) {
            if (m->transfer.files[i].state == FileState::failed) failed.push_back(key);
        }
    }
    for (const auto& key : failed)
        set_file(key, FileState::queued, std::nullopt);
    {
        auto m = model.lock();
        m->transfer.state = TransferState::running;
        m->transfer.waiting_reason.reset();
        m->transfer.error.reset();
        m->transfer.finished_at.reset();
        m->rate.reset();
        // Quiet time starts from here; the value left from an earlier run could make the first
        // tick show the send as offline.
        m->last_progress = now();
    }
    (void)save_row([](SendRow& r) {
        r.state = "running";
        r.error.reset();
        r.finished_at.reset();
    });
    publish();

    std::optional<Stop> result;
    try {
        result = run_files(token, run_source);
    } catch (const std::exception&) {
        // The send ends failed instead of taking the application down with it.
        result = Stop::failed(kStoppedUnexpectedly);
    }
    return finish(result);
}

// Returns nothing when the rows were worked through without a stop, even if single files failed;
// finish counts those. Otherwise returns the Stop that ended the run.
std::optional<Stop> Inner::run_files(std::stop_token token, std::stop_source run_source) {
    std::optional<Stop> result;
    bool early = false;  // prepare or the file read failed
    {
        // Being a jthread, the ticker is stopped and joined when this block is left, by an
        // exception too. After that it no longer writes to the model that finish settles.
        std::jthread tick;
        try {
            tick = spawn(SendThread::ticker, [this](std::stop_token s) { ticker(s); });
        } catch (const std::system_error&) {
            // Without a ticker the record still changes with every file's state.
        }
        auto prepared = prepare(token);
        std::vector<SendFileRow> rows;
        if (!prepared) {
            early = true;
            const FileErr& e = prepared.error();
            switch (e.kind) {
                case FileErr::Kind::halt:
                    result = e.stop;
                    break;
                case FileErr::Kind::stopped:
                    // finish replaces this with the recorded reason, such as cancelled, if there
                    // is one.
                    result = Stop::paused();
                    break;
                case FileErr::Kind::failed:
                    result = Stop::failed(e.text);
                    break;
                default:
                    result = Stop::failed("ORVEL refused the upload.");
                    break;
            }
        } else {
            // The ledger's lock ends with this branch, so it is not held while the workers run.
            // They work from this one reading of the rows.
            auto l = ledger.lock();
            auto files = l->send_files(id);
            if (!files) {
                early = true;
                result = Stop::failed(files.error().message());
            } else {
                rows = std::move(*files);
            }
        }
        if (!early) {
            // Files take turns in row order; at most file_slots of them upload at once.
            std::atomic<std::size_t> next{0};
            // Holds the Stop of the first task that returned one; those of later tasks are
            // dropped.
            base::Guarded<std::optional<Stop>> first;
            const auto worker = [&] {
                for (;;) {
                    if (token.stop_requested()) return;
                    // The atomic counter gives each row to exactly one worker. With 5 rows and 3
                    // workers, rows 0 to 2 go out at once and whoever is free first takes row 3.
                    const std::size_t i = next++;
                    if (i >= rows.size()) return;
                    if (rows[i].state == "verified") continue;
                    const std::string key = rows[i].file_key;
                    std::optional<Stop> ended;
                    bool crashed = false;
                    // An exception leaving a thread's function would end the whole process, so it
                    // is caught here and charged to this one file.
                    try {
                        ended = file_task(rows[i], *prepared, token);
                    } catch (...) {
                        crashed = true;
                    }
                    // A returned Stop concerns the whole send, not just this file. The first one
                    // asks the run to stop, which the other workers see at the top of their loop.
                    if (ended) {
                        auto f = first.lock();
                        if (!*f) {
                            *f = std::move(ended);
                            run_source.request_stop();
                        }
                        continue;
                    }
                    // A task that ended with its file neither verified nor failed while the run
                    // went on did not finish it: the send must not count it done.
                    if (!token.stop_requested() || crashed) {
                        const auto state = [&] {
                            auto m = model.lock();
                            const auto it = m->index.find(key);
                            // A key missing from the index counts as verified, so no failure is
                            // recorded unless the task threw.
                            return it == m->index.end() ? FileState::verified
                                                        : m->transfer.files[it->second].state;
                        }();
                        // A file the task itself marked failed is left alone, which keeps its own
                        // error; only a throw overwrites it.
                        if (crashed ||
                            (state != FileState::verified && state != FileState::failed)) {
                            set_file(key, FileState::failed, kStoppedUnexpectedly);
                        }
                    }
                }
            };
            {
                // The run's own thread is one of the workers, so the files are worked on even
                // when the system has no thread to give.
                std::vector<std::jthread> workers;
                // No more workers than rows: 3 rows with 8 slots make 3 workers, two new threads
                // and this one. With no rows there are none and the run ends without a Stop.
                const std::size_t count = std::min(file_slots, rows.size());
                for (std::size_t i = 1; i < count; ++i) {
                    try {
                        workers.push_back(
                            spawn(SendThread::file, [&worker](std::stop_token) { worker(); }));
                    } catch (const std::system_error&) {
                        break;
                    }
                }
                // Returns when this thread finds no more rows or a stop. The block's end then
                // joins the other workers, which use `next` and `first` by reference.
                if (count > 0) worker();
            }
            result = std::move(*first.lock());
            // A stop from outside may end the workers without any task returning a Stop. Without
            // this line the unfinished send would look complete.
            if (!result && token.stop_requested()) result = Stop::paused();
        }
        if (tick.joinable()) tick.request_stop();
    }
    return result;
}

// Settles the model, then the ledger's row, then publishes. An empty result means that the rows
// were worked through.
SendOutcome Inner::finish(const std::optional<Stop>& result) {
    std::optional<Stop> effective;
    if (result) {
        auto s = stop.lock();
        // The recorded reason wins over what the tasks reported. It is looked at only if the run
        // was cut short, so a pause arriving after the last file doesn't turn a finished send into
        // a paused one.
        effective = s->reason ? *s->reason : *result;
    }
    if (effective && effective->kind == Stop::Kind::failed) abandon_unfinished();

    SendOutcome outcome = SendOutcome::Done;
    std::optional<std::int64_t> finished_at;
    std::optional<std::string> error;
    {
        auto m = model.lock();
        auto& t = m->transfer;
        t.rate_bps = 0;
        t.eta_seconds.reset();
        t.waiting_reason.reset();
        // Files caught midway go back to queued, since nothing works on them any more.
        for (auto& f : t.files) {
            if (f.state == FileState::running || f.state == FileState::verifying) {
                f.state = FileState::queued;
            }
        }
        t.recount();
        if (!effective) {
            // One failed file among ten makes the whole send Failed. No overall error text is set
            // here; the files carry their own.
            outcome = t.files_failed == 0 ? SendOutcome::Done : SendOutcome::Failed;
            t.finished_at = now_unix();
        } else {
            switch (effective->kind) {
                case Stop::Kind::failed:
                    outcome = SendOutcome::Failed;
                    t.error = effective->text;
                    t.finished_at = now_unix();
                    break;
                case Stop::Kind::paused:
                    outcome = SendOutcome::Paused;
                    break;
                case Stop::Kind::cancelled:
                    outcome = SendOutcome::Cancelled;
                    break;
                case Stop::Kind::sign_in:
                    outcome = SendOutcome::NeedsSignIn;
                    break;
            }
        }
        switch (outcome) {
            case SendOutcome::Done:
                t.state = TransferState::done;
                break;
            case SendOutcome::Failed:
                t.state = TransferState::failed;
                break;
            case SendOutcome::Paused:
            case SendOutcome::Cancelled:
                t.state = TransferState::paused;
                break;
            case SendOutcome::NeedsSignIn:
                t.state = TransferState::waiting;
                t.waiting_reason = transfer::WaitingReason::sign_in;
                break;
        }
        // Copied out under the lock, so that save_row runs with the model unlocked.
        finished_at = t.finished_at;
        error = t.error;
    }
    // A cancelled send's row is left as it is.
    if (outcome != SendOutcome::Cancelled) {
        // Waiting for sign-in is stored as "paused" too, so a reopened send shows as paused, not
        // waiting.
        const char* word = outcome == SendOutcome::Done     ? "done"
                           : outcome == SendOutcome::Failed ? "failed"
                                                            : "paused";
        const auto saved = save_row([&](SendRow& r) {
            r.state = word;
            r.finished_at = finished_at;
            r.error = error;
        });
        // The record still shows how the send ended; the log keeps it too.
        if (!saved) {
            base::log("send {}: the ledger didn't take its end ({}); it ended {}{}{}", id,
                      saved.error().message(), word, error ? ": " : "", error.value_or(""));
        }
    }
    publish();
    // Comes after the row is changed to "done", the state emails_pending looks for.
    if (outcome == SendOutcome::Done) email(false);
    return outcome;
}

}  // namespace tundro::send
