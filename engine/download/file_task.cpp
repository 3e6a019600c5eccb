// One file from queued to verified, unchecked or failed: fetched into its partial file, read
// back from disk against the service's MD5 (one repeat on a mismatch), then renamed into place
// without replacing a file it does not own. The run schedules the two steps (download.cpp).
#include <sys/stat.h>

#include <cerrno>
#include <system_error>

#include "engine/download/disk.h"
#include "engine/download/inner.h"

namespace tundro::download {

using transfer::FileState;

namespace {

// The error_code overload reports trouble without throwing, and the result is dropped, so a
// partial file that is missing or can't be deleted doesn't change the file's outcome.
void remove_file(const std::filesystem::path& path) {
    std::error_code ec;
    std::filesystem::remove(path, ec);
}

std::string_view ledger_word(FileState state) {
    return transfer::word(state);
}

}  // namespace

// The count is tested and lowered under one lock, so two waiters can't take the same slot. False
// means the stop came first and no slot was taken, so the caller must not release one.
bool Slots::acquire(std::stop_token stop) {
    auto n = free_.lock();
    if (!n.wait(cv_, std::move(stop), [](const std::uint64_t& v) { return v > 0; })) return false;
    --*n;
    return true;
}

// A default stop token can never be stopped, so this wait ends only with a slot and the ignored
// result is true.
void Slots::acquire() {
    (void)acquire(std::stop_token{});
}

// The temporary lock ends with its statement, so the woken waiter doesn't run into it. One slot
// came free, so one wake-up is enough.
void Slots::release() {
    ++*free_.lock();
    cv_.notify_one();
}

Stop Inner::ledger_failed(const LedgerError& error) {
    return Stop{Stop::Kind::failed, std::nullopt, Error(Error::Ledger{error.message()}).message()};
}

std::jthread Inner::spawn(ThreadFor what, std::function<void(std::stop_token)> body) const {
    if (env_.spawn) return env_.spawn(what, std::move(body));
    return std::jthread(std::move(body));
}

// The returned function holds a plain pointer to this Inner and must not outlive it.
std::function<std::jthread(std::function<void(std::stop_token)>)> Inner::spawner(
    ThreadFor what) const {
    return [this, what](std::function<void(std::stop_token)> body) {
        return spawn(what, std::move(body));
    };
}

// Running and verifying go only to the model, so after a quit the ledger still holds the last
// resting state. A failed ledger write is ignored here; finish_file is the path that reports one.
// A key the model doesn't know changes no entry, but the record is still published.
void Inner::set_file(std::string_view key, FileState state, std::optional<std::string> error) {
    if (state != FileState::running && state != FileState::verifying) {
        std::optional<std::string_view> text;
        // This view points into error, so the ledger write has to come before error is moved into
        // the model below.
        if (error) text = *error;
        (void)ledger_.lock()->set_state(id_, key, ledger_word(state), text);
    }
    {
        auto m = model_.lock();
        if (const auto it = m->index.find(std::string(key)); it != m->index.end()) {
            auto& f = m->transfer.files[it->second];
            f.state = state;
            f.error = std::move(error);
            // A file found already in place fetched nothing in this run, so its byte count is
            // raised to the full size here.
            if (state == FileState::verified || state == FileState::unchecked)
                f.bytes_done = f.size;
            m->transfer.recount();
        }
    }
    publish();
}

// The ledger is written first and the model follows only on success, so a file isn't shown as
// finished while its row says otherwise.
std::expected<void, Stop> Inner::finish_file(FileJob& job, FileState state) {
    if (auto done = ledger_.lock()->finish_file(id_, job.key, ledger_word(state)); !done) {
        // The ranges stay with the file's old state, so the next run still knows it whole.
        set_file(job.key, FileState::queued);
        return std::unexpected(ledger_failed(done.error()));
    }
    set_file(job.key, state);
    return {};
}

// Prepares a file to be fetched from byte zero. The ranges go first, and a failure there returns
// before the ETag, size or byte count has changed.
std::expected<void, Stop> Inner::reset_file(FileJob& job) {
    {
        auto ledger = ledger_.lock();
        // Ranges left from before would claim bytes of the file starting over.
        if (auto cleared = ledger->clear_ranges(id_, job.key); !cleared) {
            return std::unexpected(ledger_failed(cleared.error()));
        }
        (void)ledger->set_etag(id_, job.key, std::nullopt);
    }
    job.etag.lock()->reset();
    // A rebatch may have brought a new size, so the model's copy is renewed. It is read before the
    // model lock is taken, which keeps the two locks from nesting.
    const auto size = job.size();
    {
        auto m = model_.lock();
        if (const auto it = m->index.find(job.key); it != m->index.end()) {
            m->transfer.files[it->second].size = size;
        }
    }
    set_file_bytes(job.key, 0);
    set_file(job.key, FileState::queued);
    return {};
}

// Decides whether the file at the final path can stand as it is. An empty result means it must be
// fetched.
std::optional<FileState> Inner::already_there(FileJob& job, std::stop_token stop) {
    Meta meta;
    {
        const auto m = job.meta.lock();
        meta = *m;
    }
    struct stat st {};
    // lstat doesn't follow links, so a symbolic link at the path is not a regular file and never
    // counts as the finished download.
    if (::lstat(job.path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
        static_cast<std::uint64_t>(st.st_size) != meta.size) {
        return std::nullopt;
    }
    // A partial file means an interrupted download: resume it rather than trust the name.
    if (::lstat(job.part_path.c_str(), &st) == 0) return std::nullopt;
    if (meta.md5) {
        set_file(job.key, FileState::verifying);
        try {
            const auto digest = read_back_md5(job.path, stop, spawner(ThreadFor::read_back));
            if (digest && *digest && **digest == *meta.md5) return FileState::verified;
        } catch (const std::exception&) {
            // A read-back that could not run proves nothing: the file is fetched.
        }
        return std::nullopt;
    }
    // Without an MD5 only the ledger can vouch for the file, so it must list every range. With
    // 33554432-byte ranges, 70000000 bytes give 69999999 / 33554432 + 1 = 3, so three ranges are
    // needed and the last index must be below 3. An empty file never passes and is fetched.
    const auto finished = ledger_.lock()->finished_ranges(id_, job.key);
    const auto r = std::max<std::uint64_t>(job.range_bytes, 1);
    const auto count = meta.size == 0 ? 0 : (meta.size - 1) / r + 1;
    if (meta.size > 0 && finished && finished->size() == count &&
        (finished->empty() || *finished->rbegin() < count)) {
        return FileState::unchecked;
    }
    return std::nullopt;
}

std::expected<Inner::Next, Stop> Inner::fetch_step(FileJob& job, bool first, std::stop_token stop) {
    const Stop paused{Stop::Kind::paused, std::nullopt, {}};
    for (;;) {
        auto slot = file_slots_.hold(stop);
        if (!slot) return std::unexpected(paused);
        set_file(job.key, FileState::running);
        // The exchange makes the check run at most once per call; after a restart the loop goes
        // straight to fetching.
        if (std::exchange(first, false)) {
            if (const auto there = already_there(job, stop)) {
                slot.release();
                if (auto done = finish_file(job, *there); !done) {
                    return std::unexpected(done.error());
                }
                return Next::done;
            }
        }
        auto fetched = download_ranges(job, stop);
        slot.release();
        if (fetched) {
            set_file(job.key, FileState::verifying);
            // Counted here, before the file waits for a verify slot, and uncounted in verify_step.
            // Each Next::verify must therefore be followed by one verify_step call.
            ++model_.lock()->checking;
            return Next::verify;
        }
        const auto& e = fetched.error();
        switch (e.kind) {
            case FileErr::Kind::halt:
                set_file(job.key, FileState::queued);
                return std::unexpected(e.stop);
            case FileErr::Kind::stopped:
                // A pause keeps the partial file and its ranges for resuming, while the failed
                // case below drops both.
                set_file(job.key, FileState::queued);
                return std::unexpected(paused);
            case FileErr::Kind::failed:
                remove_file(job.part_path);
                (void)ledger_.lock()->clear_ranges(id_, job.key);
                set_file(job.key, FileState::failed, e.text);
                return Next::done;
            case FileErr::Kind::restart: {
                // fetch_add returns the old count, so 0, 1 and 2 go on and the fourth restart
                // fails the file. The count belongs to the job and carries over between calls.
                if (job.restarts.fetch_add(1) >= 3) {
                    remove_file(job.part_path);
                    set_file(job.key, FileState::failed, "This file kept changing on ORVEL.");
                    return Next::done;
                }
                if (e.rebatch) {
                    auto rb = rebatch(job, stop);
                    if (!rb) {
                        const auto& f = rb.error();
                        if (f.kind == FileErr::Kind::stopped) return std::unexpected(paused);
                        if (f.kind == FileErr::Kind::halt) return std::unexpected(f.stop);
                        remove_file(job.part_path);
                        set_file(job.key, FileState::failed, f.text);
                        return Next::done;
                    }
                }
                if (auto reset = reset_file(job); !reset) return std::unexpected(reset.error());
                continue;
            }
        }
    }
}

std::expected<Inner::Next, Stop> Inner::verify_step(FileJob& job, std::stop_token stop) {
    const Stop paused{Stop::Kind::paused, std::nullopt, {}};
    std::expected<Verdict, IoError> verdict = Verdict::cancelled;
    std::optional<std::string> broken;
    {
        // The count the ticker shows as verifying drops on every way out, an exception too.
        struct Uncount {
            // Declared before the slot, so it is destroyed after it: the slot is given back first,
            // then the count drops, both before the verdict is handled.
            Inner& inner;
            ~Uncount() { --inner.model_.lock()->checking; }
        } const uncount{*this};
        // This wait ignores the stop; a pause takes effect through the token passed to
        // verify_blocking.
        const auto slot = verify_slots_.hold();
        Meta meta;
        {
            const auto m = job.meta.lock();
            meta = *m;
        }
        try {
            verdict = verify_blocking(job.part_path, job.path, meta.size, meta.md5, job.was_done,
                                      stop, spawner(ThreadFor::read_back));
        } catch (const std::exception&) {
            broken = "Checking the file stopped unexpectedly.";
        }
    }
    if (!broken && !verdict) broken = io_text(verdict.error());
    if (broken) {
        set_file(job.key, FileState::failed, *broken);
        return Next::done;
    }
    switch (*verdict) {
        case Verdict::verified:
        case Verdict::unchecked: {
            model_.lock()->checked_at =
                base::SysTime(std::chrono::duration_cast<std::chrono::microseconds>(
                    std::chrono::system_clock::now().time_since_epoch()));
            if (auto done = finish_file(job, *verdict == Verdict::verified ? FileState::verified
                                                                           : FileState::unchecked);
                !done) {
                return std::unexpected(done.error());
            }
            const auto grant = job.grant.lock()->grant;
            // The report captures copies and a shared pointer to this Inner, so it needs neither
            // the job nor the caller to stay alive.
            auto report = [self = shared_from_this(), ref = job.file_ref, grant, size = job.size()](
                              std::stop_token) { self->report_done(ref, grant, size); };
            try {
                // report is passed as a copy, so it can still be called below if no thread starts.
                auto thread = spawn(ThreadFor::report, report);
                reports_.lock()->push_back(std::move(thread));
            } catch (const std::system_error&) {
                report(std::stop_token{});  // no thread for it: report before going on
            }
            return Next::done;
        }
        case Verdict::mismatch: {
            // The job's own count also bounds the repeats, should the ledger fail to keep it.
            const auto seen = job.mismatches.fetch_add(1) + 1;
            std::uint32_t attempts = 1;
            {
                auto ledger = ledger_.lock();
                // The ledger's count survives a quit, so a mismatch from an earlier run still
                // counts towards the limit.
                if (auto row = ledger->file(id_, job.key); row && *row)
                    attempts = (*row)->attempts + 1;
                attempts = std::max(attempts, seen);
                (void)ledger->set_attempts(id_, job.key, attempts);
            }
            // With checksum_retries at 1, the first mismatch gives 1 > 1, false, and the file is
            // fetched again; the second gives 2 > 1 and fails it.
            if (attempts > options_.tuning.checksum_retries) {
                remove_file(job.part_path);
                (void)ledger_.lock()->clear_ranges(id_, job.key);
                set_file(job.key, FileState::failed, "It didn't match ORVEL's checksum, twice.");
                return Next::done;
            }
            if (auto reset = reset_file(job); !reset) return std::unexpected(reset.error());
            return Next::fetch;
        }
        case Verdict::cancelled:
            set_file(job.key, FileState::queued);
            return std::unexpected(paused);
    }
    return Next::done;
}

}  // namespace tundro::download
