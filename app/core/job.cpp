/*
 * Gives sends and downloads one interface by visiting the variant each job holds, so the job list
 * need not know which kind it runs. Control calls such as run, pause and cancel go straight to the
 * held object, and the snapshots turn its record into a row with the fields that kind has. A
 * capped snapshot first picks file indexes with shown_files, then copies just those rows while the
 * model lock is held. A Follower holds a subscription of the matching kind and reports whether a
 * new record came in time.
 */
#include "app/core/job.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "base/overload.h"
#include "engine/download/inner.h"
#include "engine/send/inner.h"

namespace tundro::core {
namespace {

// Turns an empty string into no value, so a row can tell a missing title from one to show.
std::optional<std::string> present(std::string text) {
    if (text.empty()) return std::nullopt;
    return text;
}

std::string download_outcome_name(const download::Outcome& outcome) {
    using K = download::Outcome::Kind;
    switch (outcome.kind) {
        case K::done:
            return "Done";
        case K::failed:
            return "Failed";
        case K::paused:
            return "Paused";
        case K::cancelled:
            return "Cancelled";
        case K::needs_link:
            return "NeedsLink";
        case K::browser_only:
            return outcome.reason ? fmt::format("BrowserOnly({})", to_name(*outcome.reason))
                                  : std::string("BrowserOnly");
    }
    // Reached only by a value outside the listed kinds. The switch has no default, so a compiler
    // can warn when a new kind lacks a name.
    return "Failed";
}

// Failed files count as in flight, which gives them the same priority in a capped row as running
// and verifying ones.
bool in_flight(transfer::FileState state) {
    using transfer::FileState;
    return state == FileState::running || state == FileState::verifying ||
           state == FileState::failed;
}

// The record with only the chosen file rows. Member by member, so that the whole file list is
// never copied; a member added to the record belongs here too.
transfer::Transfer capped_copy(const transfer::Transfer& full, std::size_t max) {
    // When every file fits, a plain copy does the job and the choice of rows is skipped.
    if (full.files.size() <= max) return full;
    transfer::Transfer out;
    out.id = full.id;
    out.kind = full.kind;
    out.title = full.title;
    out.destination = full.destination;
    out.state = full.state;
    out.waiting_reason = full.waiting_reason;
    out.bytes_done = full.bytes_done;
    out.bytes_total = full.bytes_total;
    out.rate_bps = full.rate_bps;
    out.eta_seconds = full.eta_seconds;
    out.files_total = full.files_total;
    out.files_done = full.files_done;
    out.files_verified = full.files_verified;
    out.files_unchecked = full.files_unchecked;
    out.files_failed = full.files_failed;
    out.mhl_path = full.mhl_path;
    out.error = full.error;
    out.started_at = full.started_at;
    out.finished_at = full.finished_at;
    // The indexes come back ascending, so the chosen rows keep the order they have in the full
    // record.
    const auto shown = shown_files(full.files, max);
    out.files.reserve(shown.size());
    for (const auto i : shown)
        out.files.push_back(full.files[i]);
    return out;
}

TransferView row_of(const send::SendJob& s, transfer::Transfer record) {
    TransferView row;
    row.transfer = std::move(record);
    row.link_title = present(s.link_title());
    row.project_name = present(s.project_name());
    if (auto to = s.to(); !to.empty()) row.to = std::move(to);
    row.members_only = s.members_only();
    row.upload = s.is_library();
    return row;
}

// Sets just the download's own field; the fields that describe a send keep their defaults.
TransferView row_of(const download::Download& d, transfer::Transfer record) {
    TransferView row;
    row.transfer = std::move(record);
    row.project_download = d.inner()->is_selection();
    return row;
}

}  // namespace

// Fills the result in two passes and then merges them. With six files, max 4 and only file 4
// running, the first pass gives 4, the second 5, 3, 2; reversed that is 2, 3, 5, and the merge
// yields 2, 3, 4, 5.
std::vector<std::size_t> shown_files(std::span<const transfer::FileProgress> files,
                                     std::size_t max) {
    std::vector<std::size_t> shown;
    if (files.size() <= max) {
        shown.resize(files.size());
        for (std::size_t i = 0; i < files.size(); ++i)
            shown[i] = i;
        return shown;
    }
    shown.reserve(max);
    // If more than max files are in flight, the earliest ones fill the list and the second pass
    // adds nothing.
    for (std::size_t i = 0; i < files.size() && shown.size() < max; ++i) {
        if (in_flight(files[i].state)) shown.push_back(i);
    }
    const std::size_t first_others = shown.size();
    // The counter runs one above the index because an unsigned value cannot drop below zero to end
    // the loop.
    for (std::size_t i = files.size(); i > 0 && shown.size() < max; --i) {
        if (!in_flight(files[i - 1].state)) shown.push_back(i - 1);
    }
    // The others were taken from the end backwards.
    std::reverse(shown.begin() + static_cast<std::ptrdiff_t>(first_others), shown.end());
    // The merge needs both halves sorted: the first is ascending from the forward scan, the second
    // through the reversal above.
    std::ranges::inplace_merge(shown, shown.begin() + static_cast<std::ptrdiff_t>(first_others));
    return shown;
}

std::string outcome_name(const Outcome& outcome) {
    return std::visit(base::Overload{
                          [](send::SendOutcome o) { return std::string(send::to_string(o)); },
                          [](const download::Outcome& o) { return download_outcome_name(o); },
                      },
                      outcome);
}

const std::string& Job::id() const {
    // The return type is spelled out because plain auto would return a copy, and the caller would
    // get a reference to a dead temporary.
    return std::visit([](const auto& j) -> const std::string& { return j.id(); }, job_);
}

Outcome Job::run() const {
    // Both branches must convert to Outcome, since std::visit needs one return type and the two
    // kinds end with different ones.
    return std::visit([](const auto& j) -> Outcome { return j.run(); }, job_);
}

void Job::pause() const {
    std::visit([](const auto& j) { j.pause(); }, job_);
}

void Job::rest_paused() const {
    const auto rest = [](transfer::Transfer& t) {
        // Any other state is left as it is, so calling this on a job that is already paused or
        // finished changes nothing.
        if (t.state != transfer::TransferState::waiting) return;
        t.state = transfer::TransferState::paused;
        t.waiting_reason.reset();
    };
    if (const auto* s = send()) {
        // The temporary lock lives until the end of the statement, so the state and its reason
        // change together under it.
        rest(s->inner()->model.lock()->transfer);
    } else {
        rest(std::get<download::Download>(job_).inner()->model_.lock()->transfer);
    }
}

void Job::cancel() const {
    std::visit([](const auto& j) { j.cancel(); }, job_);
}

transfer::Transfer Job::progress() const {
    return std::visit([](const auto& j) { return j.snapshot(); }, job_);
}

TransferView Job::snapshot() const {
    if (const auto* s = send()) return row_of(*s, s->snapshot());
    const auto& d = std::get<download::Download>(job_);
    return row_of(d, d.snapshot());
}

TransferView Job::snapshot(std::size_t max_files) const {
    // The record is copied under the model lock alone; the rest of the row takes other locks.
    if (const auto* s = send()) {
        // The lock ends with this statement, before row_of asks the job for its other fields.
        auto record = capped_copy(s->inner()->model.lock()->transfer, max_files);
        return row_of(*s, std::move(record));
    }
    const auto& d = std::get<download::Download>(job_);
    auto record = capped_copy(d.inner()->model_.lock()->transfer, max_files);
    return row_of(d, std::move(record));
}

// Subscribes at construction, not at the first call of next.
Job::Follower::Follower(const Job& job)
    : sub_(std::visit(
          [](const auto& j) -> std::variant<download::Subscription, send::Subscription> {
              return j.subscribe();
          },
          job.job_)) {}

bool Job::Follower::next(std::stop_token stop, std::chrono::milliseconds timeout) {
    return std::visit([&](auto& s) { return s.next_for(stop, timeout).has_value(); }, sub_);
}

}  // namespace tundro::core
