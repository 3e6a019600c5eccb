// Files saved in the Live drive turned into project files: the decision path of one save (a
// package check, the project's tree, the user, the folder, a lock on the replaced file), then
// the media branch (a library upload of a video, waited for) or the document branch (a stored
// file and its "project_documents" row).
//
// Saves of one project run at the same time; the only thing they wait for each other on is the
// creation of a missing folder: one creation at a time per (project, folder path), and a save
// needing a folder that another save is creating takes that save's answer.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/core/core.h"
#include "app/live/drive.h"
#include "base/http.h"
#include "engine/drive/helper.h"
#include "engine/drive/livedrive.h"
#include "engine/drive/upload_hook.h"
#include "engine/send/job.h"
#include "engine/transfer/progress.h"

namespace tundro::live {

// What a save's wait sees of its transfer at one moment.
struct TransferSeen {
    transfer::TransferState state = transfer::TransferState::queued;
    std::optional<std::string> error;
    bool running = false;
    std::vector<send::CreatedAsset> created;
};

// What the saves need of the core besides the drive.
struct SaveHost {
    // Starts a library upload into the project; the new transfer's id, or the sentence.
    std::function<std::expected<std::string, std::string>(const core::AssetsUpload&,
                                                          std::span<const send::Planned>)>
        upload;
    // The transfer as it stands; none when it is no longer on the list.
    std::function<std::optional<TransferSeen>(const std::string& transfer_id)> seen;
    // The media asset ids the transfer's files were opened as (its ledger rows).
    std::function<std::vector<std::string>(const std::string& transfer_id)> uploaded_media;
    // The listed library uploads that send this local file, newest first.
    std::function<std::vector<std::string>(const std::filesystem::path& local)> uploads_of;
    std::function<void(std::string_view line)> log;
};

// The save's document branch inputs.
struct DocumentSave {
    std::string project_id;
    std::optional<std::string> folder_id;
    std::optional<std::string> document_id;  // the document the save replaces
    std::filesystem::path path;
    std::string file_name;
    std::uint64_t size = 0;
    std::string user_id;
};

class Saves : public std::enable_shared_from_this<Saves> {
  public:
    Saves(std::weak_ptr<Drive> drive, projects::MainLock& main, SaveHost host);

    // One saved file to one project file; never anything but an answer for the helper.
    drive::UploadResult drive_upload(drive::SavedFile saved, std::stop_token stop = {});

    // The folder id for a path inside the project (none: the top level), creating what is
    // missing, parents first.
    std::expected<std::optional<std::string>, SendError> drive_folder(
        const SendApi& api, const std::string& project_id, std::string_view folder_path,
        const drive::DriveTree& tree, std::string_view user_id, std::stop_token stop = {});

    // Waits until the transfer has ended and answers what it made.
    drive::UploadResult wait_upload(const SendApi& api, const std::string& save_key,
                                    const std::string& transfer_id,
                                    const std::optional<std::string>& target,
                                    std::stop_token stop = {});

  private:
    struct Pending;
    // The media branch's inputs from the decision path.
    struct Media {
        std::string key;  // the save's key, as the upload hook names it
        drive::SavedFile saved;
        std::string file_name;
        std::string folder_path;
        std::optional<std::string> folder_id;
        std::uint64_t size = 0;
        std::int64_t mtime_ns = 0;
        std::optional<drive::TreeFile> replaced;
        std::string device_id;
        const SendApi* api = nullptr;
    };
    drive::UploadResult decide(const std::shared_ptr<Drive>& drive, drive::SavedFile saved,
                               std::stop_token stop);
    drive::UploadResult media(const Media& m, std::stop_token stop);
    // A listed upload of this local file that has not failed, to wait on instead of a new one.
    std::optional<std::string> listed_upload(const std::filesystem::path& local) const;
    // The kept tree's folder id for the path, when another save has added it since.
    std::optional<std::string> kept_folder(const std::string& project_id, const std::string& path);
    void keep_folder(const std::string& project_id, drive::TreeFolder folder);
    std::expected<std::string, SendError> create_once(
        const SendApi& api, const std::string& project_id, const std::string& path,
        std::string_view name, const std::optional<std::string>& parent, std::string_view user_id,
        std::stop_token stop);
    void log(std::string_view line) const;

    const std::weak_ptr<Drive> drive_;
    projects::MainLock& main_;
    const SaveHost host_;

    // Folder creations in flight, by (project, folder path).
    std::mutex creating_mu_;
    std::condition_variable_any created_;
    std::map<std::pair<std::string, std::string>, std::shared_ptr<Pending>> creating_;

    // Saves whose transfer ended done without naming what it made: a retry of the save looks
    // again instead of sending the bytes a second time. Save key → (transfer id, target).
    base::Guarded<std::map<std::string, std::pair<std::string, std::optional<std::string>>>>
        settled_;
};

// The drive uploader the upload hook calls: the core's saves while the core lives. It holds the
// saves, which hold the drive and the core only weakly, so nothing here keeps either alive.
class CoreUploader final : public drive::DriveUploader {
  public:
    // `core` is only watched: once it is gone every save answers that the app is quitting.
    CoreUploader(std::shared_ptr<Saves> saves, std::weak_ptr<const void> core);
    std::expected<drive::Uploaded, drive::UploadFailure> upload(drive::SavedFile file,
                                                                std::stop_token stop) override;

  private:
    const std::shared_ptr<Saves> saves_;
    const std::weak_ptr<const void> core_;
};

// A service refusal as a save's answer: a lock held by a person, a failure worth trying again
// (signed out, busy, offline, service trouble), or one that is not.
drive::UploadFailure save_failure(const SendError& error);

// The review asset a drive file belongs to; none for an id that is not a UUID or a file the
// service does not link to one.
std::expected<std::optional<std::string>, SendError> review_asset_of(const SendApi& api,
                                                                     std::string_view file_id,
                                                                     std::stop_token stop = {});

// The stored file's name: "{project}/{stamp}-{key name}", the stamp the clock's milliseconds
// times 1000 plus a process-wide sequence modulo 1000, so names within one millisecond differ.
std::string stored_name(std::string_view project_id, std::string_view file_name,
                        std::int64_t unix_ms);

// Stores the file and points a new or the replaced "project_documents" row at it.
std::expected<drive::Uploaded, SendError> upload_document(const SendApi& api,
                                                          const base::HttpClient& http,
                                                          const DocumentSave& doc,
                                                          std::stop_token stop = {});

// Largest video the media branch takes (256 GiB); larger ones are kept as documents.
inline constexpr std::uint64_t kLargestVideo = 274'877'906'944;

}  // namespace tundro::live
