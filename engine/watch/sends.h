// What watch folders need of the send engine: create a batch's send, reopen a recorded one,
// and run, pause and read it. The send engine (or the app core for it) implements this; the
// folder never starts a send any other way.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/service/send_error.h"
#include "engine/transfer/progress.h"

namespace tundro::watch {

enum class SendOutcome { done, failed, paused, cancelled, needs_sign_in };

// One file of a batch as the send should carry it.
struct PlannedFile {
    std::filesystem::path local_path;
    std::string rel_path;     // "folder/name" inside the link
    std::string folder_path;  // empty at the top
    std::string name;
    std::uint64_t size = 0;
    std::int64_t mtime_ns = 0;
    bool growing = false;  // offer as a growing upload (video files only)

    bool operator==(const PlannedFile&) const = default;
};

// Everything a batch's send records besides its files.
struct BatchOrder {
    std::string send_id;
    std::string watch_id;
    std::filesystem::path folder;  // the watched folder
    std::string folder_name;       // its display name
    std::string org_id;
    std::string project_id;
    std::string project_name;
    std::string link_id;
    std::string link_title;
    std::optional<std::string> root_folder_id;
    std::optional<std::string> time_zone;
};

// One batch's send job, shared by the folder, its task and the core's list of transfers.
class BatchJob {
  public:
    virtual ~BatchJob() = default;
    virtual std::string id() const = 0;
    // Runs the send until it ends; a paused job runs on from where it stopped.
    virtual SendOutcome run() = 0;
    // Sets the stop reason to paused and cancels running work, so run() ends Paused.
    virtual void pause() = 0;
    virtual transfer::Transfer snapshot() const = 0;
    // The project folder the files go into, once the service has told.
    virtual std::optional<std::string> root_folder_id() const = 0;
    virtual bool stopped_at_cap() const = 0;
    // Ends the job's link to its watch folder; it lives on as an ordinary send.
    virtual void detach_watch() = 0;
};

class Sends {
  public:
    virtual ~Sends() = default;
    // Records the send and its files in the ledger and returns it without starting it.
    virtual std::expected<std::shared_ptr<BatchJob>, SendError> create_batch(
        const BatchOrder& order, std::vector<PlannedFile> files) = 0;
    // Reopens a recorded send.
    virtual std::expected<std::shared_ptr<BatchJob>, SendError> load(std::string_view send_id) = 0;
    // Whether the service still takes growing uploads (it has not refused one this run).
    virtual bool grows() const = 0;
};

}  // namespace tundro::watch
