// The four commands the web application's page in the Assets window may invoke: who is signed
// in, the files of a drop, uploads of a drop's videos into a project and downloads of the
// page's selection. Each tests its caller first; the window's GTK side supplies the drag's
// paths, the folder picker and the place to run blocking work.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "app/shell/assets_window.h"
#include "app/shell/dispatcher.h"
#include "app/shell/drops.h"
#include "engine/send/plan.h"

namespace tundro::shell {

bool is_assets_command(std::string_view name);

// One file choice of an upload.
struct UploadChoice {
    std::size_t index = 0;
    std::optional<std::string> folder_id;
    std::optional<std::string> deliverable_id;
};

// One upload: the files of one deliverable (or of none), in the order they were chosen.
struct UploadGroup {
    std::optional<std::string> deliverable_id;
    std::vector<send::Planned> files;
    std::map<std::string, std::string, std::less<>> folders;
};

// Groups the chosen files of a drop; every choice is checked before any group is made.
std::expected<std::vector<UploadGroup>, std::string> group_uploads(
    std::span<const DropFile> drop, std::span<const UploadChoice> choices, const VideoRule& video);

// One upload into a project as the page asked for it (empty texts where it gave none).
struct AssetsUpload {
    std::string organization_id;
    std::string project_id;
    std::string project_name;
    std::string folder_name;
    UploadGroup group;
};

// What the Assets commands need of the application core; any thread, none waits long.
class AssetsCore {
  public:
    virtual ~AssetsCore() = default;
    virtual std::optional<std::string> account_email() = 0;
    // The default download folder of the settings, when one is set.
    virtual std::optional<std::string> default_folder() = 0;
    // Whether a name is a video's the app uploads.
    virtual bool video_name(std::string_view name) = 0;
    // The new transfer's identifier, or the user's sentence.
    virtual std::expected<std::string, std::string> upload(const AssetsUpload& upload) = 0;
    // The number of items the page's value names, or why it names none.
    virtual std::expected<std::size_t, std::string> count_items(const nlohmann::json& items) = 0;
    virtual std::expected<std::string, std::string> download(
        const nlohmann::json& items, const std::filesystem::path& folder) = 0;
};

struct AssetsHost {
    std::shared_ptr<AssetsCore> core;  // none: nobody can be signed in
    std::string web_origin;
    // The paths the last drag over the window carried; called on the main thread.
    std::function<std::vector<std::filesystem::path>()> drag_paths;
    // Shows the "Save to" folder picker and answers the chosen local folder, or none.
    std::function<void(std::function<void(std::optional<std::filesystem::path>)>)> choose_folder;
    // Runs blocking work off the main thread.
    std::function<void(std::function<void()>)> post;
};

class AssetsPage {
  public:
    explicit AssetsPage(AssetsHost host);
    // Called on the main thread; answers exactly once, now or later.
    void invoke(const Caller& caller, const std::string& name, const nlohmann::json& args,
                Responder respond);
    Drops& drops() { return *drops_; }

  private:
    void hello(Responder respond);
    void drop(const nlohmann::json& args, Responder respond);
    void upload(const nlohmann::json& args, Responder respond);
    void download(const nlohmann::json& args, Responder respond);

    AssetsHost host_;
    std::shared_ptr<Drops> drops_;
};

}  // namespace tundro::shell
