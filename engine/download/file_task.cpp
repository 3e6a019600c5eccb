// One file from queued to verified, unchecked or failed: fetched into its partial file, read
// back from disk against the service's MD5 (one repeat on a mismatch), then renamed into place
// without replacing a file it does not own.
#include <sys/stat.h>

#include <cerrno>

#include "engine/download/disk.h"
#include "engine/download/inner.h"

namespace tundro::download {

using transfer::FileState;

namespace {

void remove_file(const std::filesystem::path& path) {
    std::error_code ec;
    std::filesystem::remove(path, ec);
}

std::string_view ledger_word(FileState state) {
    return transfer::word(state);
}

}  // namespace

bool Slots::acquire(std::stop_token stop) {
    auto n = free_.lock();
    if (!n.wait(cv_, std::move(stop), [](const std::uint64_t& v) { return v > 0; })) return false;
    --*n;
    return true;
}

void Slots::acquire() {
    (void)acquire(std::stop_token{});
}

void Slots::release() {
    ++*free_.lock();
    cv_.notify_one();
}

void Inner::set_file(std::string_view key, FileState state, std::optional<std::string> error) {
    if (state != FileState::running && state != FileState::verifying) {
        std::optional<std::string_view> text;
        if (error) text = *error;
        (void)ledger_.lock()->set_state(id_, key, ledger_word(state), text);
    }
    {
        auto m = model_.lock();
        if (const auto it = m->index.find(std::string(key)); it != m->index.end()) {
            auto& f = m->transfer.files[it->second];
            f.state = state;
            f.error = std::move(error);
            if (state == FileState::verified || state == FileState::unchecked)
                f.bytes_done = f.size;
            m->transfer.recount();
        }
    }
    publish();
}

void Inner::reset_file(FileJob& job) {
    {
        auto ledger = ledger_.lock();
        (void)ledger->clear_ranges(id_, job.key);
        (void)ledger->set_etag(id_, job.key, std::nullopt);
    }
    job.etag.lock()->reset();
    const auto size = job.size();
    {
        auto m = model_.lock();
        if (const auto it = m->index.find(job.key); it != m->index.end()) {
            m->transfer.files[it->second].size = size;
        }
    }
    set_file_bytes(job.key, 0);
    set_file(job.key, FileState::queued);
}

std::optional<FileState> Inner::already_there(FileJob& job, std::stop_token stop) {
    Meta meta;
    {
        const auto m = job.meta.lock();
        meta = *m;
    }
    struct stat st {};
    if (::lstat(job.path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
        static_cast<std::uint64_t>(st.st_size) != meta.size) {
        return std::nullopt;
    }
    // A partial file means an interrupted download: resume it rather than trust the name.
    if (::lstat(job.part_path.c_str(), &st) == 0) return std::nullopt;
    if (meta.md5) {
        set_file(job.key, FileState::verifying);
        const auto digest = read_back_md5(job.path, stop);
        if (digest && *digest && **digest == *meta.md5) return FileState::verified;
        return std::nullopt;
    }
    const auto finished = ledger_.lock()->finished_ranges(id_, job.key);
    const auto r = std::max<std::uint64_t>(job.range_bytes, 1);
    const auto count = meta.size == 0 ? 0 : (meta.size - 1) / r + 1;
    if (meta.size > 0 && finished && finished->size() == count &&
        (finished->empty() || *finished->rbegin() < count)) {
        return FileState::unchecked;
    }
    return std::nullopt;
}

std::expected<void, Stop> Inner::file_task(const JobPtr& job_ptr, std::stop_token stop) {
    FileJob& job = *job_ptr;
    const Stop paused{Stop::Kind::paused, std::nullopt, {}};
    bool first = true;
    for (;;) {
        if (!file_slots_.acquire(stop)) return std::unexpected(paused);
        set_file(job.key, FileState::running);
        if (std::exchange(first, false)) {
            if (const auto there = already_there(job, stop)) {
                file_slots_.release();
                (void)ledger_.lock()->clear_ranges(id_, job.key);
                set_file(job.key, *there);
                return {};
            }
        }
        auto fetched = download_ranges(job, stop);
        file_slots_.release();
        if (!fetched) {
            const auto& e = fetched.error();
            switch (e.kind) {
                case FileErr::Kind::halt:
                    set_file(job.key, FileState::queued);
                    return std::unexpected(e.stop);
                case FileErr::Kind::stopped:
                    set_file(job.key, FileState::queued);
                    return std::unexpected(paused);
                case FileErr::Kind::failed:
                    remove_file(job.part_path);
                    (void)ledger_.lock()->clear_ranges(id_, job.key);
                    set_file(job.key, FileState::failed, e.text);
                    return {};
                case FileErr::Kind::restart: {
                    if (job.restarts.fetch_add(1) >= 3) {
                        remove_file(job.part_path);
                        set_file(job.key, FileState::failed, "This file kept changing on ORVEL.");
                        return {};
                    }
                    if (e.rebatch) {
                        auto rb = rebatch(job, stop);
                        if (!rb) {
                            const auto& f = rb.error();
                            if (f.kind == FileErr::Kind::stopped) return std::unexpected(paused);
                            if (f.kind == FileErr::Kind::halt) return std::unexpected(f.stop);
                            remove_file(job.part_path);
                            set_file(job.key, FileState::failed, f.text);
                            return {};
                        }
                    }
                    reset_file(job);
                    continue;
                }
            }
        }

        set_file(job.key, FileState::verifying);
        ++model_.lock()->checking;
        verify_slots_.acquire();
        Meta meta;
        {
            const auto m = job.meta.lock();
            meta = *m;
        }
        std::expected<Verdict, IoError> verdict = Verdict::cancelled;
        std::optional<std::string> broken;
        try {
            verdict =
                verify_blocking(job.part_path, job.path, meta.size, meta.md5, job.was_done, stop);
        } catch (const std::exception&) {
            broken = "Checking the file stopped unexpectedly.";
        }
        verify_slots_.release();
        --model_.lock()->checking;
        if (!broken && !verdict) broken = io_text(verdict.error());
        if (broken) {
            set_file(job.key, FileState::failed, *broken);
            return {};
        }
        switch (*verdict) {
            case Verdict::verified:
            case Verdict::unchecked: {
                model_.lock()->checked_at =
                    base::SysTime(std::chrono::duration_cast<std::chrono::microseconds>(
                        std::chrono::system_clock::now().time_since_epoch()));
                (void)ledger_.lock()->clear_ranges(id_, job.key);
                set_file(job.key, *verdict == Verdict::verified ? FileState::verified
                                                                : FileState::unchecked);
                const auto grant = job.grant.lock()->grant;
                auto self = shared_from_this();
                reports_.lock()->emplace_back([self, ref = job.file_ref, grant, size = job.size()] {
                    self->report_done(ref, grant, size);
                });
                return {};
            }
            case Verdict::mismatch: {
                // The job's own count also bounds the repeats, should the ledger fail to keep it.
                const auto seen = job.mismatches.fetch_add(1) + 1;
                std::uint32_t attempts = 1;
                {
                    auto ledger = ledger_.lock();
                    if (auto row = ledger->file(id_, job.key); row && *row)
                        attempts = (*row)->attempts + 1;
                    attempts = std::max(attempts, seen);
                    (void)ledger->set_attempts(id_, job.key, attempts);
                }
                if (attempts > options_.tuning.checksum_retries) {
                    remove_file(job.part_path);
                    (void)ledger_.lock()->clear_ranges(id_, job.key);
                    set_file(job.key, FileState::failed,
                             "It didn't match ORVEL's checksum, twice.");
                    return {};
                }
                reset_file(job);
                continue;
            }
            case Verdict::cancelled:
                set_file(job.key, FileState::queued);
                return std::unexpected(paused);
        }
    }
}

}  // namespace tundro::download
