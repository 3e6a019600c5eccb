/*
 * Keeps a transfer record's totals in step with its file list and turns the record into JSON.
 * recount() derives the counters from the files and has to run after they change, because
 * write_members() copies the stored counters without recomputing them. The JSON library finds both
 * to_json() overloads through argument-dependent lookup, so pushing a file into an array calls the
 * one for files. Text and paths pass through lossy_utf8() before they enter the JSON, while enum
 * values become fixed words.
 */
#include "engine/transfer/progress.h"

#include <unicode/utf8.h>

#include <algorithm>

#include "engine/text/unicode_text.h"

namespace tundro::transfer {

namespace {

template <typename T>
nlohmann::ordered_json or_null(const std::optional<T>& value) {
    return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
}

// The library's default dump() throws on ill-formed UTF-8, so the text is repaired before it is
// stored.
nlohmann::ordered_json text(const std::optional<std::string>& value) {
    return value ? nlohmann::ordered_json(lossy_utf8(*value)) : nlohmann::ordered_json(nullptr);
}

// native() has to be a narrow string here, as it is on POSIX; a wide one would not convert to the
// string view.
nlohmann::ordered_json path_text(const std::optional<std::filesystem::path>& value) {
    return value ? nlohmann::ordered_json(lossy_utf8(value->native()))
                 : nlohmann::ordered_json(nullptr);
}

nlohmann::ordered_json word_or_null(const std::optional<WaitingReason>& reason) {
    return reason ? nlohmann::ordered_json(word(*reason)) : nlohmann::ordered_json(nullptr);
}

}  // namespace

// The switches in these overloads have no default, so a compiler can warn about an enumerator
// without a word; the return after each one serves values outside the enumeration.
std::string_view word(TransferKind kind) {
    switch (kind) {
        case TransferKind::download:
            return "download";
        case TransferKind::send:
            return "send";
        case TransferKind::watch:
            return "watch";
    }
    return "download";
}

std::string_view word(TransferState state) {
    switch (state) {
        case TransferState::queued:
            return "queued";
        case TransferState::running:
            return "running";
        case TransferState::paused:
            return "paused";
        case TransferState::verifying:
            return "verifying";
        case TransferState::done:
            return "done";
        case TransferState::failed:
            return "failed";
        case TransferState::waiting:
            return "waiting";
    }
    return "queued";
}

std::string_view word(FileState state) {
    switch (state) {
        case FileState::queued:
            return "queued";
        case FileState::running:
            return "running";
        case FileState::verifying:
            return "verifying";
        case FileState::verified:
            return "verified";
        case FileState::unchecked:
            return "unchecked";
        case FileState::failed:
            return "failed";
    }
    return "queued";
}

std::string_view word(WaitingReason reason) {
    switch (reason) {
        case WaitingReason::offline:
            return "offline";
        case WaitingReason::grant:
            return "grant";
        case WaitingReason::cap:
            return "cap";
        case WaitingReason::sign_in:
            return "sign_in";
    }
    return "offline";
}

void Transfer::recount() {
    files_total = files.size();
    files_verified = files_unchecked = files_failed = 0;
    bytes_total = bytes_done = 0;
    for (const auto& f : files) {
        files_verified += f.state == FileState::verified ? 1 : 0;
        files_unchecked += f.state == FileState::unchecked ? 1 : 0;
        files_failed += f.state == FileState::failed ? 1 : 0;
        bytes_total += f.size;
        // A file reporting 120 bytes of 100 adds 100, which keeps the sum at or below bytes_total.
        bytes_done += std::min(f.bytes_done, f.size);
    }
    // Failed files are not counted as done, though their bytes still went into both sums above.
    files_done = files_verified + files_unchecked;
}

std::string lossy_utf8(std::string_view text) {
    if (unicode::is_utf8(text)) return std::string(text);
    std::string out;
    out.reserve(text.size() + 8);
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto length = static_cast<std::int32_t>(text.size());
    std::int32_t i = 0;
    while (i < length) {
        const std::int32_t start = i;
        UChar32 c = 0;
        // Moves i past one character or one ill-formed sequence, so each pass advances; the bytes
        // 61 FF 62 come out as 61 EF BF BD 62.
        U8_NEXT_OR_FFFD(bytes, i, length, c);
        if (c == 0xFFFD) {
            out += "\xEF\xBF\xBD";  // a real U+FFFD is these same bytes
        } else {
            out.append(
                text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
        }
    }
    return out;
}

// ordered_json keeps insertion order, so the order of these assignments is the order of the
// output; a key already in the row keeps its place and only its value changes.
void write_members(nlohmann::ordered_json& row, const Transfer& t) {
    row["id"] = lossy_utf8(t.id);
    row["kind"] = word(t.kind);
    row["title"] = lossy_utf8(t.title);
    row["destination"] = lossy_utf8(t.destination.native());
    row["state"] = word(t.state);
    row["waiting_reason"] = word_or_null(t.waiting_reason);
    row["bytes_done"] = t.bytes_done;
    row["bytes_total"] = t.bytes_total;
    row["rate_bps"] = t.rate_bps;
    row["eta_seconds"] = or_null(t.eta_seconds);
    row["files_total"] = t.files_total;
    row["files_done"] = t.files_done;
    row["files_verified"] = t.files_verified;
    row["files_unchecked"] = t.files_unchecked;
    row["files_failed"] = t.files_failed;
    row["mhl_path"] = path_text(t.mhl_path);
    row["error"] = text(t.error);
    row["started_at"] = t.started_at;
    row["finished_at"] = or_null(t.finished_at);
    // Starts as an array so that a transfer without files yields [] and not null.
    auto files = nlohmann::ordered_json::array();
    for (const auto& f : t.files)
        files.push_back(f);
    row["files"] = std::move(files);
}

void to_json(nlohmann::ordered_json& out, const Transfer& transfer) {
    out = nlohmann::ordered_json::object();
    write_members(out, transfer);
}

void to_json(nlohmann::ordered_json& out, const FileProgress& file) {
    out = nlohmann::ordered_json::object();
    out["path"] = lossy_utf8(file.path);
    out["size"] = file.size;
    // Written as stored, without the clamp recount() applies, so it can exceed size.
    out["bytes_done"] = file.bytes_done;
    out["state"] = word(file.state);
    out["error"] = text(file.error);
}

}  // namespace tundro::transfer
