// The upload queue of one mounted project and the values that cross between the file system,
// the queue and the app's side: what an upload replaces, how it ended, and the events the drive
// reports. The helper never uploads: its hook asks the app and waits for the answer.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <variant>

#include "base/guarded.h"
#include "base/sync.h"
#include "drive/helper/clock.h"

namespace tundro::drivefs {

// What an upload makes a new version of: an original (its tag as version, no asset) or the asset
// an earlier upload of the same save created.
struct Replaces {
    std::string path;
    std::string version;
    std::optional<std::string> asset_id;

    bool operator==(const Replaces&) const = default;
};

// {"path", "version"[, "asset_id"]} in that order; no "asset_id" key when there is none.
nlohmann::ordered_json to_json(const Replaces& r);
// "path" and "version" required; a missing or null "asset_id" is none; other keys ignored.
std::optional<Replaces> read_replaces(const nlohmann::json& value);

struct UploadRequest {
    std::string id;  // the upload id; also the snapshot's name
    std::string project_id;
    std::string rel_path;
    std::filesystem::path path;  // the snapshot to upload
    std::optional<Replaces> replaces;
    std::uint64_t size = 0;
};

struct Uploaded {
    std::string asset_id;
    std::string version_id;
};

struct UploadError {
    struct Retry {
        std::string message;
    };
    struct Fail {
        std::string message;
    };
    struct Locked {
        std::string by;
    };
    std::variant<Retry, Fail, Locked> value;
};

struct Outcome {
    struct Sent {
        std::string asset_id;
        std::string version_id;
    };
    struct Failed {
        std::string message;
    };
    struct Locked {
        std::string by;
        std::string path;            // the request's rel_path
        std::filesystem::path file;  // the snapshot, left in place
        std::uint64_t size = 0;
    };
    std::variant<Sent, Failed, Locked> value;
};

namespace upload {

struct Queued {
    bool replaces = false;
    std::uint64_t size = 0;
    std::string project_id, id, rel_path;
};
struct Progress {
    std::uint64_t sent = 0;
    std::uint64_t size = 0;
    std::string project_id, id, rel_path;
};
struct Sent {
    std::string project_id, id, rel_path, asset_id, version_id;
};
struct Retrying {
    std::uint64_t delay = 0;  // whole seconds of the wait that follows
    std::string project_id, id, rel_path, message;
};
struct Failed {
    std::string project_id, id, rel_path, message;
};
struct Refused {
    std::optional<std::string> by;
    std::string project_id, path, op, reason;
};
struct Conflict {
    std::string project_id, path, new_path, by;
};
struct RemovedLocally {
    std::string project_id, path;
};
struct Health {
    std::string project_id, state, detail;
};
// The staging folder's journal could not be written: saves since may not survive a restart.
struct StagingFailed {
    std::string project_id, message;
};

using Event = std::variant<Queued, Progress, Sent, Retrying, Failed, Refused, Conflict,
                           RemovedLocally, Health, StagingFailed>;

}  // namespace upload

// Where the drive's events go. emit may be called from any thread, also under the tree's lock,
// so it must never wait.
class Events {
  public:
    virtual ~Events() = default;
    virtual void emit(upload::Event event) = 0;
};

class UploadHook {
  public:
    using Progress = std::function<void(std::uint64_t sent)>;
    virtual ~UploadHook() = default;
    // Uploads one snapshot; `stop` ends the wait (the queue is going).
    virtual std::expected<Uploaded, UploadError> upload(const UploadRequest& request,
                                                        const Progress& progress,
                                                        std::stop_token stop) = 0;
};

// True when the snapshot may go now; false when the receiver keeps it (until the outcome is on
// disk): a snapshot still there sends the upload again under its id after a restart, which the
// app answers from its memory.
using OutcomeFn = std::function<bool(const std::string& id, Outcome outcome)>;

struct UploaderOptions {
    std::chrono::nanoseconds base_delay = std::chrono::seconds(2);
    std::chrono::nanoseconds max_delay = std::chrono::seconds(120);
    std::shared_ptr<helper::Clock> clock = helper::real_clock();  // retry waits
};

// First in, first out; one worker hands requests to the hook one at a time and retries
// temporary failures with a doubling delay, without limit. Requests still queued when the
// queue goes are dropped: the journal brings them back at the next start.
class Uploader {
  public:
    static std::shared_ptr<Uploader> create(std::shared_ptr<UploadHook> hook,
                                            std::shared_ptr<Events> events,
                                            UploaderOptions options = {});
    ~Uploader();
    Uploader(const Uploader&) = delete;
    Uploader& operator=(const Uploader&) = delete;

    // Reports Queued and appends; never waits for the upload.
    void queue(UploadRequest request);
    // Replaces the receiver of final results.
    void on_outcome(OutcomeFn callback);
    // Requests waiting, plus the one being uploaded.
    [[nodiscard]] std::size_t length() const;

  private:
    struct Key {};

  public:
    Uploader(Key, std::shared_ptr<UploadHook> hook, std::shared_ptr<Events> events,
             UploaderOptions options);

  private:
    // What the worker touches; it keeps its own reference, so an Uploader that goes on the
    // worker's own thread (its last owner dropped in an outcome) leaves nothing dangling.
    struct State;
    static void run(const std::shared_ptr<State>& state, std::stop_token stop);
    static void process(State& state, const UploadRequest& request, std::stop_token stop);

    const std::shared_ptr<State> state_;
    std::jthread worker_;
};

}  // namespace tundro::drivefs
