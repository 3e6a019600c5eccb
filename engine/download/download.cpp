// The download as a whole: creation and restore, the run with its file tasks, the 250 ms
// progress ticker, pause, cancel and the hash list of a finished download.
#include "engine/download/download.h"

#include <fmt/format.h>

#include <condition_variable>
#include <deque>
#include <system_error>
#include <tuple>

#include "base/log.h"
#include "engine/download/inner.h"
#include "engine/hashlists/mhl.h"
#include "engine/paths/paths.h"

namespace tundro::download {

using transfer::FileState;
using transfer::TransferState;

namespace {

constexpr auto tick_every = std::chrono::milliseconds(250);
// How far back last_progress may lie before tick() shows the transfer as waiting. The comparison
// there is strict, so exactly 2 s still counts as moving.
constexpr auto stall = std::chrono::seconds(2);

base::HttpOptions http_options(const DownloadTuning& t, const Environment& env) {
    base::HttpOptions o;
    o.user_agent = "transfer-mac/0.1.0";
    o.follow_redirects = false;
    // pool_idle is used twice: here for the idle connections, and in Inner's constructor as a
    // bound on inflight_. Changing the setting moves both.
    o.max_idle_connections = static_cast<std::size_t>(t.pool_idle);
    o.connect_timeout = std::chrono::seconds(15);
    o.tcp_keepalive = std::chrono::seconds(30);
    o.stall_timeout = env.read_timeout;
    o.ca_file = env.ca_file;
    return o;
}

// The wall clock cut down to whole microseconds, used for the times in the hash list. Stall and
// rate timing go through env_.now() instead.
base::SysTime utc_now() {
    return base::SysTime(std::chrono::duration_cast<std::chrono::microseconds>(
        std::chrono::system_clock::now().time_since_epoch()));
}

}  // namespace

// Blocks until the watch holds a version other than seen_, then remembers that version so the
// following call waits for a newer one. An empty result means the wait ended without a value, so a
// reading loop should end there.
std::optional<transfer::Transfer> Subscription::next(std::stop_token stop) {
    auto s = watch_->wait_changed(std::move(stop), seen_);
    if (!s) return std::nullopt;
    seen_ = s->version;
    return std::move(s->value);
}

// The limits are clamped here so that a zero setting still leaves one slot. With ranges_initial 8,
// pool_idle 32 and ranges_max 16, inflight_ gets 8 and 16; with pool_idle 4 the smaller bound
// would fall below the start, so it gets 8 and 8. Members are initialised in the order the class
// declares them, so options_ must stay declared ahead of inflight_ and file_slots_, which read it.
Inner::Inner(Source source, std::string id, DownloadOptions options, Environment env, Ledger ledger,
             base::HttpClient client)
    : source_(std::move(source)),
      id_(std::move(id)),
      options_(std::move(options)),
      env_(std::move(env)),
      client_(std::move(client)),
      progress_(std::make_shared<base::Watch<transfer::Transfer>>()),
      ledger_(std::move(ledger)),
      inflight_(std::max<std::uint64_t>(options_.tuning.ranges_initial, 1),
                std::max(std::min(options_.tuning.pool_idle, options_.tuning.ranges_max),
                         std::max<std::uint64_t>(options_.tuning.ranges_initial, 1))),
      file_slots_(std::max<std::uint64_t>(options_.tuning.files_at_once, 1)),
      verify_slots_(2) {}

std::expected<Download, Error> Download::create(std::shared_ptr<const ReviewLink> link,
                                                DownloadOptions options, Environment env) {
    return from_source(Source(std::move(link)), std::move(options), std::move(env));
}

std::expected<Download, Error> Download::for_assets(std::shared_ptr<const AssetFiles> files,
                                                    DownloadOptions options, Environment env) {
    return from_source(Source(std::move(files)), std::move(options), std::move(env));
}

// Both public factories end here. Each step that can fail comes before the Inner is built, so an
// error leaves no half-made download behind.
std::expected<Download, Error> Download::from_source(Source source, DownloadOptions options,
                                                     Environment env) {
    // The id is derived from the source's key and the destination, which is how a later start
    // finds the ledger rows of an earlier one. It has to be computed before source and options are
    // moved from.
    auto id = transfer_id(source.key(), options.destination);
    auto ledger = Ledger::open(options.data_dir);
    if (!ledger) return std::unexpected(Error::Ledger{ledger.error().message()});
    std::optional<base::HttpClient> client;
    try {
        client.emplace(http_options(options.tuning, env));
    } catch (const std::exception& e) {
        return std::unexpected(Error::Network{e.what()});
    }
    std::int64_t started_at = env.unix_now ? env.unix_now() : now_unix();
    // A start time already in the ledger wins, so a restored download keeps its first one. If the
    // row can't be read or doesn't exist, the current time stands.
    if (auto row = ledger->transfer(id); row && *row) started_at = (*row)->started_at;

    auto inner = std::make_shared<Inner>(std::move(source), id, std::move(options), std::move(env),
                                         std::move(*ledger), std::move(*client));
    {
        auto m = inner->model_.lock();
        auto& t = m->transfer;
        t.id = inner->id_;
        t.kind = transfer::TransferKind::download;
        t.title = inner->options_.title;
        t.destination = inner->options_.destination;
        t.started_at = started_at;
        m->last_progress = inner->env_.now();
    }
    // restore_view() goes first so that the first published record already holds what it restored.
    // The block above has ended by now because publish() takes the model lock itself.
    inner->restore_view();
    inner->publish();
    return Download(std::move(inner));
}

const std::string& Download::id() const {
    return inner_->id_;
}
Outcome Download::run() const {
    return inner_->run();
}
void Download::pause() const {
    inner_->pause();
}
void Download::cancel() const {
    inner_->cancel();
}
// The lock lasts until the end of the full expression, so the returned record is copied while it
// is held.
transfer::Transfer Download::snapshot() const {
    return inner_->model_.lock()->transfer;
}
// Starts at the version current now, so the first next() waits for a later publish. A caller that
// also wants the present state takes a snapshot().
Subscription Download::subscribe() const {
    return Subscription(inner_->progress_, inner_->progress_->version());
}

// Copies under the model lock and hands the copy on after releasing it, so the watch is never
// entered with model_ held.
void Inner::publish() {
    auto copy = model_.lock()->transfer;
    progress_->publish(std::move(copy));
}

void Inner::pause() {
    {
        auto s = stop_.lock();
        // A cancel is final: quitting pauses every job, and a cancelled one must stay cancelled.
        if (!s->reason || s->reason->kind != Stop::Kind::cancelled) {
            s->reason = Stop{Stop::Kind::paused, std::nullopt, {}};
        }
        // request_stop() runs the registered callbacks on this thread while stop_ is still locked,
        // so no callback may lock stop_ itself.
        s->source.request_stop();
    }
    auto m = model_.lock();
    // Only a queued transfer changes state here. A running one becomes paused at the end of run(),
    // once its work has stopped.
    if (m->transfer.state == TransferState::queued) m->transfer.state = TransferState::paused;
}

// The reason is recorded and the stop requested before waiting for run_lock_, otherwise a running
// download would go on to its end first. The reason is never cleared, so a later run() returns
// cancelled at once.
void Inner::cancel() {
    {
        auto s = stop_.lock();
        s->reason = Stop{Stop::Kind::cancelled, std::nullopt, {}};
        s->source.request_stop();
    }
    // run() holds this lock from start to end, so from here on the run's workers have been joined
    // and the partial files can be removed. Calling cancel() from inside the run would therefore
    // wait for itself.
    const std::scoped_lock run(run_lock_);
    std::vector<FileRow> rows;
    // If the rows can't be read the list stays empty: no partial file is removed, but the cancel
    // still completes.
    if (auto read = ledger_.lock()->files(id_)) rows = std::move(*read);
    for (const auto& row : rows) {
        // Files that reached their final name are kept; only the partial files of the others go.
        if (row.state == "verified" || row.state == "unchecked" || row.path.empty()) continue;
        auto segments = paths::safe_relative_path(row.path);
        if (!segments) continue;
        // The suffix goes on the last segment only, so "day1/a.mov" names the partial file beside
        // a.mov inside day1. Paths that either path helper rejects are skipped, never removed.
        segments->back() += paths::partial_suffix;
        const auto part = paths::safe_join(options_.destination, *segments);
        if (!part) continue;
        std::error_code ec;
        // The error_code overload doesn't throw, and a partial file that was never created isn't
        // an error.
        std::filesystem::remove(*part, ec);
    }
    (void)ledger_.lock()->remove_transfer(id_);
    jobs_.lock()->clear();
    {
        auto m = model_.lock();
        auto& t = m->transfer;
        // A download that had already finished keeps its done state, even though its ledger rows
        // are gone.
        if (t.state != TransferState::done) {
            t.state = TransferState::failed;
            t.error = "Cancelled.";
            t.waiting_reason.reset();
        }
        if (!t.finished_at) t.finished_at = unix_now();
    }
    publish();
}

// Recomputes the derived figures and the shown state in one pass under the model lock, then
// publishes the copy after releasing it. The ticker thread calls it while a run is active.
void Inner::tick(transfer::Instant now) {
    transfer::Transfer copy;
    {
        auto m = model_.lock();
        auto& t = m->transfer;
        t.recount();
        t.rate_bps = m->rate.sample(now, m->received);
        t.eta_seconds = transfer::eta_seconds(t.bytes_done, t.bytes_total, t.rate_bps);
        // Only the active states are recalculated, so a tick can't overwrite paused, done or
        // failed.
        if (t.state == TransferState::running || t.state == TransferState::verifying ||
            t.state == TransferState::waiting) {
            const bool stalled = now - m->last_progress > stall;
            // Waiting needs both a stall and somebody held up. With one throttled waiter, 3 s
            // without progress shows waiting, while 1 s still shows running. The cap is tested
            // first and so is the reason shown when both kinds of waiter exist.
            if (stalled && m->throttled_waiters > 0) {
                t.state = TransferState::waiting;
                t.waiting_reason = transfer::WaitingReason::cap;
            } else if (stalled && m->offline_waiters > 0) {
                t.state = TransferState::waiting;
                t.waiting_reason = transfer::WaitingReason::offline;
            } else {
                // Verifying is shown only when all bytes are in and a file is being checked: 100
                // of 100 bytes with one check gives verifying, 60 of 100 with one check stays
                // running.
                t.state = t.bytes_done < t.bytes_total || m->checking == 0
                              ? TransferState::running
                              : TransferState::verifying;
                t.waiting_reason.reset();
            }
        }
        inflight_.sample(now, fetched_.load(std::memory_order_relaxed));
        copy = t;
    }
    progress_->publish(std::move(copy));
}

// Returns true only when the answer confirms the record, or when the source has no link and there
// is nothing to report. A missing grant or a zero size returns false without a call.
bool Inner::report_done(const fileref::FileRef& ref, const std::string& grant, std::uint64_t size) {
    const auto* link = source_.link();
    if (link == nullptr) return true;
    if (grant.empty() || size == 0) return false;
    nlohmann::json body = nlohmann::json::object();
    ref.insert_into(body);
    body["grant"] = grant;
    body["size"] = size;
    const auto answer = link->call("link-download-done", std::move(body));
    if (!answer) return false;
    const auto it = answer->find("recorded");
    // The type is tested before get<bool>(), which throws on a value of another type.
    return it != answer->end() && it->is_boolean() && it->get<bool>();
}

void Inner::write_mhl() {
    // A hash list this run could not write shows as not written, never as an earlier run's.
    const auto not_written = [this](const std::string& why) {
        base::log("a download's hash list couldn't be written into {}: {}",
                  options_.destination.string(), why);
        model_.lock()->transfer.mhl_path.reset();
    };
    std::vector<mhl::MhlEntry> entries;
    std::uint64_t left = 0;
    {
        auto rows = ledger_.lock()->files(id_);
        if (!rows) return not_written(rows.error().message());
        for (const auto& r : *rows) {
            if (r.state == "unchecked") ++left;
            if (r.state == "verified" && r.md5) {
                // Only verified files with a digest are listed. A negative size is raised to 0
                // first, since -1 cast to unsigned would become 18446744073709551615.
                entries.push_back({r.path, *r.md5, r.md5_at,
                                   static_cast<std::uint64_t>(std::max<std::int64_t>(r.size, 0))});
            }
        }
    }
    if (entries.empty()) return;
    const auto checked = model_.lock()->checked_at.value_or(utc_now());
    const auto creator = mhl::Creator::tundro(options_.hostname, checked, left);
    const auto written = mhl::write_generation(options_.destination, entries, utc_now(), creator);
    if (!written) return not_written(written.error().message());
    // A successful call may still return no generation; mhl_path then stays as it was.
    if (*written) model_.lock()->transfer.mhl_path = (*written)->path;
}

std::expected<void, Stop> Inner::run_files(const std::vector<JobPtr>& planned,
                                           std::stop_token stop) {
    // Files are fetched in plan order, at most files_at_once at a time; a fetched file waits in
    // its own queue for one of the verification slots, so it holds no fetching worker while it
    // waits and later files go on fetching. A file verified as a mismatch is fetched again.
    struct Work {
        std::deque<std::pair<JobPtr, bool>> fetch;  // the job, and whether this is its first pass
        std::deque<JobPtr> verify;
        std::uint64_t fetching = 0;
        std::uint64_t verifying = 0;
        std::size_t open = 0;  // files not yet ended
        std::optional<Stop> failure;
    };
    // At least one, because with zero no file could ever be fetched and every worker would wait
    // for good.
    const auto fetch_max = std::max<std::uint64_t>(options_.tuning.files_at_once, 1);
    const std::uint64_t verify_max = 2;
    base::Guarded<Work> work;
    std::condition_variable_any changed;
    {
        auto w = work.lock();
        for (const auto& job : planned)
            w->fetch.emplace_back(job, true);
        w->open = planned.size();
    }
    // A source of its own lets one file's failure stop the other files without touching the run's
    // stop. The callback passes an outer stop on, and fires at once if that stop was already
    // requested.
    std::stop_source tasks;
    const std::stop_callback forward(stop, [&tasks] { tasks.request_stop(); });

    // The thread's own token is ignored on purpose: the jthread destructor requests it before
    // joining, and workers must leave only when open reaches 0.
    const auto worker = [&](std::stop_token) {
        const auto token = tasks.get_token();
        for (;;) {
            JobPtr job;
            bool verify = false;
            bool first = false;
            {
                auto w = work.lock();
                // This wait has no stop token. After a stop, queued jobs are still taken and given
                // to their step with the stopped token, and each ended job lowers open until the
                // workers can leave.
                w.wait(changed, {}, [&](const Work& v) {
                    return v.open == 0 || (!v.verify.empty() && v.verifying < verify_max) ||
                           (!v.fetch.empty() && v.fetching < fetch_max);
                });
                if (w->open == 0) return;
                // Verification goes before fetching. If it isn't possible here, the wait's
                // condition guarantees that a fetch is.
                if (!w->verify.empty() && w->verifying < verify_max) {
                    job = std::move(w->verify.front());
                    w->verify.pop_front();
                    ++w->verifying;
                    verify = true;
                } else {
                    std::tie(job, first) = std::move(w->fetch.front());
                    w->fetch.pop_front();
                    ++w->fetching;
                }
            }
            // Starts as done so that a step that throws still counts its file as ended below;
            // otherwise open would never reach 0.
            std::expected<Next, Stop> next = Next::done;
            try {
                next = verify ? verify_step(*job, token) : fetch_step(*job, first, token);
            } catch (const std::exception&) {
                // An internal fault ends this file, never the download's other files.
                set_file(job->key, FileState::failed,
                         verify ? "Checking the file stopped unexpectedly."
                                : "The download stopped unexpectedly.");
            }
            {
                auto w = work.lock();
                --(verify ? w->verifying : w->fetching);
                if (!next) {
                    // The first failure is kept, since later ones may only follow from the stop it
                    // causes.
                    if (!w->failure) w->failure = next.error();
                    --w->open;
                } else if (*next == Next::verify) {
                    w->verify.push_back(std::move(job));
                } else if (*next == Next::fetch) {
                    // A repeated fetch goes to the front, ahead of files not yet started, and is
                    // marked as no longer the first pass.
                    w->fetch.emplace_front(std::move(job), false);
                } else {
                    --w->open;
                }
            }
            if (!next) tasks.request_stop();
            // All workers are woken, because one change can free a slot, queue a job or end the
            // last file, and the last must release everyone.
            changed.notify_all();
        }
    };

    {
        // One worker per fetching and verification slot; the run's own thread is one of them,
        // so the files are worked on even when the system has no thread to give.
        std::vector<std::jthread> threads;
        // With files_at_once 4, three planned files give min(3, 6) = 3 workers, two of them new
        // threads; ten files give 6 workers and five new threads.
        const auto count = std::min<std::size_t>(planned.size(), fetch_max + verify_max);
        for (std::size_t i = 1; i < count; ++i) {
            try {
                threads.push_back(spawn(ThreadFor::file, worker));
            } catch (const std::system_error&) {
                break;
            }
        }
        // Returns when every file has ended. The vector's destructor then joins the other workers
        // at the end of this block, before the locals they refer to go away.
        if (count > 0) worker(std::stop_token{});
    }

    // Every file has ended in a final state, or the run did not get to the end.
    if (auto f = work.lock()->failure) return std::unexpected(*f);
    // Stopped without a failure of its own. The plain Stop carries no cause; run() replaces it
    // with the recorded reason if there is one.
    if (tasks.stop_requested()) return std::unexpected(Stop{});
    for (const auto& job : planned) {
        std::optional<FileState> state;
        {
            auto m = model_.lock();
            if (const auto it = m->index.find(job->key); it != m->index.end())
                state = m->transfer.files[it->second].state;
        }
        // A file left in any other state would look unfinished for ever, so it is marked failed.
        // The model lock has been released before set_file().
        if (state && *state != FileState::verified && *state != FileState::unchecked &&
            *state != FileState::failed) {
            set_file(job->key, FileState::failed, "The download stopped unexpectedly.");
        }
    }
    return {};
}

std::expected<void, Stop> Inner::run_inner(std::stop_token stop) {
    if (auto made = make_folder(options_.destination); !made) {
        return std::unexpected(Stop{Stop::Kind::failed, std::nullopt, io_text(made.error())});
    }
    auto planned = plan(stop);
    if (!planned) {
        const auto& e = planned.error();
        switch (e.kind) {
            case FileErr::Kind::halt:
                return std::unexpected(e.stop);
            case FileErr::Kind::stopped:
                return std::unexpected(Stop{});
            case FileErr::Kind::failed:
                return std::unexpected(Stop{Stop::Kind::failed, std::nullopt, e.text});
            case FileErr::Kind::restart:
                // Nothing at this level tries again, so a restart that gets out of plan() ends the
                // run as failed.
                return std::unexpected(
                    Stop{Stop::Kind::failed, std::nullopt, "ORVEL refused the download."});
        }
    }
    publish();

    if (auto f = run_files(*planned, stop); !f) return std::unexpected(f.error());
    // A stop that arrives after the last file still counts, and no hash list is written for that
    // run.
    if (stop.stop_requested()) return std::unexpected(Stop{});
    write_mhl();
    return {};
}

Outcome Inner::run() {
    const std::scoped_lock run(run_lock_);
    std::stop_token stop;
    {
        auto s = stop_.lock();
        if (s->reason && s->reason->kind == Stop::Kind::cancelled)
            return {Outcome::Kind::cancelled, {}};
        // A stop source can't be reset once requested, so each run gets a new one. This is also
        // how a paused download resumes: run() is called again and the old reason is cleared.
        s->source = std::stop_source();
        s->reason.reset();
        stop = s->source.get_token();
    }
    {
        auto m = model_.lock();
        auto& t = m->transfer;
        t.state = TransferState::running;
        t.waiting_reason.reset();
        t.error.reset();
        t.finished_at.reset();
        m->rate.reset();
        // Without this, the time spent paused would count as a stall on the first tick.
        m->last_progress = env_.now();
    }
    save_transfer("running");
    publish();

    std::jthread ticker;
    try {
        ticker = spawn(ThreadFor::ticker, [this](std::stop_token own) {
            // Ticks once right away, then after each 250 ms sleep, until the thread is asked to
            // stop.
            do {
                tick(env_.now());
            } while (base::sleep_for(own, tick_every));
        });
    } catch (const std::system_error&) {
        // Without a thread for it the record still changes with every file's state.
    }
    std::expected<void, Stop> result;
    try {
        result = run_inner(stop);
    } catch (const std::exception&) {
        // The run ends with the fault instead of taking the application down with it.
        result = std::unexpected(
            Stop{Stop::Kind::failed, std::nullopt, "The download stopped unexpectedly."});
    }
    {
        // The threads are moved out under the lock and joined after it is released, so a report
        // that needs reports_ while finishing can't block the join.
        auto reports = std::exchange(*reports_.lock(), {});
        reports.clear();  // joins each
    }
    // The ticker must be gone before the final state is set. A late tick would find waiting after
    // needs_link, and with no stall turn it back to running.
    if (ticker.joinable()) {
        ticker.request_stop();
        ticker.join();
    }

    std::optional<Stop> reason = *[&] { return &stop_.lock()->reason; }();
    // The recorded reason replaces whatever error the run ended with. A run that succeeded stays a
    // success even if a pause came in at the last moment.
    if (!result && reason) result = std::unexpected(*reason);

    Outcome outcome{Outcome::Kind::done, {}};
    std::optional<std::string> row_state;
    {
        auto m = model_.lock();
        auto& t = m->transfer;
        t.rate_bps = 0;
        t.eta_seconds.reset();
        t.waiting_reason.reset();
        t.recount();
        if (result) {
            t.finished_at = unix_now();
            // recount() has just refreshed files_failed. One failed file makes the whole transfer
            // failed, though the other files keep their own states.
            if (t.files_failed == 0) {
                t.state = TransferState::done;
                row_state = "done";
            } else {
                t.state = TransferState::failed;
                row_state = "failed";
                outcome = {Outcome::Kind::failed, {}};
            }
        } else {
            const auto& s = result.error();
            switch (s.kind) {
                case Stop::Kind::paused:
                    t.state = TransferState::paused;
                    row_state = "paused";
                    outcome = {Outcome::Kind::paused, {}};
                    break;
                case Stop::Kind::cancelled:
                    // An interim state: cancel() is waiting for run_lock_ and sets the final one.
                    // No row state is chosen, since cancel() removes the transfer from the ledger.
                    t.state = TransferState::paused;
                    outcome = {Outcome::Kind::cancelled, {}};
                    break;
                case Stop::Kind::needs_link:
                    t.state = TransferState::waiting;
                    t.waiting_reason = transfer::WaitingReason::grant;
                    // The ledger says paused while the record shows waiting for a grant.
                    row_state = "paused";
                    outcome = {Outcome::Kind::needs_link, {}};
                    break;
                case Stop::Kind::browser_only:
                    t.state = TransferState::failed;
                    t.error = "This link now opens in the browser. Finished files stay.";
                    row_state = "failed";
                    outcome = {Outcome::Kind::browser_only, s.reason};
                    break;
                case Stop::Kind::failed:
                    t.state = TransferState::failed;
                    t.error = s.text;
                    row_state = "failed";
                    outcome = {Outcome::Kind::failed, {}};
                    break;
            }
        }
    }
    // Saved after the model lock is released and before publishing, so the save has been attempted
    // by the time subscribers see the final state.
    if (row_state) save_transfer(*row_state);
    publish();
    return outcome;
}

}  // namespace tundro::download
