// A download's ledger rows: its id, its transfers row, the progress record rebuilt from the
// file rows, and what the core reads at start-up; the destination folder and disk sentences.
#include <sys/stat.h>

#include <cerrno>

#include "base/hash.h"
#include "engine/download/inner.h"
#include "engine/paths/paths.h"

namespace tundro::download {

using transfer::FileProgress;
using transfer::FileState;

// The key names where the files come from: the link's id if there is a link, otherwise the id of
// the file set. save_transfer writes either one into link_id, so that column does not always hold
// a link's id.
std::string Source::key() const {
    return link_ ? link_->link_id() : files_->id();
}

// The id depends only on the source and the folder, so a later run with the same two finds its
// rows again. The folder is hashed exactly as written: another spelling of the same folder gives
// another id. The first 16 hex digits keep 64 bits of the hash.
std::string transfer_id(std::string_view source_key, const std::filesystem::path& destination) {
    base::Sha256 sha;
    sha.update(source_key);
    sha.update("\n");
    sha.update(transfer::lossy_utf8(destination.native()));
    return base::hex(sha.finish()).substr(0, 16);
}

std::int64_t now_unix() {
    return base::unix_now();
}

// Opens the ledger for this one read, without an Inner. A failed open and a failed read both come
// back as Error::Ledger with the ledger's own message.
std::expected<std::vector<TransferRow>, Error> saved_transfers(
    const std::filesystem::path& data_dir) {
    auto ledger = Ledger::open(data_dir);
    if (!ledger) return std::unexpected(Error::Ledger{ledger.error().message()});
    auto rows = ledger->transfers();
    if (!rows) return std::unexpected(Error::Ledger{rows.error().message()});
    return std::move(*rows);
}

// Pairs each file's key with its stored path, in the order the ledger returns the rows.
std::expected<std::vector<std::pair<std::string, std::string>>, Error> saved_files(
    const std::filesystem::path& data_dir, std::string_view id) {
    auto ledger = Ledger::open(data_dir);
    if (!ledger) return std::unexpected(Error::Ledger{ledger.error().message()});
    auto rows = ledger->files(id);
    if (!rows) return std::unexpected(Error::Ledger{rows.error().message()});
    std::vector<std::pair<std::string, std::string>> out;
    out.reserve(rows->size());
    for (auto& r : *rows)
        out.emplace_back(std::move(r.file_key), std::move(r.path));
    return out;
}

namespace {

// A folder is fine; a link is refused; anything else is in the way.
std::expected<void, IoError> existing_folder(const struct stat& st) {
    // This works only on the result of lstat: stat would follow a link and show its target, so the
    // link test below could not match.
    if (S_ISDIR(st.st_mode)) return {};
    if (S_ISLNK(st.st_mode)) return std::unexpected(IoError::unsafe_path());
    return std::unexpected(IoError::from_errno(EEXIST));
}

}  // namespace

// Succeeds if the folder exists or could be made. Only the last component is refused as a link;
// create_directories follows links among the parents.
std::expected<void, IoError> make_folder(const std::filesystem::path& folder) {
    struct stat st {};
    if (::lstat(folder.c_str(), &st) == 0) return existing_folder(st);
    if (errno != ENOENT) return std::unexpected(IoError::from_errno(errno));
    std::error_code ec;
    if (folder.has_parent_path()) {
        std::filesystem::create_directories(folder.parent_path(), ec);
        if (ec) return std::unexpected(IoError(ec));
    }
    if (::mkdir(folder.c_str(), 0777) == 0) return {};
    // EEXIST here means something appeared after the first lstat. It is looked at again and
    // accepted only as a real folder, so a link put there in between is still refused.
    if (errno != EEXIST) return std::unexpected(IoError::from_errno(errno));
    if (::lstat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return std::unexpected(IoError::unsafe_path());
}

std::string io_text(const IoError& error) {
    const auto& code = error.code();
    // Tested before the codes, so an unsafe path keeps its own sentence whatever code the error
    // carries.
    if (error.is_unsafe_path()) return UnsafePath{}.message();
    if (code == std::errc::operation_not_permitted || code == std::errc::permission_denied ||
        code == std::errc::read_only_file_system) {
        return "ORVEL Tundro can't write to this folder.";
    }
    if (code == std::errc::no_space_on_device) return "There isn't enough space on this disk.";
    if (code == std::errc::invalid_argument) return UnsafePath{}.message();
    if (code == std::errc::file_exists) {
        return "A different file with this name is already in the folder.";
    }
    return "The disk refused the file (" + code.message() + ").";
}

void Inner::save_transfer(std::string_view state) {
    TransferRow row;
    {
        // The model's lock ends with this block, before the ledger is locked for the write. The
        // functions here never hold both locks at once, which rules out a deadlock between them.
        const auto m = model_.lock();
        row.started_at = m->transfer.started_at;
        row.finished_at = m->transfer.finished_at;
        if (m->transfer.mhl_path)
            row.mhl_path = transfer::lossy_utf8(m->transfer.mhl_path->native());
    }
    row.id = id_;
    row.link_id = source_.key();
    row.folder = transfer::lossy_utf8(options_.destination.native());
    row.title = options_.title;
    row.state = std::string(state);
    (void)ledger_.lock()->put_transfer(row);
}

// Finished ranges count at full range size, though a file's last range is often shorter, so the
// sum can exceed the file. With size 250 and ranges of 100, three finished ranges give 300, which
// fill_files cuts to 250. A list that can't be read adds nothing.
std::uint64_t Inner::ledger_bytes(Ledger& ledger, const FileRow& row) {
    const auto finished = ledger.finished_ranges(id_, row.file_key);
    const auto partial = ledger.partial_ranges(id_, row.file_key);
    std::uint64_t bytes = 0;
    if (partial) {
        for (const auto& [index, n] : *partial)
            bytes += n;
    }
    if (finished) bytes += static_cast<std::uint64_t>(row.range_bytes) * finished->size();
    return bytes;
}

// The caller holds the model's lock. The index maps a file key to its position in the new list, so
// both are rebuilt together: one kept from before would point at the wrong file.
void Inner::fill_files(Model& model, const std::vector<std::pair<FileRow, std::uint64_t>>& rows) {
    model.index.clear();
    std::vector<FileProgress> files;
    files.reserve(rows.size());
    for (const auto& [row, recorded] : rows) {
        model.index[row.file_key] = files.size();
        // A negative size would become a huge number in the unsigned type, so it counts as 0.
        const auto size = static_cast<std::uint64_t>(std::max<std::int64_t>(row.size, 0));
        FileProgress f{row.path, size, std::min(recorded, size), FileState::queued, row.error};
        if (row.state == "verified" || row.state == "unchecked") {
            f.state = row.state == "verified" ? FileState::verified : FileState::unchecked;
            // A finished file counts as whole even if the ledger holds no ranges for it.
            f.bytes_done = size;
        } else if (row.state == "failed") {
            f.state = FileState::failed;
        }
        files.push_back(std::move(f));
    }
    model.transfer.files = std::move(files);
    model.transfer.recount();
}

namespace {

// The caller holds the ledger's lock and passes the locked ledger on, so nothing here locks it
// again. A failed read gives an empty list.
std::vector<std::pair<FileRow, std::uint64_t>> rows_with_bytes(Inner& inner, Ledger& ledger) {
    std::vector<std::pair<FileRow, std::uint64_t>> out;
    auto rows = ledger.files(inner.id_);
    if (!rows) return out;
    for (auto& r : *rows) {
        // Counted before the row is moved away, because ledger_bytes needs its key.
        const auto bytes = inner.ledger_bytes(ledger, r);
        out.emplace_back(std::move(r), bytes);
    }
    return out;
}

}  // namespace

void Inner::reload_files() {
    // The temporary ledger lock ends with this statement, before the model is locked below.
    const auto rows = rows_with_bytes(*this, *ledger_.lock());
    auto m = model_.lock();
    fill_files(*m, rows);
}

void Inner::restore_view() {
    std::optional<TransferRow> row;
    std::vector<std::pair<FileRow, std::uint64_t>> rows;
    {
        auto ledger = ledger_.lock();
        auto found = ledger->transfer(id_);
        // With no saved row the model stays as it is.
        if (!found || !*found) return;
        row = std::move(**found);
        rows = rows_with_bytes(*this, *ledger);
    }
    auto m = model_.lock();
    if (row->mhl_path) m->transfer.mhl_path = std::filesystem::path(*row->mhl_path);
    m->transfer.finished_at = row->finished_at;
    // Only failed and done are taken over as they stand. Any other saved state becomes paused,
    // including one written while the download was running.
    m->transfer.state = row->state == "failed" ? transfer::TransferState::failed
                        : row->state == "done" ? transfer::TransferState::done
                                               : transfer::TransferState::paused;
    fill_files(*m, rows);
}

}  // namespace tundro::download
