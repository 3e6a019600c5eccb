// One file's way from queued to verified or failed: the local check, the upload, its parts,
// completion, repairs and restarts.
#include "engine/send/inner.h"

namespace tundro::send {

using transfer::FileState;

namespace {
// Two restarts make three runs of send_file at most.
constexpr std::uint32_t kMaxRestarts = 2;
// Three repairs make four rounds of sending parts and completing at most.
constexpr std::uint32_t kMaxRepairs = 3;
}  // namespace

// Returns a Stop only when the whole send has to halt; a verified, failed or stopped file gives
// none. The row is a private copy because restarts clear its upload fields.
std::optional<Stop> Inner::file_task(SendFileRow row, const Prepared& prepared,
                                     std::stop_token stop) {
    const std::string key = row.file_key;
    set_file(key, FileState::running, std::nullopt);
    std::uint32_t restarts = 0;
    for (;;) {
        auto attempt = send_file(row, prepared, stop);
        if (attempt) {
            set_file(key, FileState::verified, std::nullopt);
            return std::nullopt;
        }
        FileErr& e = attempt.error();
        switch (e.kind) {
            // A halt or a stop neither abandons the upload nor writes a new file state, unlike the
            // ends below.
            case FileErr::Kind::halt:
                return std::move(e.stop);
            case FileErr::Kind::stopped:
                return std::nullopt;
            case FileErr::Kind::failed:
                abandon(row);
                set_file(key, FileState::failed, std::move(e.text));
                return std::nullopt;
            case FileErr::Kind::missing:
                abandon(row);
                set_file(key, FileState::failed, kMissingParts);
                return std::nullopt;
            case FileErr::Kind::restart:
                break;
        }
        // The first two restart answers find 0 and 1 here and go on; the third finds 2 and fails
        // the file.
        if (restarts >= kMaxRestarts) {
            abandon(row);
            set_file(key, FileState::failed, kKeptClosing);
            return std::nullopt;
        }
        ++restarts;
        // The row is passed on while it still names the old upload; its ids are cleared only
        // afterwards, so the next send_file begins without them.
        abandon(row);
        row.upload_id.reset();
        row.send_ref.reset();
        {
            auto l = ledger.lock();
            (void)l->set_send_upload(id, key, std::nullopt, std::nullopt, std::nullopt, 0, 0);
        }
        set_file_bytes(key, 0);
    }
}

// Changes made to the row here are seen by file_task, which needs them when it abandons the
// upload. A growing file takes its own path before check_local, since its size is not settled yet.
std::expected<void, FileErr> Inner::send_file(SendFileRow& row, const Prepared& prepared,
                                              std::stop_token stop) {
    if (row.growing) return send_growing(row, prepared, stop);
    if (auto ok = check_local(row); !ok) return ok;
    auto opened = open_upload(row, prepared, stop);
    if (!opened) return std::unexpected(std::move(opened.error()));
    if (std::holds_alternative<AlreadyComplete>(*opened)) return {};
    const auto upload = std::get<std::shared_ptr<FileUpload>>(std::move(*opened));
    std::uint32_t repairs = 0;
    for (;;) {
        if (auto ok = put_parts(upload, row, stop); !ok) return ok;
        // Parts were read while the file could still change. Completing without this look could
        // join old and new bytes into one upload.
        if (auto ok = check_local(row); !ok) return ok;
        auto done = complete(*upload, stop);
        if (done) return {};
        // Only missing parts are worth another round on the same upload; any other failure goes to
        // file_task to sort out.
        if (done.error().kind != FileErr::Kind::missing) return done;
        if (repairs >= kMaxRepairs) return std::unexpected(FileErr::failed(kMissingParts));
        ++repairs;
        if (auto ok = check_local(row); !ok) return ok;
    }
}

std::expected<void, FileErr> Inner::check_local(const SendFileRow& row) const {
    struct stat st {};
    // lstat looks at the path itself, so a symbolic link put in the file's place fails the
    // regular-file test below.
    if (::lstat(row.local_path.c_str(), &st) != 0) {
        return std::unexpected(FileErr::failed(kFileGone));
    }
    if (!S_ISREG(st.st_mode) || st.st_size != row.size) {
        return std::unexpected(FileErr::failed(kFileChanged));
    }
    // A small value may be whole seconds or nanoseconds (a time just after the epoch, as
    // packaging tools set): either reading that matches will do.
    const std::int64_t ns = mtime_ns(st);
    // A recorded 1'700'000'000 is small, so it matches a file time of 1'700'000'000'500'000'000
    // ns, which divides down to the same second. A larger value is compared as nanoseconds only.
    const bool small = row.mtime <= 99'999'999'999 && row.mtime >= -99'999'999'999;
    const bool same = row.mtime == ns || (small && row.mtime == ns / 1'000'000'000);
    if (!same) return std::unexpected(FileErr::failed(kFileChanged));
    return {};
}

}  // namespace tundro::send
