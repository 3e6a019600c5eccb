// A send: one upload of local files to a review link or a project library. SendJob is the
// handle the application core and the watch folders hold; every copy shares one send.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "base/sync.h"
#include "engine/ledger/ledger.h"
#include "engine/send/people.h"
#include "engine/send/plan.h"
#include "engine/service/error.h"
#include "engine/service/send_api.h"
#include "engine/transfer/progress.h"
#include "engine/transfer/rate.h"

namespace tundro::send {

using transfer::Instant;

// The send's time: the monotonic instant and the waits of retries. Tests pass a clock of their
// own so that back-off waits take no real time.
class Clock {
  public:
    virtual ~Clock() = default;
    virtual Instant now() const = 0;
    // Waits `d`; false when `stop` fired first (or had fired).
    virtual bool sleep(std::stop_token stop, std::chrono::nanoseconds d) const = 0;
};

// The steady clock and real waits.
std::shared_ptr<const Clock> system_clock();

// What a thread of a send is for (address: part addresses asked for ahead of the parts; hash:
// the check of a growing file's sent parts against its final bytes).
enum class SendThread { ticker, file, part, address, abandon, hash };

struct SendTuning {
    using seconds = std::chrono::seconds;
    using millis = std::chrono::milliseconds;

    millis backoff_base = seconds(1);
    millis backoff_cap = seconds(30);
    seconds url_reuse = seconds(3000);  // a cached part address is reused while younger
    millis quiet = seconds(3);          // a growing file is finished once unchanged this long
    millis grow_poll = millis(500);
    std::size_t parts_start = 16;  // part uploads in flight at the start, and the floor
    std::size_t parts_max = 64;    // most part uploads in flight
    std::size_t pool_idle = 64;    // idle connections per host; bounds the two above
    std::size_t files_at_once = 3;
    std::size_t read_chunk = 262'144;  // never below 4096
    std::uint32_t status_retries = 8;
    std::uint32_t forbidden_retries = 3;
    bool check_writers = true;
    // Longest wait for data from the storage while a part is sent.
    millis read_timeout = seconds(120);
    std::shared_ptr<const Clock> clock = system_clock();
    // Starts each thread of a send (std::jthread when empty); tests make it throw
    // std::system_error as a system out of threads does.
    std::function<std::jthread(SendThread, std::function<void(std::stop_token)>)> spawn;
};

enum class SendOutcome { Done, Failed, Paused, Cancelled, NeedsSignIn };
std::string_view to_string(SendOutcome outcome);

// An asset that a video upload of the send created.
struct CreatedAsset {
    std::string path{};
    std::string asset_id{};
    std::string revision_id{};
    std::string media_asset_id{};
    bool operator==(const CreatedAsset&) const = default;
};

// A person to e-mail about a review-link send.
struct Recipient {
    std::string name{};
    std::string email{};  // as typed
    std::optional<std::string> user_id{};
};

// The destination review link of a send from dropped paths.
struct LinkChoice {
    struct Existing {
        std::string id;
    };
    struct New {
        std::string title;
    };
    std::variant<Existing, New> choice{};
};

struct SendOptions {
    LinkChoice link{};
    std::filesystem::path ledger_dir{};
    std::vector<std::filesystem::path> paths{};
    std::string org_id{};
    std::string project_id{};
    std::string project_name{};
    std::string link_title{};
    std::vector<Recipient> to{};
    std::optional<std::string> tz{};
    SendTuning tuning{};
    bool members_only = false;
};

struct LibraryOptions {
    std::filesystem::path ledger_dir{};
    std::string org_id{};
    std::string project_id{};
    std::string project_name{};
    std::string link_title{};
    std::optional<std::string> deliverable_id{};
    std::optional<std::string> root_folder_id{};
    std::optional<std::string> asset_id{};
    std::optional<std::string> device_id{};
    SendTuning tuning{};
    std::map<std::string, std::string, std::less<>> folders{};
};

// A watch folder's settled batch.
struct Batch {
    std::string id{};
    std::filesystem::path ledger_dir{};
    std::string watch_id{};
    std::filesystem::path folder{};
    std::string name{};
    std::string org_id{};
    std::string project_id{};
    std::string project_name{};
    std::string link_id{};
    std::string link_title{};
    std::optional<std::string> root_folder_id{};
    std::optional<std::string> tz{};
    SendTuning tuning{};
};

class Inner;

// Receives each new progress record of a send; the record present when it subscribed counts
// as seen.
class Subscription {
  public:
    // The next record published after the last one seen; none when `stop` fired.
    std::optional<transfer::Transfer> next(std::stop_token stop);
    std::optional<transfer::Transfer> next_for(std::stop_token stop,
                                               std::chrono::milliseconds timeout);

  private:
    friend class SendJob;
    Subscription(std::shared_ptr<Inner> inner, std::uint64_t seen)
        : inner_(std::move(inner)), seen_(seen) {}
    std::shared_ptr<Inner> inner_;
    std::uint64_t seen_;
};

class SendJob {
  public:
    // Creating sends; nothing is left in the ledger when one is refused.
    static std::expected<SendJob, SendError> create(SendApi api, SendOptions options);
    static std::expected<SendJob, SendError> create_library(SendApi api, LibraryOptions options,
                                                            std::span<const Planned> files);
    static std::expected<SendJob, SendError> create_batch(SendApi api, Batch batch,
                                                          std::span<const Planned> files);
    static std::expected<SendJob, SendError> create_planned(
        SendApi api, const std::filesystem::path& ledger_dir, SendRow row,
        std::span<const Planned> files, std::vector<SendRecipientRow> recipients,
        std::optional<std::string> tz, SendTuning tuning);

    // Reopens a send the ledger kept.
    static std::expected<SendJob, Error> load(SendApi api, const std::filesystem::path& ledger_dir,
                                              std::string_view id, SendTuning tuning);

    // Builds the running send from its ledger rows; never fails.
    static SendJob with(SendApi api, Ledger ledger, SendRow row, std::optional<std::string> tz,
                        SendTuning tuning);

    // One run; blocks until it ends. A second run of the same send waits for the first.
    SendOutcome run() const;
    // Tells the current run to stop; a queued send shows paused at once.
    void pause() const;
    // Ends the send for good: waits for a running run, abandons open uploads, removes the send
    // from the ledger.
    void cancel() const;
    // E-mails recipients again, those that failed included.
    void retry_emails() const;

    transfer::Transfer snapshot() const;
    Subscription subscribe() const;

    void detach_watch() const;
    bool is_library() const;
    std::string link_title() const;
    std::string project_name() const;
    bool members_only() const;
    bool emails_pending() const;
    std::optional<std::string> root_folder_id() const;
    bool stopped_at_cap() const;
    std::vector<RecipientView> to() const;
    std::vector<CreatedAsset> created() const;

    const std::string& id() const;
    const std::shared_ptr<Inner>& inner() const { return inner_; }

  private:
    explicit SendJob(std::shared_ptr<Inner> inner) : inner_(std::move(inner)) {}
    std::shared_ptr<Inner> inner_;
};

// Every send the ledger keeps, newest first.
std::expected<std::vector<SendRow>, Error> saved_sends(const std::filesystem::path& ledger_dir);

// "Couldn't email a, b and c.", or none for no address.
std::optional<std::string> email_line(std::span<const std::string> addresses);

// The text a recipient shows for a refused e-mail.
std::string email_error_text(const SendError& error);

}  // namespace tundro::send
