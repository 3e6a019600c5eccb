// The Assets window's commands over the application core: what setup's attach step hands the
// shell once it has made the Core. Header only, so the shell itself builds without the core.
#pragma once

#include <memory>

#include "app/core/core.h"
#include "app/shell/assets_page.h"
#include "engine/download/assets.h"
#include "engine/send/content.h"

namespace tundro::shell {

// Adapts the shell's AssetsCore interface to the application core, translating argument types and
// error values on the way. It holds no state but its share in the Core, which therefore lives at
// least as long as this object.
class CoreAssets final : public AssetsCore {
  public:
    // Needs a non-null core: the calls that reach it dereference the pointer unchecked.
    explicit CoreAssets(std::shared_ptr<core::Core> core) : core_(std::move(core)) {}

    std::optional<std::string> account_email() override { return core_->account_email(); }
    std::optional<std::string> default_folder() override { return core_->st()->default_folder; }
    bool video_name(std::string_view name) override { return send::video_type(name).has_value(); }
    std::expected<std::string, std::string> upload(const AssetsUpload& upload) override {
        // The two structs name things differently: organization_id fills workspace_id and
        // folder_name fills display_name, while the deliverable, folders and files come out of the
        // group.
        core::AssetsUpload to;
        to.workspace_id = upload.organization_id;
        to.project_id = upload.project_id;
        to.project_name = upload.project_name;
        to.display_name = upload.folder_name;
        to.deliverable_id = upload.group.deliverable_id;
        to.folder_ids = upload.group.folders;
        return core_->upload_to_assets(to, upload.group.files);
    }
    std::expected<std::size_t, std::string> count_items(const nlohmann::json& items) override {
        // Reads the list with the same parser as download, so a malformed one fails here with the
        // same message before anything is started.
        auto parsed = assets::items_from_json(items);
        if (!parsed) return std::unexpected(parsed.error().message());
        return parsed->size();
    }
    std::expected<std::string, std::string> download(const nlohmann::json& items,
                                                     const std::filesystem::path& folder) override {
        auto parsed = assets::items_from_json(items);
        if (!parsed) return std::unexpected(parsed.error().message());
        return core_->download_assets_titled(std::move(*parsed), folder, std::nullopt);
    }
    // Refers to the member itself; copy the pointer to keep the Core beyond this object.
    const std::shared_ptr<core::Core>& core() const { return core_; }

  private:
    std::shared_ptr<core::Core> core_;
};

}  // namespace tundro::shell
