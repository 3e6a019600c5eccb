// A job of the job list: one send or one download, shared with the task that runs it.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <variant>
#include <vector>

#include "app/core/records.h"
#include "engine/download/download.h"
#include "engine/send/job.h"

namespace tundro::core {

// How a run ended: the send's or the download's own outcome.
using Outcome = std::variant<send::SendOutcome, download::Outcome>;
// "Done", "Failed", "Paused", "Cancelled", "NeedsSignIn", "NeedsLink", "BrowserOnly(...)".
std::string outcome_name(const Outcome& outcome);

// Which of a job's files a row of at most `max` files shows: those in flight or failed from
// the first on, then the others counting back from the last; their indexes, ascending.
std::vector<std::size_t> shown_files(std::span<const transfer::FileProgress> files,
                                     std::size_t max);

class Job {
  public:
    explicit Job(download::Download download) : job_(std::move(download)) {}
    explicit Job(send::SendJob send) : job_(std::move(send)) {}

    const std::string& id() const;
    // Runs the transfer to its end; blocks.
    Outcome run() const;
    // Stops it with the reason paused; ledger rows and partial files stay.
    void pause() const;
    // Shows a job that is not running and waits (for a grant, a sign-in) as paused; the next
    // run starts it as any paused job. Only for a job no run holds.
    void rest_paused() const;
    // Stops it for good and removes what it left (waits for a running run).
    void cancel() const;
    transfer::Transfer progress() const;
    TransferView snapshot() const;
    // The row with at most `max_files` file rows, those of shown_files; the others are never
    // copied, so a job of many files holds its lock only briefly. Counters stay whole.
    TransferView snapshot(std::size_t max_files) const;

    const download::Download* download() const { return std::get_if<download::Download>(&job_); }
    const send::SendJob* send() const { return std::get_if<send::SendJob>(&job_); }

    // Waits up to `timeout` for the next progress record; false when none came.
    class Follower {
      public:
        explicit Follower(const Job& job);
        bool next(std::stop_token stop, std::chrono::milliseconds timeout);

      private:
        std::variant<download::Subscription, send::Subscription> sub_;
    };

  private:
    std::variant<download::Download, send::SendJob> job_;
};

}  // namespace tundro::core
