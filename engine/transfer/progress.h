// The one progress record of a send or a download and of each of its files, and its JSON form.
// A job changes its record only under its own model lock and publishes copies.
#pragma once

#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tundro::transfer {

enum class TransferKind { download, send, watch };
enum class TransferState { queued, running, paused, verifying, done, failed, waiting };
enum class FileState { queued, running, verifying, verified, unchecked, failed };
enum class WaitingReason { offline, grant, cap, sign_in };

// The JSON words: "download", "running", "verified", "sign_in", ...
std::string_view word(TransferKind kind);
std::string_view word(TransferState state);
std::string_view word(FileState state);
std::string_view word(WaitingReason reason);

struct FileProgress {
    std::string path;  // relative to the job's root, as the user sees it
    std::uint64_t size = 0;
    std::uint64_t bytes_done = 0;
    FileState state = FileState::queued;
    std::optional<std::string> error;

    bool operator==(const FileProgress&) const = default;
};

struct Transfer {
    std::string id;
    TransferKind kind = TransferKind::download;
    std::string title;
    std::filesystem::path destination;  // downloads: the folder; sends: the destination text
    TransferState state = TransferState::queued;
    std::optional<WaitingReason> waiting_reason;  // only while waiting
    std::uint64_t bytes_done = 0;
    std::uint64_t bytes_total = 0;
    std::uint64_t rate_bps = 0;
    std::optional<std::uint64_t> eta_seconds;
    std::uint64_t files_total = 0;
    std::uint64_t files_done = 0;  // verified + unchecked
    std::uint64_t files_verified = 0;
    std::uint64_t files_unchecked = 0;
    std::uint64_t files_failed = 0;
    std::optional<std::filesystem::path> mhl_path;
    std::optional<std::string> error;
    std::int64_t started_at = 0;  // unix seconds
    std::optional<std::int64_t> finished_at;
    std::vector<FileProgress> files;

    // Recomputes the file and byte counters from `files` (each file counts at most its size);
    // rate, remaining time, state and waiting reason are left alone.
    void recount();

    bool operator==(const Transfer&) const = default;
};

// Writes the record's members, in their fixed order and every one present (absent values as
// null), into `row`, which the caller may surround with members of its own. Text that is not
// UTF-8 (a path from the disk) is written with U+FFFD in place of the ill-formed bytes, so
// the record always serializes.
void write_members(nlohmann::ordered_json& row, const Transfer& transfer);

// An object holding only the record's members.
void to_json(nlohmann::ordered_json& out, const Transfer& transfer);
void to_json(nlohmann::ordered_json& out, const FileProgress& file);

// The text with each ill-formed UTF-8 sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view text);

}  // namespace tundro::transfer
