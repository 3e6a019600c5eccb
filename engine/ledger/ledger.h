// The transfer ledger: one SQLite connection on "tundro-ledger.sqlite" in the app data
// directory, recording every download, send and watch folder so that work resumes after a
// quit, a crash or a lost connection. A Ledger is not thread-safe: its owner guards it.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace tundro {

// An SQLite failure, or a value the ledger could not read back. Callers that report it to the
// user turn it into Error::Ledger{message()}.
struct LedgerError {
    int code = 0;      // primary SQLite result code; 0 when the ledger itself found the fault
    int extended = 0;  // extended SQLite result code
    std::string text;  // SQLite's message, or what was wrong with a stored value

    const std::string& message() const { return text; }
};

template <typename T>
using LedgerResult = std::expected<T, LedgerError>;

// One download.
struct TransferRow {
    std::string id{};
    std::string link_id{};
    std::string folder{};
    std::string title{};
    std::int64_t started_at = 0;
    std::optional<std::int64_t> finished_at{};
    std::string state{};
    std::optional<std::string> mhl_path{};
};

// One file of a download.
struct FileRow {
    std::string file_key{};
    std::string path{};
    std::int64_t size = 0;
    std::int64_t range_bytes = 0;
    std::optional<std::string> etag{};
    std::optional<std::string> md5{};
    std::optional<std::string> md5_at{};
    std::string state{};
    std::uint32_t attempts = 0;
    std::optional<std::string> error{};
};

// One send (an upload into a project or review link).
struct SendRow {
    std::string id{};
    std::string title{};
    std::string org_id{};
    std::string project_id{};
    std::optional<std::string> link_id{};
    std::optional<std::string> new_link_title{};
    std::string link_title{};
    std::string project_name{};
    std::optional<std::string> root_name{};
    std::string destination{};
    std::int64_t started_at = 0;
    std::optional<std::int64_t> finished_at{};
    std::string state{};
    std::optional<std::string> error{};
    std::optional<std::string> prepared{};
    std::optional<std::string> watch_id{};
    std::optional<std::string> root_folder_id{};
    bool members_only = false;
};

// One file of a send; mtime is in nanoseconds.
struct SendFileRow {
    std::string file_key{};
    std::string local_path{};
    std::string rel_path{};
    std::string folder_path{};
    std::int64_t size = 0;
    std::int64_t mtime = 0;
    bool video = false;
    std::string content_type{};
    std::string state{};
    std::optional<std::string> error{};
    std::optional<std::string> upload_id{};
    std::optional<std::string> send_ref{};
    std::optional<std::string> mode{};
    std::int64_t part_size = 0;
    std::int64_t part_count = 0;
    bool growing = false;
};

struct SendRecipientRow {
    std::optional<std::string> user_id{};
    std::string name{};
    std::string email{};
    std::string state{};
    std::optional<std::string> error{};
};

// One uploaded part of a send file.
struct SendPart {
    std::optional<std::string> etag{};
    std::uint64_t size = 0;
};
using SendPartMap = std::map<std::uint64_t, SendPart>;

struct WatchRow {
    std::string id{};
    std::string path{};
    std::string org_id{};
    std::string project_id{};
    std::string project_name{};
    std::string link_id{};
    std::string link_title{};
    std::optional<std::string> root_folder_id{};
    std::string state{};
    bool confirmed = false;
    std::int64_t created_at = 0;
};

// One version of a file a watch folder handed over; mtime_ns in nanoseconds.
struct WatchFileRow {
    std::string rel_path{};
    std::int64_t size = 0;
    std::int64_t mtime_ns = 0;
    std::string state{};
    std::optional<std::string> send_id{};
    std::int64_t at = 0;
    // rel_path holds the name's bytes as on disk; false for rows of earlier versions, which
    // kept a name that is not UTF-8 as it was shown, with U+FFFD.
    bool exact_name = true;
};

namespace ledger {

inline constexpr std::string_view file_name = "tundro-ledger.sqlite";

class Connection;
class Row;

// Makes the next open of dir in this process run the integrity check again.
void forget_checked(const std::filesystem::path& dir);

// Keeps the app's data folder, which holds the ledger, to this user: made with mode 0700 when
// missing, and taken back to 0700 when an earlier version left it open to others. The mode it
// had when it was tightened; nothing when it needed no change.
std::expected<std::optional<unsigned>, std::error_code> keep_private(
    const std::filesystem::path& dir);

}  // namespace ledger

class Ledger {
  public:
    // Opens dir/"tundro-ledger.sqlite", creating, migrating and checking it; an unreadable file
    // is set aside under a new name and a fresh one opened in its place. A missing folder is
    // made with mode 0700; the file, its journal and its WAL files are this user's alone (0600).
    static LedgerResult<Ledger> open(const std::filesystem::path& dir);
    // The same without setting anything aside.
    static LedgerResult<Ledger> open_checked(const std::filesystem::path& dir);

    Ledger(Ledger&&) noexcept;
    Ledger& operator=(Ledger&&) noexcept;
    ~Ledger();

    // Downloads.
    LedgerResult<void> put_transfer(const TransferRow& row);
    LedgerResult<std::optional<TransferRow>> transfer(std::string_view id);
    LedgerResult<std::vector<TransferRow>> transfers();  // newest first
    LedgerResult<void> remove_transfer(std::string_view id);

    // position counts only for a file that has no row yet.
    LedgerResult<void> put_file(std::string_view transfer_id, std::int64_t position,
                                const FileRow& row);
    // put_file for each (position, row), all or nothing.
    LedgerResult<void> put_files(std::string_view transfer_id,
                                 std::span<const std::pair<std::int64_t, FileRow>> rows);
    LedgerResult<std::optional<FileRow>> file(std::string_view transfer_id,
                                              std::string_view file_key);
    LedgerResult<std::vector<FileRow>> files(std::string_view transfer_id);
    // An empty error is stored as none.
    LedgerResult<void> set_state(std::string_view transfer_id, std::string_view file_key,
                                 std::string_view state, std::optional<std::string_view> error);
    LedgerResult<void> set_attempts(std::string_view transfer_id, std::string_view file_key,
                                    std::uint32_t attempts);
    // An empty tag is stored as none.
    LedgerResult<void> set_etag(std::string_view transfer_id, std::string_view file_key,
                                std::optional<std::string_view> etag);
    LedgerResult<void> set_meta(std::string_view transfer_id, std::string_view file_key,
                                std::int64_t size, std::optional<std::string_view> md5,
                                std::optional<std::string_view> md5_at);

    // Records finished ranges and how far begun ranges are written, all or nothing.
    LedgerResult<void> add_ranges(std::string_view transfer_id, std::string_view file_key,
                                  std::span<const std::uint64_t> finished,
                                  std::span<const std::pair<std::uint64_t, std::uint64_t>> partial);
    LedgerResult<void> clear_ranges(std::string_view transfer_id, std::string_view file_key);
    // A finished file's state (its error cleared) and the end of its range rows, as one unit: a
    // file that has lost its ranges is always recorded as finished.
    LedgerResult<void> finish_file(std::string_view transfer_id, std::string_view file_key,
                                   std::string_view state);
    LedgerResult<std::map<std::uint64_t, std::uint64_t>> partial_ranges(
        std::string_view transfer_id, std::string_view file_key);
    LedgerResult<std::set<std::uint64_t>> finished_ranges(std::string_view transfer_id,
                                                          std::string_view file_key);

    // Sends.
    LedgerResult<void> put_send(const SendRow& row);
    LedgerResult<std::optional<SendRow>> send(std::string_view id);
    LedgerResult<std::vector<SendRow>> sends();  // newest first
    LedgerResult<void> remove_send(std::string_view id);

    LedgerResult<void> put_send_files(std::string_view send_id, std::span<const SendFileRow> files);
    // A new send with its files and recipients, all or nothing.
    LedgerResult<void> create_send(const SendRow& row, std::span<const SendFileRow> files,
                                   std::span<const SendRecipientRow> recipients);
    LedgerResult<std::vector<SendFileRow>> send_files(std::string_view send_id);
    // Records a file's upload session and forgets the parts recorded for it; all texts absent
    // and both numbers 0 clear the session.
    LedgerResult<void> set_send_upload(std::string_view send_id, std::string_view file_key,
                                       std::optional<std::string_view> upload_id,
                                       std::optional<std::string_view> send_ref,
                                       std::optional<std::string_view> mode, std::int64_t part_size,
                                       std::int64_t part_count);
    LedgerResult<void> set_send_file_size(std::string_view send_id, std::string_view file_key,
                                          std::int64_t size, std::int64_t mtime,
                                          std::int64_t part_count, bool growing);
    LedgerResult<void> set_send_file_state(std::string_view send_id, std::string_view file_key,
                                           std::string_view state,
                                           std::optional<std::string_view> error);

    LedgerResult<void> add_send_part(std::string_view send_id, std::string_view file_key,
                                     std::uint64_t part, std::optional<std::string_view> etag,
                                     std::uint64_t size);
    LedgerResult<SendPartMap> send_parts(std::string_view send_id, std::string_view file_key);
    LedgerResult<void> remove_send_parts(std::string_view send_id, std::string_view file_key,
                                         std::span<const std::uint64_t> parts);

    LedgerResult<void> put_send_recipients(std::string_view send_id,
                                           std::span<const SendRecipientRow> recipients);
    LedgerResult<std::vector<SendRecipientRow>> send_recipients(std::string_view send_id);
    LedgerResult<void> set_send_recipient(std::string_view send_id, std::string_view email,
                                          std::string_view state,
                                          std::optional<std::string_view> error);

    // Watch folders.
    LedgerResult<void> put_watch(const WatchRow& row);
    LedgerResult<std::vector<WatchRow>> watches();  // oldest first
    // Deletes the folder and its file rows; its sends stay, detached from it.
    LedgerResult<void> remove_watch(std::string_view watch_id);

    LedgerResult<void> put_watch_files(std::string_view watch_id,
                                       std::span<const WatchFileRow> files);
    LedgerResult<std::vector<WatchFileRow>> watch_files(std::string_view watch_id);
    LedgerResult<void> rekey_watch_file(std::string_view watch_id, std::string_view rel_path,
                                        std::int64_t size, std::int64_t mtime_ns,
                                        std::int64_t new_size, std::int64_t new_mtime_ns);
    LedgerResult<void> release_watch_file(std::string_view watch_id, std::string_view rel_path,
                                          std::int64_t size, std::int64_t mtime_ns);
    LedgerResult<void> set_watch_file_state(std::string_view watch_id, std::string_view rel_path,
                                            std::int64_t size, std::int64_t mtime_ns,
                                            std::string_view state, std::int64_t at);
    // How many rows it deleted.
    LedgerResult<std::uint64_t> release_failed_watch_files(std::string_view watch_id,
                                                           std::string_view send_id);

  private:
    explicit Ledger(std::unique_ptr<ledger::Connection> connection);

    // Map one result row of the matching SELECT column list.
    static LedgerResult<TransferRow> transfer_row(ledger::Row& row);
    static LedgerResult<FileRow> row(ledger::Row& row);
    static LedgerResult<SendRow> send_row(ledger::Row& row);
    static LedgerResult<SendFileRow> send_file_row(ledger::Row& row);
    static LedgerResult<WatchRow> watch_row(ledger::Row& row);

    std::unique_ptr<ledger::Connection> connection_;
};

}  // namespace tundro
