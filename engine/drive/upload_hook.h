// The app's side of saves in the drive: each saved file the helper reports is refused at once
// (temporary and cache names), answered from memory (uploaded before, also in an earlier run),
// ignored (its upload already runs) or uploaded on a thread of its own and then answered with
// upload_done. Successful uploads are remembered in a file, newest kept when it is cut.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "engine/drive/helper.h"
#include "engine/drive/records.h"

namespace tundro::drive {

enum class Saved { Skipped, Started, InFlight, AlreadyUp };

[[nodiscard]] std::string_view to_string(Saved saved);

using UploadResult = std::expected<Uploaded, UploadFailure>;

class UploadHook {
  public:
    // Reads the memory file when one is given ("drive-uploads.json" in the app's data folder);
    // a missing or unreadable file gives an empty memory.
    UploadHook(std::shared_ptr<DriveHelper> helper, std::shared_ptr<DriveUploader> uploader,
               std::optional<std::filesystem::path> memory_file);
    // Asks running uploads to stop and waits for them.
    ~UploadHook();
    UploadHook(const UploadHook&) = delete;
    UploadHook& operator=(const UploadHook&) = delete;

    // Never waits for an upload.
    Saved on_saved(SavedFile saved);

    // Sends upload_done for the key; a send that fails is not looked at.
    void answer(const std::string& key, const UploadResult& result);

    // Records a success and rewrites the memory file. Past 5,000 entries the oldest are dropped
    // until 4,000 remain.
    void remember(const std::string& key, const Uploaded& uploaded);

    [[nodiscard]] std::optional<Uploaded> remembered(const std::string& key) const;
    [[nodiscard]] std::size_t remembered_count() const;

    struct Core;

  private:
    std::shared_ptr<Core> core_;
    struct Tasks;
    std::unique_ptr<Tasks> tasks_;
};

}  // namespace tundro::drive
