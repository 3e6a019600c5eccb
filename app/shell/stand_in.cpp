// The stand-in dispatcher: what the shell answers by itself when no command table is wired
// in (the View, quitting, showing the main window, opening the Assets window).
#include "app/shell/app_impl.h"
#include "app/shell/log.h"

namespace tundro::shell {
namespace {

using ojson = nlohmann::ordered_json;

// The smallest View: what the page needs before the core answers with its own.
ojson empty_view() {
    ojson v;
    v["account"] = nullptr;
    v["signing_in"] = nullptr;
    v["links"] = ojson::array();
    v["transfers"] = ojson::array();
    v["watch_folders"] = ojson::array();
    ojson settings;
    settings["launch_at_login"] = false;
    settings["launch_at_login_asked"] = false;
    settings["default_folder"] = nullptr;
    v["settings"] = settings;
    v["notice"] = nullptr;
    v["workspace_id"] = nullptr;
    v["offline"] = false;
    v["projects"] = nullptr;
    v["projects_error"] = nullptr;
    v["live"] = nullptr;
    v["drive"] = nullptr;
    return v;
}

// Answers what the shell itself can until the command table is built: the View, quitting,
// showing the main window and opening the Assets window.
class StandInDispatcher final : public Dispatcher {
  public:
    explicit StandInDispatcher(App& app) : app_(app) {}
    void dispatch(Invocation inv, Responder respond) override {
        if (inv.name == "state") {
            respond(Answer::result(empty_view()));
        } else if (inv.name == "quit") {
            log("quit from the popover; transfers save and resume at the next launch");
            respond(Answer::result(nullptr));
            on_main([this] { app_.request_exit(0); });
        } else if (inv.name == "open_main") {
            std::optional<nlohmann::json> payload;
            const auto text = [&](const char* key) -> std::optional<std::string> {
                const auto it = inv.args.find(key);
                if (it == inv.args.end() || !it->is_string()) return std::nullopt;
                return it->get<std::string>();
            };
            if (auto t = text("transfer_id")) {
                payload = nlohmann::json{{"transfer_id", *t}};
            } else if (auto p = text("place")) {
                payload = nlohmann::json{{"place", *p}};
            }
            on_main([this, payload] { app_.show_window(payload); });
            respond(Answer::result(nullptr));
        } else if (inv.name == "open_assets") {
            on_main([this, respond] {
                const auto opened = app_.open_assets();
                respond(opened ? Answer::result(nullptr) : Answer::failure(opened.error()));
            });
        } else {
            respond(
                Answer::failure("Something went wrong on ORVEL's side. Try again in a minute."));
        }
    }

  private:
    App& app_;
};

}  // namespace

std::shared_ptr<Dispatcher> stand_in_dispatcher(App& app) {
    return std::make_shared<StandInDispatcher>(app);
}

}  // namespace tundro::shell
