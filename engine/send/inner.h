// The shared state of one send and the steps of its pipeline. Private to the send engine: the
// job, its run loop, its file tasks and their part tasks all hold one Inner.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/guarded.h"
#include "base/http.h"
#include "base/sync.h"
#include "engine/ledger/ledger.h"
#include "engine/send/failures.h"
#include "engine/send/growing.h"
#include "engine/send/job.h"
#include "engine/send/prepared.h"
#include "engine/transfer/inflight.h"

namespace tundro::send {

// Everything the user sees of a send.
struct Model {
    transfer::Transfer transfer{};
    transfer::Rate rate{};
    Instant last_progress{};
    std::unordered_map<std::string, std::size_t> index{};  // file key -> position in files
    std::uint64_t moved = 0;                               // bytes counted since the job was built
    std::uint64_t offline_waiters = 0;
};

struct FinishedPart {
    std::uint64_t number = 0;
    std::string etag{};
    std::uint64_t size = 0;
};

// One opened upload of one file, shared by the file task and its part tasks.
struct FileUpload {
    std::string key{};
    std::string upload_id{};
    std::string content_type{};
    std::optional<std::string> send_ref{};
    std::uint64_t part_size = 0;
    std::uint64_t part_count = 0;
    std::uint64_t total = 0;
    // Part addresses and when the service handed them out, each lock held only to read or
    // change the map: a part whose address is cached never waits for a request under way.
    base::Guarded<std::map<std::uint64_t, std::pair<std::string, Instant>>> urls{};
    // Held across a whole address request, so the requests of one file go one at a time.
    std::mutex asking{};
    base::Guarded<std::deque<FinishedPart>> finished{};  // sent, not yet reported
    base::Guarded<std::set<std::uint64_t>> pending{};    // still to send
    std::atomic<std::uint64_t> known_size{0};
    bool video = false;
    bool single = false;
    bool growing = false;

    // Bytes of part n (from 1).
    std::uint64_t part_len(std::uint64_t n) const;
};

// The open step's result when the service already holds the whole file.
struct AlreadyComplete {};
using Opened = std::variant<std::shared_ptr<FileUpload>, AlreadyComplete>;

// A growing upload's steps: the service would not take growth; the file stopped growing at
// `last`; the file shrank; and the ends of finishing.
struct Refused {};
using GrowingOpened = std::variant<std::shared_ptr<FileUpload>, Refused>;
struct StoppedGrowing {
    growing::Stat last;
};
struct Shrank {};
using Followed = std::variant<StoppedGrowing, Shrank>;
enum class Finished { done, follow_again, give_up };

namespace growing {
// The upload of a file still being written: a media asset that the service keeps open for
// growth, with `part_count` parts of `part_size` at most.
std::shared_ptr<FileUpload> growing_upload(const SendFileRow& row, std::string upload_id,
                                           std::uint64_t part_size, std::uint64_t part_count,
                                           std::uint64_t total, std::uint64_t known_size);
}  // namespace growing

class Inner;

// Counts one step of the send as waiting to retry while it lives.
class Offline {
  public:
    explicit Offline(std::shared_ptr<Inner> send);
    ~Offline();
    Offline(const Offline&) = delete;
    Offline& operator=(const Offline&) = delete;

  private:
    std::shared_ptr<Inner> send_;
};

using ServiceCall = std::function<std::expected<nlohmann::json, SendError>(std::stop_token)>;

class Inner : public std::enable_shared_from_this<Inner> {
  public:
    struct StopState {
        std::stop_source source;
        std::optional<Stop> reason;
    };

    Inner(SendApi api, Ledger ledger, SendRow row, std::optional<std::string> tz, SendTuning tuning,
          std::vector<SendRecipientRow> recipients, transfer::Transfer record);

    const std::string id;
    const SendApi api;
    const std::optional<std::string> tz;
    const SendTuning tuning;
    const base::HttpClient client;
    base::Watch<transfer::Transfer> channel;
    base::Guarded<Ledger> ledger;
    base::Guarded<SendRow> row;
    base::Guarded<std::vector<SendRecipientRow>> recipients;
    base::Guarded<Model> model;
    transfer::InFlight inflight;
    const std::size_t file_slots;
    std::mutex run_lock;  // held for a whole run, cancel or e-mail pass
    base::Guarded<StopState> stop;
    base::Guarded<std::set<std::string, std::less<>>> completing;
    base::Guarded<std::map<std::string, CreatedAsset, std::less<>>> created;
    // The row in memory holds a link that prepare made for this send and the ledger has not
    // taken yet: no file goes into it until a write of the row succeeds.
    std::atomic<bool> link_unrecorded{false};

    Instant now() const { return tuning.clock->now(); }
    // A std::system_error from it means the system has no thread to give.
    std::jthread spawn(SendThread what, std::function<void(std::stop_token)> body) const;

    // The model.
    void publish();
    void set_file(const std::string& key, transfer::FileState state,
                  std::optional<std::string> error);
    void set_file_size(const std::string& key, std::uint64_t size);
    void set_file_bytes(const std::string& key, std::uint64_t bytes);
    void add_bytes(const std::string& key, std::int64_t delta);
    void set_max_parts(std::optional<std::uint64_t> count);
    void show_email_error();

    // Retries.
    std::chrono::nanoseconds backoff(std::uint32_t attempt) const;
    Offline offline();
    bool sleep(std::chrono::nanoseconds d, std::stop_token stop) const;
    static FileErr ledger_err(const LedgerError& e);
    // A service call that retries the three transient refusals without limit.
    std::expected<nlohmann::json, Fail> call(std::stop_token stop, const ServiceCall& make);

    // Rows.
    // Changes the row in memory and writes it; whether the ledger took it.
    LedgerResult<void> save_row(const std::function<void(SendRow&)>& change);
    void restore_view();

    // Steps of a run.
    SendOutcome run();
    // The ticker and the file tasks of one run; how it stopped, if it did.
    std::optional<Stop> run_files(std::stop_token token, std::stop_source run_source);
    // Records the run's end and says how it ended.
    SendOutcome finish(const std::optional<Stop>& result);
    void ticker(std::stop_token stop);
    std::expected<Prepared, FileErr> prepare(std::stop_token stop);
    std::optional<Stop> file_task(SendFileRow row, const Prepared& prepared, std::stop_token stop);
    std::expected<void, FileErr> send_file(SendFileRow& row, const Prepared& prepared,
                                           std::stop_token stop);
    std::expected<void, FileErr> check_local(const SendFileRow& row) const;

    // Opening an upload and its part addresses.
    std::expected<Opened, FileErr> open_upload(SendFileRow& row, const Prepared& prepared,
                                               std::stop_token stop);
    std::expected<std::string, FileErr> url_for(FileUpload& upload, std::uint64_t n, bool refresh,
                                                std::stop_token stop);
    std::expected<void, FileErr> check_url(std::string_view address) const;

    // Parts, completion, abandoning.
    std::expected<void, FileErr> put_parts(const std::shared_ptr<FileUpload>& upload,
                                           const SendFileRow& row, std::stop_token stop);
    std::expected<void, FileErr> put_part(FileUpload& upload, std::stop_token stop,
                                          const std::string& local_path, std::uint64_t n);
    // put_part where an exception becomes "The upload stopped unexpectedly.".
    std::expected<void, FileErr> attempt_part(FileUpload& upload, std::stop_token stop,
                                              const std::string& local_path, std::uint64_t n);
    // attempt_part in a part task that holds one in-flight slot, and gives the slot back.
    std::expected<void, FileErr> part_task(FileUpload& upload, std::stop_token stop,
                                           const std::string& local_path, std::uint64_t n);
    std::expected<void, FileErr> complete(FileUpload& upload, std::stop_token stop);
    void abandon(SendFileRow& row);

    // Files still being written: sent as they grow, checked and completed once quiet, or sent
    // over as ordinary files.
    std::expected<void, FileErr> send_growing(SendFileRow& row, const Prepared& prepared,
                                              std::stop_token stop);
    std::expected<GrowingOpened, FileErr> open_growing(SendFileRow& row, const Prepared& prepared,
                                                       std::stop_token stop,
                                                       const std::string& path);
    std::expected<Opened, FileErr> resume_growing(SendFileRow& row, const std::string& upload_id,
                                                  std::stop_token stop);
    std::expected<Followed, FileErr> follow(const std::shared_ptr<FileUpload>& upload,
                                            const std::string& path, std::stop_token stop);
    std::expected<Finished, FileErr> finish_growing(const FileUpload& upload, SendFileRow& row,
                                                    growing::Stat last, std::stop_token stop);
    // Waits until the file is quiet and makes its row an ordinary file's; ends with a restart.
    FileErr send_plain(SendFileRow& row, const std::string& path, std::stop_token stop);
    void abandon_unfinished();
    void cancel();

    // E-mails.
    void email(bool retry_failed);
    std::expected<nlohmann::json, SendError> try_email(const ServiceCall& make);
    void set_recipient(const std::string& email, std::string_view state,
                       std::optional<std::string> error);

  private:
    std::expected<Opened, FileErr> resume(SendFileRow& row, const Prepared& prepared,
                                          std::stop_token stop);
    std::expected<Opened, FileErr> open_new(SendFileRow& row, const Prepared& prepared,
                                            std::stop_token stop);
    std::expected<Opened, FileErr> opened_video(SendFileRow& row, const nlohmann::json& answer);
    std::expected<Opened, FileErr> opened_file(SendFileRow& row, const nlohmann::json& answer);
    std::expected<void, FileErr> take_urls(FileUpload& upload, const nlohmann::json& answer);
    // Records a resumed media-asset upload and the parts its answer says the service holds.
    std::expected<void, FileErr> record_resumed(const SendFileRow& row,
                                                const std::string& upload_id,
                                                std::uint64_t part_size, std::uint64_t part_count,
                                                const nlohmann::json& answer);
    std::shared_ptr<FileUpload> make_upload(const SendFileRow& row, std::string upload_id,
                                            std::optional<std::string> send_ref, bool single,
                                            std::uint64_t part_size, std::uint64_t part_count);
};

// Converts one ledger state word to the file state a send shows.
transfer::FileState file_state_of(std::string_view word);

}  // namespace tundro::send
