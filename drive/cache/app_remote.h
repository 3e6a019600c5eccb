// Remote reads through addresses the app grants: per file, a signed address asked for by a
// numbered "need_url" request, kept until shortly before it expires, refreshed once when the
// server refuses it (401/403).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <vector>

#include "base/guarded.h"
#include "drive/cache/remote.h"
#include "drive/cache/stats.h"

namespace tundro::cache {

// Why a wait for the app's answer ended without one.
enum class AskEnd { timed_out, closed, cancelled };

// The helper's numbered requests as file addresses need them.
class AppAsker {
  public:
    virtual ~AppAsker() = default;
    // Writes `event` as a numbered request and waits for the app's answer within `limit`; the
    // request is withdrawn however the wait ends, so a late answer finds nobody waiting.
    virtual std::expected<nlohmann::json, AskEnd> ask(nlohmann::json event, std::stop_token stop,
                                                      std::chrono::milliseconds limit) = 0;
};

struct AppRemoteOptions {
    Duration stall = std::chrono::milliseconds(1500);
    std::chrono::milliseconds answer_within{20'000};
    // Whole unix seconds now (tests move it).
    std::function<std::int64_t()> now{};
    // Settings of the client beyond the fixed ones (tests: the stand-in's CA file).
    base::HttpOptions http{};
};

class AppRemote : public Remote {
  public:
    // Entry k pairs files[k] with ids[k]; the shorter list sets the length.
    AppRemote(std::shared_ptr<AppAsker> asker, std::string project_id, std::vector<FileInfo> files,
              std::vector<std::string> ids, std::shared_ptr<Stats> stats,
              AppRemoteOptions options = {});

    [[nodiscard]] std::vector<FileInfo> files() const override;
    Fetched fetch(std::size_t file, std::uint64_t start, std::uint64_t end, std::stop_token stop,
                  const Consumer& consumer) override;
    Fetched probe() override;

    // An address for the file; with `stale`, one other than that refused one.
    std::expected<std::string, FetchError> url(std::stop_token stop, std::size_t file,
                                               const std::optional<std::string>& stale);
    // The cached address while more than 60 s of it are left (or it has no known expiry).
    [[nodiscard]] std::optional<std::string> fresh(std::size_t file) const;

  private:
    struct Grant {
        std::string url;
        std::int64_t expiry = 0;  // unix seconds; 0: unknown
    };
    struct File {
        std::string id;
        FileInfo info;
        mutable std::shared_mutex grant_mutex;
        std::optional<Grant> grant;
        EtagSlot etag;
        // One address request per file at a time.
        base::Guarded<bool> turn_taken;
        std::condition_variable_any turn_free;
    };
    std::expected<std::string, FetchError> read_answer(File& f, const nlohmann::json& answer);

    const std::shared_ptr<AppAsker> asker_;
    const std::string project_id_;
    std::vector<std::unique_ptr<File>> files_;
    const std::shared_ptr<Stats> stats_;
    const AppRemoteOptions options_;
    const RangeClient client_;
};

}  // namespace tundro::cache
