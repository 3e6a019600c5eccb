// The upload hook of one mounted project: each settled save goes to the app as a "saved" event,
// and the app's "upload_done" answer, routed by save id, becomes the upload's result.
#pragma once

#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "drive/drivefs/upload.h"
#include "drive/helper/link.h"

namespace tundro::helper {

class AppHook : public drivefs::UploadHook {
  public:
    // file_ids: the project's remote files, path in the project to file id.
    AppHook(std::string project_id, std::shared_ptr<Link> link,
            std::map<std::string, std::string> file_ids);

    // Waits for the app without limit; the progress function is never called (the app uploads).
    std::expected<drivefs::Uploaded, drivefs::UploadError> upload(
        const drivefs::UploadRequest& request, const Progress& progress,
        std::stop_token stop) override;

  private:
    const std::string project_id_;
    const std::shared_ptr<Link> link_;
    const std::map<std::string, std::string> file_ids_;
};

// The result an "upload_done" answer stands for.
std::expected<drivefs::Uploaded, drivefs::UploadError> read_upload_done(
    const nlohmann::json& answer);

}  // namespace tundro::helper
