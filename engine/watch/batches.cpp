// Batches: their watch_files rows, the send that carries them, what its outcome does to the
// rows and the folder, and the sends a restart re-attaches.
#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <thread>

#include "base/sync.h"
#include "base/time.h"
#include "engine/send/content.h"
#include "engine/text/unicode_text.h"
#include "engine/transfer/progress.h"
#include "engine/watch/inner.h"

namespace tundro::watch {
namespace {

// Control characters (C0, DEL, C1) dropped, white space trimmed at both ends.
std::string clean_segment(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Plain char may be signed, and bytes from 0x80 up would then compare as negative.
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x20 || c == 0x7f) continue;
        // The C1 controls are two bytes in UTF-8, C2 followed by 80 to 9F, and both must go
        // together. Other characters that start with C2, such as C2 A9, fall through and are kept.
        if (c == 0xc2 && i + 1 < text.size()) {
            const auto d = static_cast<unsigned char>(text[i + 1]);
            if (d >= 0x80 && d <= 0x9f) {
                ++i;
                continue;
            }
        }
        out.push_back(text[i]);
    }
    // Trimming comes after the controls are dropped, so a space hidden behind a trailing control
    // character is trimmed too.
    return std::string(unicode::trim_white_space(out));
}

// A ledger that can't be read counts as one without rows, so callers loop over nothing instead of
// handling an error.
std::vector<WatchFileRow> file_rows(Ledger& ledger, std::string_view watch_id) {
    auto rows = ledger.watch_files(watch_id);
    return rows ? std::move(*rows) : std::vector<WatchFileRow>{};
}

}  // namespace

// Splits a relative path into the path the send uses and its folder, cleaning the folder segments
// but leaving the file name as it is. " A /B/c.mov" gives "A/B/c.mov" and "A/B"; a file at the top
// has an empty folder.
std::pair<std::string, std::string> send_paths(std::string_view rel) {
    const auto slash = rel.rfind('/');
    if (slash == std::string_view::npos) return {std::string(rel), {}};
    const std::string_view name = rel.substr(slash + 1);
    std::string_view dirs = rel.substr(0, slash);
    std::string folder;
    for (;;) {
        const auto cut = dirs.find('/');
        const std::string segment = clean_segment(dirs.substr(0, cut));
        // A segment with nothing left after cleaning vanishes, so doubled slashes or blank folder
        // names don't leave empty levels: " /x.mov" becomes just "x.mov".
        if (!segment.empty()) {
            if (!folder.empty()) folder += '/';
            folder += segment;
        }
        if (cut == std::string_view::npos) break;
        dirs.remove_prefix(cut + 1);
    }
    if (folder.empty()) return {std::string(name), folder};
    return {fmt::format("{}/{}", folder, name), folder};
}

// Claims the entries in the ledger under a new send id, then creates the send. On failure the
// claim is undone and the caller gets a text to show.
std::expected<std::shared_ptr<BatchJob>, std::string> Inner::start_batch(
    const std::vector<BatchEntry>& entries) {
    // Works on a copy of the row, so its lock isn't held through the ledger write and the creation
    // of the send.
    const WatchRow r = row.with([](const WatchRow& w) { return w; });
    const std::string send_id = send::new_id();
    const std::int64_t at = base::unix_now();
    std::vector<WatchFileRow> rows;
    for (const BatchEntry& e : entries) {
        rows.push_back({e.rel, static_cast<std::int64_t>(e.seen.size), e.seen.mtime_ns, "sending",
                        send_id, at});
    }
    // The rows go in before the send exists. If the process ends in between, adopt() finds rows
    // marked "sending" whose send won't load and releases them.
    if (auto put = ledger.lock()->put_watch_files(id, rows); !put) {
        return std::unexpected(
            fmt::format("ORVEL Tundro couldn't write its ledger ({}).", put.error().message()));
    }
    {
        // Memory follows only once the ledger has accepted the rows, so a failed write leaves both
        // as they were.
        auto m = mem.lock();
        for (const BatchEntry& e : entries) {
            m->known.insert({e.rel, e.seen.size, e.seen.mtime_ns});
            m->obs.erase(e.rel);
        }
    }
    std::vector<PlannedFile> files;
    for (const BatchEntry& e : entries) {
        // The send carries the names as shown; the file is read through its own bytes.
        const std::string shown = transfer::lossy_utf8(e.rel);
        auto [rel, folder] = send_paths(shown);
        const auto slash = shown.rfind('/');
        files.push_back({
            .local_path = e.seen.path,
            .rel_path = std::move(rel),
            .folder_path = std::move(folder),
            .name = slash == std::string::npos ? shown : shown.substr(slash + 1),
            .size = e.seen.size,
            .mtime_ns = e.seen.mtime_ns,
            .growing = e.growing,
        });
    }
    const BatchOrder order{
        .send_id = send_id,
        .watch_id = id,
        .folder = r.path,
        .folder_name = folder_name(r.path),
        .org_id = r.org_id,
        .project_id = r.project_id,
        .project_name = r.project_name,
        .link_id = r.link_id,
        .link_title = r.link_title,
        .root_folder_id = r.root_folder_id,
        .time_zone = send::local_tz(),
    };
    auto job = env.sends->create_batch(order, std::move(files));
    if (!job) {
        {
            // This scope has to end before reload_known(), which takes the ledger lock itself.
            auto l = ledger.lock();
            for (const WatchFileRow& w : rows) {
                (void)l->release_watch_file(id, w.rel_path, w.size, w.mtime_ns);
            }
        }
        reload_known();
        return std::unexpected(job.error().message());
    }
    return std::move(*job);
}

// Runs the send on its own thread and blocks until it ends, leaving this thread free to notice
// that the folder has gone. The outcome then settles the rows and the watch's state. A paused send
// or one that needs a sign-in returns early, with its rows still "sending" and the job still
// current.
void Inner::run_batch(const std::shared_ptr<BatchJob>& job, WatchHooks& hooks) {
    hooks.batch(job, true);
    const std::filesystem::path folder = row.lock()->path;
    // Shared with the sender thread, which holds its own reference to the job and to this result.
    auto ended = std::make_shared<base::Oneshot<SendOutcome>>();
    std::jthread sender([job, ended] { ended->set(job->run()); });
    // However short the busy poll is tuned, the folder is looked at no more often than every 50
    // ms.
    const Duration tick = std::max<Duration>(tuning.poll_busy, std::chrono::milliseconds(50));
    std::optional<SendOutcome> outcome;
    // The stop token is an empty one, so a request to stop doesn't end this wait; only the return
    // of job->run() does.
    while (!(outcome = ended->wait_for(std::stop_token{}, tick))) {
        if (present(folder)) continue;
        bool newly = false;
        {
            auto m = mem.lock();
            // Only the first tick that finds the folder gone pauses the job. The flag is read and
            // set under the lock, but the job and the hooks are called after it is released.
            newly = !m->missing;
            m->missing = true;
        }
        if (newly) {
            job->pause();
            hooks.changed();
        }
    }
    sender.join();
    hooks.batch_ended(job, *outcome);
    // The folder may have gone since the last tick, and the choices below depend on it.
    if (!present(folder)) mem.lock()->missing = true;
    // Keeps the root folder the send ended up with, so the next batch order built from this row
    // carries the same one.
    if (const auto root = job->root_folder_id(); root && row.lock()->root_folder_id != root) {
        save_row([&](WatchRow& r) { r.root_folder_id = root; });
    }
    const bool stopping = token.stop_requested();
    const bool missing = mem.lock()->missing;
    const std::string word = row.lock()->state;
    switch (*outcome) {
        // A pause caused by a stop, by the missing folder or by a state already set to paused or
        // cap needs no new state. Any other pause is passed on to the watch.
        case SendOutcome::paused:
            if (!stopping && !missing && word != "paused" && word != "cap") {
                set_state(WatchState::paused);
            }
            return;
        case SendOutcome::needs_sign_in:
            hold(tuning.hold_short, "Sign in to keep going.");
            return;
        // With the folder gone, unfinished files are not to blame: their rows are released instead
        // of marked failed. Files already verified or unchecked still count as sent.
        case SendOutcome::failed:
            if (missing && !job->stopped_at_cap()) {
                finish_files_releasing(job, *outcome, true);
                mem.lock()->current.reset();
                return;
            }
            break;
        case SendOutcome::done:
        case SendOutcome::cancelled:
            break;
    }
    finish_files(job, *outcome);
    mem.lock()->current.reset();
    if (*outcome == SendOutcome::done) mem.lock()->message.reset();
    if (*outcome != SendOutcome::failed) return;
    // Reaching the cap gets its own state and start time. Any other failure pauses the watch only
    // if the send as a whole has an error text; if just single files failed, the state is left
    // alone.
    if (job->stopped_at_cap()) {
        set_state(WatchState::cap);
        mem.lock()->cap_since = now();
    } else if (auto error = job->snapshot().error) {
        set_state(WatchState::paused);
        mem.lock()->message = std::move(error);
    }
}

// Gives each row this job still holds as "sending" its final word, or releases it. Rows in another
// state or of another send are skipped, so a second call for the same job does no harm to settled
// rows.
void Inner::finish_files_releasing(const std::shared_ptr<BatchJob>& job,
                                   std::optional<SendOutcome> outcome, bool release) {
    using transfer::FileState;
    const transfer::Transfer snap = job->snapshot();
    // Decides what becomes of files the send never finished. If the whole send failed with an
    // error, they are released while files that failed themselves stay failed: verified, failed
    // and queued become sent, failed and released. Otherwise the queued one is marked failed as
    // well.
    const bool keep =
        !release && !(snap.state == transfer::TransferState::failed && snap.error.has_value());
    const bool cancelled = outcome == SendOutcome::cancelled;
    const std::string send_id = job->id();
    const std::filesystem::path folder = row.lock()->path;
    {
        auto l = ledger.lock();
        const std::vector<WatchFileRow> rows = file_rows(*l, id);
        // Each watched file meets its send file through the path it is read from, since names
        // that are not UTF-8 can show alike; the send's files are the snapshot's, in order.
        struct Sent {
            // A file with no match in the snapshot is treated as failed, never as sent.
            FileState state = FileState::failed;
            std::int64_t size = 0;
            std::int64_t mtime = 0;
        };
        std::map<std::string, Sent> from_path;
        std::map<std::string, Sent> as_shown;  // rows written before keys kept the bytes
        if (auto files = l->send_files(send_id)) {
            for (std::size_t i = 0; i < files->size(); ++i) {
                const SendFileRow& f = (*files)[i];
                // The position alone isn't enough: the path has to agree too, or one file could
                // take over another's state.
                const bool listed = i < snap.files.size() && snap.files[i].path == f.rel_path;
                const Sent sent{listed ? snap.files[i].state : FileState::failed, f.size, f.mtime};
                // emplace keeps the first entry for a key, so of two names that show alike the
                // fallback map holds the earlier one.
                from_path.emplace(f.local_path, sent);
                as_shown.emplace(f.rel_path, sent);
            }
        }
        const std::int64_t at = base::unix_now();
        // Taken by value because size and time may change below, and later ledger calls must use
        // the new ones.
        for (WatchFileRow w : rows) {
            if (w.state != "sending" || w.send_id != send_id) continue;
            const Sent* sent = nullptr;
            if (const auto it = from_path.find((folder / w.rel_path).native());
                it != from_path.end()) {
                sent = &it->second;
            } else if (const auto shown = as_shown.find(send_paths(w.rel_path).first);
                       shown != as_shown.end()) {
                sent = &shown->second;
            }
            const FileState state = sent != nullptr ? sent->state : FileState::failed;
            // The send may have carried another size or time than was first seen. If a row says
            // 100 bytes and the send's file says 250, the row is moved to 250 first, and the calls
            // below then address it by that new key.
            if (sent != nullptr && (sent->size != w.size || sent->mtime != w.mtime_ns)) {
                (void)l->rekey_watch_file(id, w.rel_path, w.size, w.mtime_ns, sent->size,
                                          sent->mtime);
                w.size = sent->size;
                w.mtime_ns = sent->mtime;
            }
            std::string_view word;
            // Checked before cancellation, so files that got through before a cancel are still
            // recorded as sent and only the rest as skipped.
            if (state == FileState::verified || state == FileState::unchecked) {
                word = "sent";
            } else if (cancelled) {
                word = "skipped";
            } else if ((!release && state == FileState::failed) || keep) {
                word = "failed";
            } else {
                (void)l->release_watch_file(id, w.rel_path, w.size, w.mtime_ns);
                continue;
            }
            (void)l->set_watch_file_state(id, w.rel_path, w.size, w.mtime_ns, word, at);
        }
    }
    reload_known();
}

// Brings memory back in line with the ledger after rows were settled or released. The ledger lock
// is taken before the memory lock and both are held together, so code needing both must keep this
// order.
void Inner::reload_known() {
    auto l = ledger.lock();
    const std::vector<WatchFileRow> rows = file_rows(*l, id);
    auto m = mem.lock();
    know(*m, rows);
    // Drops pending observations that the reloaded rows already account for, asking by name, size
    // and time together.
    std::erase_if(m->obs, [&](const auto& entry) {
        const Seen& s = entry.second.seen;
        return m->covers(entry.first, s.size, s.mtime_ns);
    });
}

// Picks up the sends that rows still name as "sending": ended ones are settled, unfinished ones
// are handed to the hooks, and rows whose send can't be loaded are released.
void Inner::adopt(WatchHooks& hooks) {
    std::vector<std::string> sends;
    for (const WatchFileRow& w : file_rows(*ledger.lock(), id)) {
        if (w.state == "sending" && w.send_id) sends.push_back(*w.send_id);
    }
    // Many rows can share one send, and unique removes only neighbouring duplicates, so the ids
    // must be sorted first.
    std::ranges::sort(sends);
    sends.erase(std::ranges::unique(sends).begin(), sends.end());
    for (const std::string& send_id : sends) {
        auto job = env.sends->load(send_id);
        if (!job) {
            auto l = ledger.lock();
            for (const WatchFileRow& w : file_rows(*l, id)) {
                if (w.state == "sending" && w.send_id == send_id) {
                    (void)l->release_watch_file(id, w.rel_path, w.size, w.mtime_ns);
                }
            }
            continue;
        }
        const auto state = (*job)->snapshot().state;
        // The send had ended but its rows were not settled yet, so that last step is done now.
        if (state == transfer::TransferState::done) {
            finish_files_releasing(*job, SendOutcome::done, false);
        } else if (state == transfer::TransferState::failed) {
            finish_files_releasing(*job, SendOutcome::failed, false);
        } else {
            hooks.batch(*job, false);
            auto m = mem.lock();
            // Only one job can be current, so the first unfinished send in id order takes the
            // place unless it is already filled.
            if (!m->current) m->current = *job;
        }
    }
    reload_known();
}

}  // namespace tundro::watch
