// Reopening kept sends, the send's row, and reading a live send.
#include "engine/send/content.h"
#include "engine/send/inner.h"

namespace tundro::send {

using transfer::FileState;

// A word outside these three, whatever it is, counts as queued, so the file shows as still to be
// sent.
FileState file_state_of(std::string_view word) {
    if (word == "verified") return FileState::verified;
    if (word == "unchecked") return FileState::unchecked;
    if (word == "failed") return FileState::failed;
    return FileState::queued;
}

// A ledger that won't open or read gives a Ledger error, while an id without a row gives a plain
// message. On success the opened ledger moves into the job along with the row.
std::expected<SendJob, Error> SendJob::load(SendApi api, const std::filesystem::path& ledger_dir,
                                            std::string_view id, SendTuning tuning) {
    auto ledger = Ledger::open(ledger_dir);
    if (!ledger)
        return std::unexpected(Error::Ledger{ledger.error().message(), Error::LedgerOf::sends});
    auto row = ledger->send(id);
    if (!row) return std::unexpected(Error::Ledger{row.error().message(), Error::LedgerOf::sends});
    if (!*row) return std::unexpected(Error::Message{"no such send"});
    return with(std::move(api), std::move(*ledger), std::move(**row), local_tz(),
                std::move(tuning));
}

std::expected<std::vector<SendRow>, Error> saved_sends(const std::filesystem::path& ledger_dir) {
    auto ledger = Ledger::open(ledger_dir);
    if (!ledger)
        return std::unexpected(Error::Ledger{ledger.error().message(), Error::LedgerOf::sends});
    auto rows = ledger->sends();
    if (!rows)
        return std::unexpected(Error::Ledger{rows.error().message(), Error::LedgerOf::sends});
    return std::move(*rows);
}

// Changes the row in memory, then writes a copy of it. The row's lock is released before the
// ledger's is taken, so the two are not held together here. A failed write is returned, but the
// change in memory stays.
LedgerResult<void> Inner::save_row(const std::function<void(SendRow&)>& change) {
    SendRow copy;
    {
        auto r = row.lock();
        change(*r);
        copy = *r;
    }
    auto l = ledger.lock();
    auto written = l->put_send(copy);
    // Only a successful write that carried the prepared text clears the flag; otherwise it stays
    // as it was.
    if (written && copy.prepared) link_unrecorded = false;
    return written;
}

// Rebuilds the model from the row and the ledger. All ledger reads finish before the model is
// locked, and done[i] belongs to files[i] throughout. If the file rows can't be read, the view
// simply has no files.
void Inner::restore_view() {
    const SendRow copy = *row.lock();
    std::vector<SendFileRow> files;
    std::vector<std::uint64_t> done;
    {
        auto l = ledger.lock();
        auto rows = l->send_files(id);
        if (rows) files = std::move(*rows);
        for (const auto& f : files) {
            // The ledger's size is signed. A negative one becomes 0 first, since -1 cast directly
            // would turn into 18446744073709551615.
            const auto size = static_cast<std::uint64_t>(std::max<std::int64_t>(f.size, 0));
            // A verified file counts in full, without a look at its parts.
            if (f.state == "verified") {
                done.push_back(size);
                continue;
            }
            std::uint64_t sum = 0;
            // For an unfinished file the progress is the sum of its recorded parts: two parts of 5
            // and 3 bytes give 8. If the parts can't be read, it stays 0.
            if (auto parts = l->send_parts(id, f.file_key)) {
                for (const auto& [n, p] : *parts)
                    sum += p.size;
            }
            done.push_back(sum);
        }
    }
    auto m = model.lock();
    auto& t = m->transfer;
    t.finished_at = copy.finished_at;
    t.error = copy.error;
    using transfer::TransferState;
    // Any other word becomes paused. That includes "running", which run writes at its start and
    // which stays in the row if the run never reached its end.
    t.state = copy.state == "done"     ? TransferState::done
              : copy.state == "failed" ? TransferState::failed
              : copy.state == "queued" ? TransferState::queued
                                       : TransferState::paused;
    m->index.clear();
    t.files.clear();
    t.files.reserve(files.size());
    for (std::size_t i = 0; i < files.size(); ++i) {
        const auto& f = files[i];
        const auto size = static_cast<std::uint64_t>(std::max<std::int64_t>(f.size, 0));
        // Bytes done are held to the file's size: parts adding up to 12 for a file of 10 show as
        // 10.
        t.files.push_back(transfer::FileProgress{.path = f.rel_path,
                                                 .size = size,
                                                 .bytes_done = std::min(done[i], size),
                                                 .state = file_state_of(f.state),
                                                 .error = f.error});
        // Maps the key to the position in t.files. The two are cleared and filled together,
        // because run uses these positions to reach into the list.
        m->index.emplace(f.file_key, i);
    }
    t.recount();
}

// Drops the watch from the row and makes the transfer an ordinary send. The write's result is
// ignored, so the job in memory is detached even when the ledger refuses.
void SendJob::detach_watch() const {
    SendRow copy;
    {
        auto r = inner_->row.lock();
        r->watch_id.reset();
        copy = *r;
    }
    {
        auto l = inner_->ledger.lock();
        (void)l->put_send(copy);
    }
    inner_->model.lock()->transfer.kind = transfer::TransferKind::send;
    inner_->publish();
}

namespace {

// Parses the row's text anew on each call. A row without the text and one whose text doesn't read
// both give nothing, so is_library then says false and root_folder_id is empty.
std::optional<Prepared> stored(const SendRow& row) {
    if (!row.prepared) return std::nullopt;
    auto p = Prepared::from_text(*row.prepared);
    if (!p) return std::nullopt;
    return std::move(*p);
}

}  // namespace

bool SendJob::is_library() const {
    // The lock is a temporary that lives to the end of this statement, so the row can't change
    // while its text is parsed.
    const auto p = stored(*inner_->row.lock());
    return p && p->library.has_value();
}

std::string SendJob::link_title() const {
    return inner_->row.lock()->link_title;
}
std::string SendJob::project_name() const {
    return inner_->row.lock()->project_name;
}
bool SendJob::members_only() const {
    return inner_->row.lock()->members_only;
}

bool SendJob::emails_pending() const {
    // This lock is gone before the recipients are locked below, so the two are not held together.
    if (inner_->row.lock()->state != "done") return false;
    const auto r = inner_->recipients.lock();
    return std::ranges::any_of(*r, [](const auto& rec) { return rec.state == "pending"; });
}

std::optional<std::string> SendJob::root_folder_id() const {
    const auto p = stored(*inner_->row.lock());
    if (!p) return std::nullopt;
    return p->root_folder_id;
}

// The model keeps the error only as text, so the cap is recognised by its wording. This also works
// on an error that restore_view took from the row.
bool SendJob::stopped_at_cap() const {
    const auto m = inner_->model.lock();
    return m->transfer.state == transfer::TransferState::failed && m->transfer.error &&
           SendError::is_cap_text(*m->transfer.error);
}

std::vector<RecipientView> SendJob::to() const {
    std::vector<RecipientView> out;
    const auto r = inner_->recipients.lock();
    for (const auto& rec : *r) {
        out.push_back(RecipientView{.name = rec.name,
                                    .email = rec.email,
                                    .emailed = rec.state == "emailed",
                                    .error = rec.error});
    }
    return out;
}

// Returns copies in the map's order, without the keys.
std::vector<CreatedAsset> SendJob::created() const {
    std::vector<CreatedAsset> out;
    const auto c = inner_->created.lock();
    for (const auto& [key, asset] : *c)
        out.push_back(asset);
    return out;
}

}  // namespace tundro::send
