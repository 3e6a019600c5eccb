// A job of the job list: one send or one download, shared with the task that runs it.
#pragma once

#include <chrono>
#include <optional>
#include <stop_token>
#include <string>
#include <variant>

#include "app/core/records.h"
#include "engine/download/download.h"
#include "engine/send/job.h"

namespace tundro::core {

// How a run ended: the send's or the download's own outcome.
using Outcome = std::variant<send::SendOutcome, download::Outcome>;
// "Done", "Failed", "Paused", "Cancelled", "NeedsSignIn", "NeedsLink", "BrowserOnly(...)".
std::string outcome_name(const Outcome& outcome);

class Job {
  public:
    explicit Job(download::Download download) : job_(std::move(download)) {}
    explicit Job(send::SendJob send) : job_(std::move(send)) {}

    const std::string& id() const;
    // Runs the transfer to its end; blocks.
    Outcome run() const;
    // Stops it with the reason paused; ledger rows and partial files stay.
    void pause() const;
    // Stops it for good and removes what it left (waits for a running run).
    void cancel() const;
    transfer::Transfer progress() const;
    TransferView snapshot() const;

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
