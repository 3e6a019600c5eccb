// Send records: sends, their files, uploaded parts and recipients.
#include <utility>

#include "engine/ledger/ledger.h"
#include "engine/ledger/ledger_sql.h"

namespace tundro {
namespace {

// The send column list, in the order of SendRow; a macro so the statements stay literals.
#define TUNDRO_SEND_COLUMNS                                                               \
    "id, title, org_id, project_id, link_id, new_link_title, link_title, project_name, "  \
    "root_name, destination, started_at, finished_at, state, error, prepared, watch_id, " \
    "root_folder_id, members_only"

// Persists outgoing sends so that an upload can be resumed: the send itself, its ordered files and
// recipients, and the parts already uploaded for each file. create_send writes the first three in
// one transaction. For each file, set_send_upload then records the upload session and clears old
// parts, add_send_part adds parts as they complete, and send_parts reads them back. All methods go
// through the shared connection_ and return SQL failures as an unexpected error.
constexpr std::string_view put_send_sql =
    "INSERT INTO sends (" TUNDRO_SEND_COLUMNS
    ") VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18) "
    "ON CONFLICT(id) DO UPDATE SET link_id = excluded.link_id, "
    "new_link_title = excluded.new_link_title, link_title = excluded.link_title, "
    "finished_at = excluded.finished_at, state = excluded.state, error = excluded.error, "
    "prepared = excluded.prepared, watch_id = excluded.watch_id, "
    "root_folder_id = excluded.root_folder_id, members_only = excluded.members_only";
constexpr std::string_view send_sql = "SELECT " TUNDRO_SEND_COLUMNS " FROM sends WHERE id = ?1";
// Newest first; rowid decides between sends with the same started_at, so the list order stays
// stable.
constexpr std::string_view sends_sql =
    "SELECT " TUNDRO_SEND_COLUMNS " FROM sends ORDER BY started_at DESC, rowid DESC";

#undef TUNDRO_SEND_COLUMNS

// Unlike the upsert for sends, REPLACE swaps out the whole conflicting row. Upload fields such as
// upload_id and part_size therefore take the values passed in, even when those are empty.
constexpr std::string_view put_send_file_sql =
    "INSERT OR REPLACE INTO send_files (send_id, file_key, position, local_path, rel_path, "
    "folder_path, size, mtime, video, content_type, state, error, upload_id, send_ref, mode, "
    "part_size, part_count, growing) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, "
    "?13, ?14, ?15, ?16, ?17, ?18)";
// position only sorts the result and is not returned, so callers get the order from the vector
// itself.
constexpr std::string_view send_files_sql =
    "SELECT file_key, local_path, rel_path, folder_path, size, mtime, video, content_type, state, "
    "error, upload_id, send_ref, mode, part_size, part_count, growing FROM send_files "
    "WHERE send_id = ?1 ORDER BY position";
// Session fields only: size, state and error of the file are left as they are.
constexpr std::string_view set_upload_sql =
    "UPDATE send_files SET upload_id = ?3, send_ref = ?4, mode = ?5, part_size = ?6, "
    "part_count = ?7 WHERE send_id = ?1 AND file_key = ?2";
constexpr std::string_view drop_file_parts_sql =
    "DELETE FROM send_parts WHERE send_id = ?1 AND file_key = ?2";

// One of these runs per uploaded part: both are cached.
constexpr std::string_view add_part_sql =
    "INSERT OR REPLACE INTO send_parts (send_id, file_key, part, etag, size) "
    "VALUES (?1, ?2, ?3, ?4, ?5)";
// Unordered, since send_parts files each row under its part number.
constexpr std::string_view parts_sql =
    "SELECT part, etag, size FROM send_parts WHERE send_id = ?1 AND file_key = ?2";

constexpr std::string_view put_recipient_sql =
    "INSERT OR REPLACE INTO send_recipients (send_id, position, user_id, name, email, state, "
    "error) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)";
// Lists people in the order they were given when stored.
constexpr std::string_view recipients_sql =
    "SELECT user_id, name, email, state, error FROM send_recipients WHERE send_id = ?1 "
    "ORDER BY position";

// Reads the five columns of recipients_sql in their order; position is used for sorting there and
// is not among them.
LedgerResult<SendRecipientRow> recipient_row(ledger::Row& r) {
    return r.finish(SendRecipientRow{
        .user_id = r.optional_text(),
        .name = r.text(),
        .email = r.text(),
        .state = r.text(),
        .error = r.optional_text(),
    });
}

}  // namespace

// Takes the columns in the order of the macro above, one read per field. The same list also drives
// the INSERT, so a new column has to be added to the macro, to the placeholders, to both places
// that bind put_send_sql, and here.
LedgerResult<SendRow> Ledger::send_row(ledger::Row& r) {
    return r.finish(SendRow{
        .id = r.text(),
        .title = r.text(),
        .org_id = r.text(),
        .project_id = r.text(),
        .link_id = r.optional_text(),
        .new_link_title = r.optional_text(),
        .link_title = r.text(),
        .project_name = r.text(),
        .root_name = r.optional_text(),
        .destination = r.text(),
        .started_at = r.integer(),
        .finished_at = r.optional_integer(),
        .state = r.text(),
        .error = r.optional_text(),
        .prepared = r.optional_text(),
        .watch_id = r.optional_text(),
        .root_folder_id = r.optional_text(),
        .members_only = r.flag(),
    });
}

// Matches the SELECT in send_files_sql, not the INSERT, which also has send_id and position among
// its columns.
LedgerResult<SendFileRow> Ledger::send_file_row(ledger::Row& r) {
    return r.finish(SendFileRow{
        .file_key = r.text(),
        .local_path = r.text(),
        .rel_path = r.text(),
        .folder_path = r.text(),
        .size = r.integer(),
        .mtime = r.integer(),
        .video = r.flag(),
        .content_type = r.text(),
        .state = r.text(),
        .error = r.optional_text(),
        .upload_id = r.optional_text(),
        .send_ref = r.optional_text(),
        .mode = r.optional_text(),
        .part_size = r.integer(),
        .part_count = r.integer(),
        .growing = r.flag(),
    });
}

// Inserts or updates by id. An update leaves title, org_id, project_id, project_name, root_name,
// destination and started_at as first stored; the link fields, the outcome and the remaining
// settings follow the row passed in.
LedgerResult<void> Ledger::put_send(const SendRow& row) {
    return connection_->run(put_send_sql, row.id, row.title, row.org_id, row.project_id,
                            row.link_id, row.new_link_title, row.link_title, row.project_name,
                            row.root_name, row.destination, row.started_at, row.finished_at,
                            row.state, row.error, row.prepared, row.watch_id, row.root_folder_id,
                            row.members_only);
}

// An unknown id gives an empty optional; only a failed query or a failed read is an error.
LedgerResult<std::optional<SendRow>> Ledger::send(std::string_view id) {
    auto s = connection_->query(send_sql, id);
    if (!s) return std::unexpected(std::move(s.error()));
    return s->first(&Ledger::send_row);
}

LedgerResult<std::vector<SendRow>> Ledger::sends() {
    auto s = connection_->query(sends_sql);
    if (!s) return std::unexpected(std::move(s.error()));
    return s->collect(&Ledger::send_row);
}

LedgerResult<void> Ledger::remove_send(std::string_view id) {
    // The send row goes last, so a failure never leaves files or recipients without it.
    for (const std::string_view sql : {
             "DELETE FROM send_recipients WHERE send_id = ?1",
             "DELETE FROM send_parts WHERE send_id = ?1",
             "DELETE FROM send_files WHERE send_id = ?1",
             "DELETE FROM sends WHERE id = ?1",
         }) {
        // The first failure ends the loop with the send row still present, so the send is still
        // listed and the removal can be repeated.
        if (auto done = connection_->run(sql, id); !done) return done;
    }
    return {};
}

// Writes the files under positions counted from 0 in span order, all in one transaction. Nothing
// is deleted first, so stored files that are not in the span keep their rows.
LedgerResult<void> Ledger::put_send_files(std::string_view send_id,
                                          std::span<const SendFileRow> files) {
    ledger::Connection& c = *connection_;
    return c.transaction([&]() -> LedgerResult<void> {
        auto s = c.prepare(put_send_file_sql);
        if (!s) return std::unexpected(std::move(s.error()));
        // Positions come from the span, not from SendFileRow: three files get 0, 1 and 2.
        std::int64_t position = 0;
        for (const SendFileRow& f : files) {
            auto done =
                s->execute(send_id, f.file_key, position++, f.local_path, f.rel_path, f.folder_path,
                           f.size, f.mtime, f.video, f.content_type, f.state, f.error, f.upload_id,
                           f.send_ref, f.mode, f.part_size, f.part_count, f.growing);
            // Leaving the callback with the error fails the whole batch, not just this file.
            if (!done) return done;
        }
        return {};
    });
}

// Stores a new send in one transaction: its own row first, then files, then recipients, all tied
// together by row.id. Empty spans are accepted and simply add no rows.
LedgerResult<void> Ledger::create_send(const SendRow& row, std::span<const SendFileRow> files,
                                       std::span<const SendRecipientRow> recipients) {
    // A send without its files or people would be reopened at the next start as if whole.
    ledger::Connection& c = *connection_;
    return c.transaction([&]() -> LedgerResult<void> {
        // Binds the same values in the same order as put_send, so a change to the columns must be
        // made in both.
        if (auto done =
                c.run(put_send_sql, row.id, row.title, row.org_id, row.project_id, row.link_id,
                      row.new_link_title, row.link_title, row.project_name, row.root_name,
                      row.destination, row.started_at, row.finished_at, row.state, row.error,
                      row.prepared, row.watch_id, row.root_folder_id, row.members_only);
            !done) {
            return done;
        }
        // Prepared once and executed per file, with the same bindings as put_send_files.
        auto f = c.prepare(put_send_file_sql);
        if (!f) return std::unexpected(std::move(f.error()));
        std::int64_t position = 0;
        for (const SendFileRow& x : files) {
            auto done =
                f->execute(row.id, x.file_key, position++, x.local_path, x.rel_path, x.folder_path,
                           x.size, x.mtime, x.video, x.content_type, x.state, x.error, x.upload_id,
                           x.send_ref, x.mode, x.part_size, x.part_count, x.growing);
            if (!done) return done;
        }
        auto r = c.prepare(put_recipient_sql);
        if (!r) return std::unexpected(std::move(r.error()));
        // Recipients are numbered on their own. With three files and two recipients the people get
        // 0 and 1, as put_send_recipients would number them; without the reset they would start at
        // 3.
        position = 0;
        for (const SendRecipientRow& x : recipients) {
            auto done =
                r->execute(row.id, position++, x.user_id, x.name, x.email, x.state, x.error);
            if (!done) return done;
        }
        return {};
    });
}

// Returns the files in stored order. An unknown send gives an empty vector, the same as a send
// without files.
LedgerResult<std::vector<SendFileRow>> Ledger::send_files(std::string_view send_id) {
    auto s = connection_->query(send_files_sql, send_id);
    if (!s) return std::unexpected(std::move(s.error()));
    return s->collect(&Ledger::send_file_row);
}

// Records the upload session of one file and forgets its uploaded parts. Passing none for
// upload_id, send_ref and mode clears the session. The parts go in every case, even if the same
// upload_id is given again, so call this before the first add_send_part of a session.
LedgerResult<void> Ledger::set_send_upload(std::string_view send_id, std::string_view file_key,
                                           std::optional<std::string_view> upload_id,
                                           std::optional<std::string_view> send_ref,
                                           std::optional<std::string_view> mode,
                                           std::int64_t part_size, std::int64_t part_count) {
    // One unit: a new session recorded beside the old session's parts would count those parts
    // as sent when the upload resumes.
    ledger::Connection& c = *connection_;
    return c.transaction([&]() -> LedgerResult<void> {
        if (auto done = c.run(set_upload_sql, send_id, file_key, upload_id, send_ref, mode,
                              part_size, part_count);
            !done) {
            return done;
        }
        // Part rows carry no upload_id, so there is no telling later which session they came from;
        // all rows of the file are removed.
        return c.run(drop_file_parts_sql, send_id, file_key);
    });
}

// Updates what changes when the local file has a new length. part_size, the session and the
// recorded parts stay, so the caller passes a part_count that fits the stored part_size; for
// example, 25 bytes in parts of 10 make 3 parts.
LedgerResult<void> Ledger::set_send_file_size(std::string_view send_id, std::string_view file_key,
                                              std::int64_t size, std::int64_t mtime,
                                              std::int64_t part_count, bool growing) {
    return connection_->run(
        "UPDATE send_files SET size = ?3, mtime = ?4, part_count = ?5, growing = ?6 "
        "WHERE send_id = ?1 AND file_key = ?2",
        send_id, file_key, size, mtime, part_count, growing);
}

// State and error are written together: passing no error clears the previous message.
LedgerResult<void> Ledger::set_send_file_state(std::string_view send_id, std::string_view file_key,
                                               std::string_view state,
                                               std::optional<std::string_view> error) {
    return connection_->run(
        "UPDATE send_files SET state = ?3, error = ?4 WHERE send_id = ?1 AND file_key = ?2",
        send_id, file_key, state, error);
}

// Notes one uploaded part with its etag and size. Sending the same part number again replaces the
// earlier row, so the latest etag is the one send_parts returns.
LedgerResult<void> Ledger::add_send_part(std::string_view send_id, std::string_view file_key,
                                         std::uint64_t part, std::optional<std::string_view> etag,
                                         std::uint64_t size) {
    return connection_->run_cached(add_part_sql, send_id, file_key, part, etag, size);
}

// Gives the recorded parts of a file keyed by part number. An empty result means that none are
// recorded, either because nothing was uploaded yet or because set_send_upload cleared them.
LedgerResult<SendPartMap> Ledger::send_parts(std::string_view send_id, std::string_view file_key) {
    auto s = connection_->query_cached(parts_sql, send_id, file_key);
    if (!s) return std::unexpected(std::move(s.error()));
    SendPartMap parts;
    for (;;) {
        // Errors are separated from the normal end of rows, so a read that breaks off is not
        // returned as a shorter but complete list.
        auto more = s->step();
        if (!more) return std::unexpected(std::move(more.error()));
        if (!*more) return parts;
        ledger::Row r = s->row();
        const std::uint64_t part = r.unsigned_integer();
        // Braces guarantee that etag is read before size, which is the order of the columns after
        // part.
        SendPart value{.etag = r.optional_text(), .size = r.unsigned_integer()};
        // Checks all three reads at once; the 0 is a placeholder whose value is not used.
        if (auto ok = r.finish(0); !ok) return std::unexpected(std::move(ok.error()));
        parts.insert_or_assign(part, std::move(value));
    }
}

// Forgets chosen parts and leaves the session and the other parts alone. An empty span succeeds
// without touching the database.
LedgerResult<void> Ledger::remove_send_parts(std::string_view send_id, std::string_view file_key,
                                             std::span<const std::uint64_t> parts) {
    for (const std::uint64_t part : parts) {
        // Each part is its own statement, with no transaction around the loop. After a failure the
        // parts before it may already be gone, and the same call can be repeated because deleting
        // an absent part is no error.
        if (auto done = connection_->run(
                "DELETE FROM send_parts WHERE send_id = ?1 AND file_key = ?2 AND part = ?3",
                send_id, file_key, part);
            !done) {
            return done;
        }
    }
    return {};
}

// Stores the recipients in span order within one transaction. A row that conflicts is replaced
// whole, including its state and error, so pass the current values for people already notified.
LedgerResult<void> Ledger::put_send_recipients(std::string_view send_id,
                                               std::span<const SendRecipientRow> recipients) {
    ledger::Connection& c = *connection_;
    return c.transaction([&]() -> LedgerResult<void> {
        auto s = c.prepare(put_recipient_sql);
        if (!s) return std::unexpected(std::move(s.error()));
        // The position is what send_recipients sorts by, so the order of the span is the order
        // read back.
        std::int64_t position = 0;
        for (const SendRecipientRow& r : recipients) {
            auto done =
                s->execute(send_id, position++, r.user_id, r.name, r.email, r.state, r.error);
            if (!done) return done;
        }
        return {};
    });
}

LedgerResult<std::vector<SendRecipientRow>> Ledger::send_recipients(std::string_view send_id) {
    auto s = connection_->query(recipients_sql, send_id);
    if (!s) return std::unexpected(std::move(s.error()));
    // recipient_row is a local function rather than a Ledger member, but collect uses it in the
    // same way, once per row.
    return s->collect(recipient_row);
}

// Finds the recipient by email within the send, not by position or user_id, since user_id may be
// absent. If several rows of the send hold that email, all of them change. Passing no error clears
// the old one.
LedgerResult<void> Ledger::set_send_recipient(std::string_view send_id, std::string_view email,
                                              std::string_view state,
                                              std::optional<std::string_view> error) {
    return connection_->run(
        "UPDATE send_recipients SET state = ?3, error = ?4 WHERE send_id = ?1 AND email = ?2",
        send_id, email, state, error);
}

}  // namespace tundro
