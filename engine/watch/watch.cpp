// The watch folder handle and its lifecycle: add, load, pause, resume, retry, confirm, kick,
// stop, and the folder's row in the View.
#include "engine/watch/watch.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <thread>

#include "base/sync.h"
#include "base/time.h"
#include "engine/send/content.h"
#include "engine/text/unicode_text.h"
#include "engine/transfer/progress.h"
#include "engine/watch/inner.h"

namespace tundro::watch {
namespace {

// Watching leaves the switch and shares the last return, so the function has an answer for any
// value.
std::string_view word(WatchState state) {
    switch (state) {
        case WatchState::paused:
            return "paused";
        case WatchState::cap:
            return "cap";
        case WatchState::missing:
            return "missing";
        case WatchState::watching:
            break;
    }
    return "watching";
}

// Any other word reads as watching, "missing" too: that state is worked out in view() from what is
// in memory.
WatchState stored_state(std::string_view word) {
    if (word == "paused") return WatchState::paused;
    if (word == "cap") return WatchState::cap;
    return WatchState::watching;
}

std::filesystem::path without_trailing_slash(std::filesystem::path p) {
    std::string s = p.string();
    // Stops at one character, so "/" stays "/" while "/a//" becomes "/a". With a slash left at the
    // end, filename() would be empty.
    while (s.size() > 1 && s.ends_with('/'))
        s.pop_back();
    return s;
}

}  // namespace

std::string WatchError::message() const {
    // Without a save reason the folder itself was the problem.
    if (!save_) return "ORVEL Tundro can't watch that folder. Pick another.";
    return fmt::format("ORVEL Tundro couldn't save the watch folder ({}).", *save_);
}

nlohmann::ordered_json WatchView::to_json() const {
    nlohmann::ordered_json out;
    // Text goes through lossy_utf8 because paths may hold bytes that are not UTF-8, and dumping
    // such a string would throw.
    out["id"] = transfer::lossy_utf8(id);
    out["path"] = transfer::lossy_utf8(path);
    out["link_title"] = transfer::lossy_utf8(link_title);
    out["link_id"] = transfer::lossy_utf8(link_id);
    out["state"] = word(state);
    out["sent_count"] = sent_count;
    out["pending_count"] = pending_count;
    out["last_sent_at"] = last_sent_at ? nlohmann::ordered_json(*last_sent_at) : nullptr;
    // An empty list is written as [] and means confirmation is still wanted; null means it was
    // given.
    if (pending_confirm) {
        out["pending_confirm"] = nlohmann::ordered_json::array();
        for (const ConfirmFile& f : *pending_confirm) {
            nlohmann::ordered_json file;
            file["path"] = transfer::lossy_utf8(f.path);
            file["size"] = f.size;
            out["pending_confirm"].push_back(std::move(file));
        }
    } else {
        out["pending_confirm"] = nullptr;
    }
    out["error"] = error ? nlohmann::ordered_json(transfer::lossy_utf8(*error)) : nullptr;
    return out;
}

std::string folder_name(const std::filesystem::path& path) {
    const std::filesystem::path p = without_trailing_slash(path);
    const std::string name = p.filename().string();
    // For "/" the filename is empty, so the whole path serves as the name.
    return transfer::lossy_utf8(name.empty() ? p.string() : name);
}

// Runs `look` on a thread of its own and waits at most `limit`. Callers with the same key join a
// look already under way, so a hanging one ties up one thread however often it is asked for. False
// means either that the look said no or that no answer came in time.
bool Looks::answer(const std::string& key, std::function<bool()> look,
                   std::chrono::milliseconds limit) {
    // The detached thread holds its own reference to the shared state, so the mutex and the
    // condition variable outlive this call and even the Looks object.
    const auto s = state_;
    std::unique_lock lock(s->mutex);
    auto& entry = s->running[key];
    // Held apart from the map, so the answer can still be read after the thread has erased its
    // entry.
    const std::shared_ptr<Look> mine = entry ? entry : std::make_shared<Look>();
    if (!entry) {
        entry = mine;
        try {
            std::thread([s, key, mine, look = std::move(look)] {
                const bool answer = look();
                {
                    const std::scoped_lock done(s->mutex);
                    mine->done = true;
                    mine->answer = answer;
                    // The entry goes under the same lock that publishes the answer, so a later
                    // call starts a new look instead of getting an old result. The comparison
                    // makes sure a thread erases only its own entry.
                    if (const auto it = s->running.find(key);
                        it != s->running.end() && it->second == mine) {
                        s->running.erase(it);
                    }
                }
                s->cv.notify_all();
            }).detach();
        } catch (...) {
            s->running.erase(key);  // no thread to be had: no answer this time
            return false;
        }
    }
    // The wait releases the mutex, which the thread needs to deliver its answer. After a timeout
    // the look goes on, and a later call with this key can still join it.
    return s->cv.wait_for(lock, limit, [&] { return mine->done; }) && mine->answer;
}

bool present(const std::filesystem::path& path) {
    // A look at a dead network folder can hang: it gets 3 s, on one thread per folder.
    static Looks looks;
    return looks.answer(
        path.string(),
        [path] {
            // Works on a captured copy of the path, as the thread may outlive the caller's.
            struct stat st {};
            return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
        },
        std::chrono::seconds(3));
}

// `id` is copied from `r` and `row` then takes `r` over, so `id` must stay declared before `row`
// in the class: members are set in declaration order.
Inner::Inner(WatchEnv e, Ledger l, WatchRow r, const WatchTuning& t)
    : id(r.id), env(std::move(e)), tuning(t), ledger(std::move(l)), row(std::move(r)) {}

// Name, size and time must all match, so a file changed since it was recorded is not covered. The
// second lookup is for names that are not UTF-8: "a\xFF.mov" is looked for under its shown form,
// with U+FFFD in place of the bad byte.
bool Mem::covers(std::string_view rel, std::uint64_t size, std::int64_t mtime_ns) const {
    if (known.contains(FileKeyRef{rel, size, mtime_ns})) return true;
    return !unicode::is_utf8(rel) &&
           known_as_shown.contains(FileKeyRef{transfer::lossy_utf8(rel), size, mtime_ns});
}

// Rebuilds the known files and the sent figures from the rows alone, so it can be called again
// after the ledger changes. Observations, holds and messages are left untouched.
void Inner::know(Mem& mem, std::span<const WatchFileRow> files) {
    mem.known.clear();
    mem.known_as_shown.clear();
    mem.sent_count = 0;
    mem.last_sent_at.reset();
    for (const WatchFileRow& f : files) {
        FileKey key{f.rel_path, static_cast<std::uint64_t>(f.size), f.mtime_ns};
        // Only a shown name with U+FFFD can stand for a name that is not UTF-8.
        if (!f.exact_name && f.rel_path.find("\xEF\xBF\xBD") != std::string::npos)
            mem.known_as_shown.insert(key);
        mem.known.insert(std::move(key));
        // Rows in other states still make a file known, which keeps it from being picked up again,
        // but do not count as sent. The latest time is kept with max, so the order of the rows
        // does not matter.
        if (f.state == "sent") {
            ++mem.sent_count;
            mem.last_sent_at = std::max(mem.last_sent_at.value_or(f.at), f.at);
        }
    }
}

Watch Watch::with(WatchEnv env, Ledger ledger, WatchRow row, std::span<const WatchFileRow> files,
                  const WatchTuning& tuning) {
    auto inner = std::make_shared<Inner>(std::move(env), std::move(ledger), std::move(row), tuning);
    Inner::know(*inner->mem.lock(), files);
    return Watch(std::move(inner));
}

std::expected<Watch, WatchError> Watch::add(WatchEnv env, const WatchRequest& order,
                                            const WatchTuning& tuning) {
    const std::filesystem::path path = without_trailing_slash(order.path);
    // "/" is absolute but has nothing below its root, so the second test is what refuses it.
    if (!path.is_absolute() || !path.has_relative_path())
        return std::unexpected(WatchError::folder());
    std::optional<Scan> scan = walk(path);
    if (!scan) return std::unexpected(WatchError::folder());

    WatchRow row{
        .id = send::new_id(),
        // The bytes as they are: the loop opens this path again. The View shows it lossily.
        .path = path.string(),
        .org_id = order.org_id,
        .project_id = order.project_id,
        .project_name = order.project_name,
        .link_id = order.link_id,
        .link_title = order.link_title,
        .root_folder_id = std::nullopt,
        .state = "watching",
        .confirmed = scan->empty(),
        .created_at = base::unix_now(),
    };
    auto ledger = Ledger::open(env.dir);
    if (!ledger) return std::unexpected(WatchError::save(ledger.error().message()));
    // The row is saved before any handle exists, so a failure here leaves the caller without a
    // half-made watch.
    if (auto put = ledger->put_watch(row); !put) {
        return std::unexpected(WatchError::save(put.error().message()));
    }
    Watch watch = with(std::move(env), std::move(*ledger), std::move(row), {}, tuning);
    // Files found by this first walk all get the same starting instant, so the View can count and
    // list them before any loop has run.
    const Instant now = watch.inner_->now();
    auto mem = watch.inner_->mem.lock();
    for (auto& [rel, seen] : *scan)
        mem->obs.emplace(rel, Obs{std::move(seen), now, false});
    return watch;
}

// One failed read fails the whole load; no partial list is returned.
std::expected<std::vector<Watch>, WatchError> Watch::load_all(const WatchEnv& env,
                                                              const WatchTuning& tuning) {
    std::vector<WatchRow> rows;
    {
        auto ledger = Ledger::open(env.dir);
        if (!ledger) return std::unexpected(WatchError::save(ledger.error().message()));
        auto read = ledger->watches();
        if (!read) return std::unexpected(WatchError::save(read.error().message()));
        rows = std::move(*read);
    }
    std::vector<Watch> out;
    for (WatchRow& row : rows) {
        // Each watch gets a ledger handle of its own, which its Inner then keeps. The one used to
        // list the rows is closed by the scope above.
        auto ledger = Ledger::open(env.dir);
        if (!ledger) return std::unexpected(WatchError::save(ledger.error().message()));
        auto files = ledger->watch_files(row.id);
        if (!files) return std::unexpected(WatchError::save(files.error().message()));
        out.push_back(with(env, std::move(*ledger), std::move(row), *files, tuning));
    }
    return out;
}

void Watch::run(WatchHooks& hooks) const {
    inner_->run(hooks);
}

void Watch::pause() const {
    // The state is saved before the job is paused, so it is already in place when the job's run
    // returns. The wake comes last, after both.
    inner_->save_row([](WatchRow& r) { r.state = "paused"; });
    if (auto job = current()) job->pause();
    inner_->wake.notify();
}

void Watch::resume() const {
    inner_->save_row([](WatchRow& r) { r.state = "watching"; });
    {
        auto mem = inner_->mem.lock();
        // Starts afresh: the message, the hold and the cap time all go. kick() ends only the hold.
        mem->message.reset();
        mem->held_until.reset();
        mem->cap_since.reset();
    }
    inner_->wake.notify();
}

void Watch::retry(std::string_view send_id) const {
    {
        // The ledger lock is held while know() takes the one on mem. Code that needs both must
        // take them in this order, or two threads could block each other.
        auto ledger = inner_->ledger.lock();
        const auto released = ledger->release_failed_watch_files(inner_->id, send_id);
        // Released files drop out of the known set once it is rebuilt from the ledger, so they
        // count as new again. With nothing released the memory stays as it is, and only the kick
        // below has an effect.
        if (released && *released > 0) {
            auto files = ledger->watch_files(inner_->id);
            const std::vector<WatchFileRow> rows =
                files ? std::move(*files) : std::vector<WatchFileRow>{};
            Inner::know(*inner_->mem.lock(), rows);
        }
    }
    kick();
}

void Watch::confirm() const {
    inner_->save_row([](WatchRow& r) { r.confirmed = true; });
    inner_->wake.notify();
}

void Watch::kick() const {
    // The message stays, so the View goes on showing why the folder was held.
    inner_->mem.lock()->held_until.reset();
    inner_->wake.notify();
}

// Asks the task to stop, pauses its job and waits for the task to end. Returns the job if it was
// left unfinished, so the caller can still deal with it, and null when there was none or it ended
// as done or failed.
std::shared_ptr<BatchJob> Watch::stop() const {
    // Requested before the pause, so the stop is already visible when the paused job returns.
    inner_->token.request_stop();
    // Taken before the wait, so the check at the end looks at this job even if the task changes
    // `current` meanwhile.
    std::shared_ptr<BatchJob> job = current();
    if (job) job->pause();
    if (inner_->running.load()) {
        // A task that has ended has published true already; a stuck one is given 10 s.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        auto seen = inner_->stopped.snapshot();
        while (!seen.value) {
            const auto left = deadline - std::chrono::steady_clock::now();
            if (left <= std::chrono::steady_clock::duration::zero()) break;
            // Passing the version last seen means a change made just before the wait is not
            // missed. `left` shrinks on each round, so the limit is 10 s in all, not per change.
            auto next = inner_->stopped.wait_changed_for(std::stop_token{}, seen.version, left);
            if (!next) break;
            seen = std::move(*next);
        }
    }
    if (!job) return nullptr;
    const auto state = job->snapshot().state;
    if (state == transfer::TransferState::done || state == transfer::TransferState::failed) {
        return nullptr;
    }
    return job;
}

void Watch::cancelled(const std::shared_ptr<BatchJob>& job) const {
    inner_->finish_files(job, SendOutcome::cancelled);
}

WatchState Watch::state() const {
    return stored_state(inner_->row.lock()->state);
}

WatchView Watch::view() const {
    // The row is copied and its lock released before mem is locked, so the two are not held
    // together here.
    const WatchRow r = inner_->row.with([](const WatchRow& w) { return w; });
    const auto mem = inner_->mem.lock();
    WatchView v{
        .id = r.id,
        .path = r.path,
        .link_title = r.link_title,
        .link_id = r.link_id,
        .state = stored_state(r.state),
        .sent_count = mem->sent_count,
        .pending_count = mem->obs.size(),
        .last_sent_at = mem->last_sent_at,
        .pending_confirm = std::nullopt,
        .error = mem->message,
    };
    // Missing replaces only watching: a paused or capped folder keeps its state, though the error
    // below still says the folder can't be found.
    if (v.state == WatchState::watching && mem->missing) v.state = WatchState::missing;
    if (!r.confirmed) {
        v.pending_confirm.emplace();
        for (const auto& [rel, o] : mem->obs) {
            // The View names at most ten files, while pending_count covers them all: 25 waiting
            // files give ten entries and a count of 25.
            if (v.pending_confirm->size() == 10) break;
            v.pending_confirm->push_back({rel, o.seen.size});
        }
    }
    // This stands in for the stored message only in the View; mem->message is unchanged and shows
    // again once the folder is back.
    if (mem->missing) {
        v.error = fmt::format("Can't find {}. It was moved or disconnected.", folder_name(r.path));
    }
    return v;
}

// Returns a shared reference, so the job stays alive for the caller even if the task drops it.
// Null when no batch is current.
std::shared_ptr<BatchJob> Watch::current() const {
    return inner_->mem.lock()->current;
}

std::filesystem::path Watch::path() const {
    return inner_->row.lock()->path;
}

std::string Watch::id() const {
    return inner_->id;
}

// Saves the same words that stored_state() reads, so paused, cap and watching come back unchanged
// after a restart.
void Inner::set_state(WatchState state) {
    save_row([&](WatchRow& r) { r.state = std::string(word(state)); });
}

}  // namespace tundro::watch
