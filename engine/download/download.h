// A download of a review link or of a selection of project assets into a local folder: range by
// range into partial files, resumable across quits through the ledger, each file read back and
// checked against the service's MD5, and the whole finished with an ASC MHL hash list.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/sync.h"
#include "engine/download/assets.h"
#include "engine/fileref/fileref.h"
#include "engine/ledger/ledger.h"
#include "engine/paths/io_error.h"
#include "engine/reviewlink/client.h"
#include "engine/service/error.h"
#include "engine/transfer/progress.h"
#include "engine/transfer/rate.h"

namespace tundro::download {

struct DownloadTuning {
    std::chrono::seconds grant_margin{600};
    std::chrono::milliseconds backoff_base{1000};
    std::chrono::milliseconds backoff_cap{30000};
    std::chrono::milliseconds sync_every{3000};
    std::uint64_t range_size = 33554432;
    std::uint64_t ranges_initial = 16;
    std::uint64_t ranges_max = 64;
    std::uint64_t pool_idle = 64;
    std::uint64_t files_at_once = 3;
    std::uint64_t write_unit = 4194304;
    std::uint64_t unsynced_max = 16;
    std::uint32_t server_retries = 6;
    std::uint32_t checksum_retries = 1;
};

struct DownloadOptions {
    std::filesystem::path destination;
    std::filesystem::path data_dir;  // where the ledger lives
    std::string title;
    std::string hostname;  // the hash list's creator host
    // The files of an asset selection; none for a review link, which fetches what it offers.
    std::optional<std::vector<fileref::FileRef>> selection;
    DownloadTuning tuning;
};

// What a thread of a download is for.
enum class ThreadFor { ticker, file, range, read_back, report };

// What a download takes from outside besides the service: clocks, the wait between retries and
// the HTTP client's settings. Tests replace them to run time-dependent rules in milliseconds.
struct Environment {
    std::function<transfer::Instant()> now = [] { return transfer::Clock::now(); };
    std::function<std::int64_t()> unix_now;  // unix seconds; the system clock when empty
    // Waits `delay`; false when `stop` fired first.
    std::function<bool(std::stop_token, std::chrono::milliseconds)> sleep;
    std::chrono::milliseconds read_timeout{30000};  // no byte moving for this long
    std::string ca_file;                            // certificate authorities (tests)
    // Starts each thread of a download (std::jthread when empty); tests make it throw
    // std::system_error as a system out of threads does.
    std::function<std::jthread(ThreadFor, std::function<void(std::stop_token)>)> spawn;
};

// Why a download stopped before its end.
struct Stop {
    enum class Kind { paused, cancelled, needs_link, browser_only, failed };
    Kind kind = Kind::paused;
    std::optional<BrowserOnlyReason> reason;  // browser_only
    std::string text;                         // failed
    bool operator==(const Stop&) const = default;
};

struct Outcome {
    enum class Kind { done, failed, paused, cancelled, needs_link, browser_only };
    Kind kind = Kind::done;
    std::optional<BrowserOnlyReason> reason;  // browser_only
    bool operator==(const Outcome&) const = default;
};

// A review link or an asset selection.
class Source {
  public:
    explicit Source(std::shared_ptr<const ReviewLink> link) : link_(std::move(link)) {}
    explicit Source(std::shared_ptr<const AssetFiles> files) : files_(std::move(files)) {}

    const ReviewLink* link() const { return link_.get(); }
    const AssetFiles* assets() const { return files_.get(); }
    // The review link's id or the selection's id.
    std::string key() const;

  private:
    std::shared_ptr<const ReviewLink> link_;
    std::shared_ptr<const AssetFiles> files_;
};

class Inner;

// Receives the progress record as it changes; only the latest value is kept.
class Subscription {
  public:
    Subscription(std::shared_ptr<const base::Watch<transfer::Transfer>> watch, std::uint64_t seen)
        : watch_(std::move(watch)), seen_(seen) {}
    // The next record published after the last one seen; none when stopped.
    std::optional<transfer::Transfer> next(std::stop_token stop);
    template <typename Rep, typename Period>
    std::optional<transfer::Transfer> next_for(std::stop_token stop,
                                               std::chrono::duration<Rep, Period> timeout) {
        auto s = watch_->wait_changed_for(std::move(stop), seen_, timeout);
        if (!s) return std::nullopt;
        seen_ = s->version;
        return std::move(s->value);
    }

  private:
    std::shared_ptr<const base::Watch<transfer::Transfer>> watch_;
    std::uint64_t seen_;
};

// A handle on one download; copies refer to the same download.
class Download {
  public:
    static std::expected<Download, Error> create(std::shared_ptr<const ReviewLink> link,
                                                 DownloadOptions options, Environment env = {});
    static std::expected<Download, Error> for_assets(std::shared_ptr<const AssetFiles> files,
                                                     DownloadOptions options, Environment env = {});
    static std::expected<Download, Error> from_source(Source source, DownloadOptions options,
                                                      Environment env = {});

    const std::string& id() const;
    // Runs the download to its end or its stop; one run at a time, a second waits.
    Outcome run() const;
    // Asks a running download to stop; its files and ledger rows stay for the next run.
    void pause() const;
    // Stops for good, waits for a running run, deletes partial files and ledger rows.
    void cancel() const;
    transfer::Transfer snapshot() const;
    Subscription subscribe() const;

    const std::shared_ptr<Inner>& inner() const { return inner_; }

  private:
    explicit Download(std::shared_ptr<Inner> inner) : inner_(std::move(inner)) {}
    std::shared_ptr<Inner> inner_;
};

// 16 lower-case hex digits of SHA-256(key, "\n", destination as UTF-8): the same source into
// the same folder is always the same download.
std::string transfer_id(std::string_view source_key, const std::filesystem::path& destination);

// Every saved download, newest first.
std::expected<std::vector<TransferRow>, Error> saved_transfers(
    const std::filesystem::path& data_dir);
// (file key, path) of a saved download's files, in file order.
std::expected<std::vector<std::pair<std::string, std::string>>, Error> saved_files(
    const std::filesystem::path& data_dir, std::string_view transfer_id);

// Creates the destination folder; never follows or replaces a symbolic link there.
std::expected<void, IoError> make_folder(const std::filesystem::path& folder);
// The sentence the user reads for a disk error.
std::string io_text(const IoError& error);
std::int64_t now_unix();

}  // namespace tundro::download
