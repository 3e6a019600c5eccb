// The command dispatcher: the page's command table, argument binding with its exact error
// texts, and the bodies that call the core. Adding a command is one row of the table.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/core/core.h"
#include "app/shell/dispatcher.h"
#include "app/view/build.h"
#include "app/view/system.h"

namespace tundro::live {
class Side;
}

namespace tundro::view {

// The application handle: what commands need of the shell besides the core.
class Desktop {
  public:
    virtual ~Desktop() = default;
    // Shows the main window; with a payload the page also gets the event "show".
    virtual void show_main(const std::optional<nlohmann::json>& payload) = 0;
    // An exit request with a code, as the tray's Quit makes it.
    virtual void request_exit(int code) = 0;
    // Hands a web address to the system's default handler.
    virtual std::expected<void, std::string> open_uri(const std::string& uri) = 0;
    // Opens the Assets window or brings it forward.
    virtual std::expected<void, std::string> open_assets() = 0;
    // The same, at a path of the web app.
    virtual std::expected<void, std::string> open_assets_at(const std::string& path) {
        (void)path;
        return open_assets();
    }
    // The pickers; called from a task thread, they wait for the user. None when cancelled.
    virtual std::optional<std::vector<std::string>> choose_files() = 0;
    virtual std::optional<std::string> choose_folder(const std::string& title) = 0;
    // Puts a text on the system clipboard, for a page whose own clipboard write was refused.
    virtual std::expected<void, std::string> copy_text(const std::string& text) {
        (void)text;
        return std::unexpected(std::string("The clipboard isn't available."));
    }
};

// The JSON types of the table's arguments.
enum class Arg {
    string,
    opt_string,
    strings,
    boolean,
    opt_bool,
    opt_u64,
    records,
    opt_records,
    opt_to,  // the recipients of a send
    any
};

struct ArgSpec {
    std::string_view key;
    Arg type;
};

// Arguments after binding: every listed key present with the right type, or absent when
// optional (a null reads as absent).
class Bound {
  public:
    explicit Bound(nlohmann::json args) : args_(std::move(args)) {}
    std::string str(std::string_view key) const;
    std::optional<std::string> opt_str(std::string_view key) const;
    std::vector<std::string> strings(std::string_view key) const;
    bool flag(std::string_view key) const;
    std::optional<bool> opt_flag(std::string_view key) const;
    std::optional<std::uint64_t> opt_u64(std::string_view key) const;
    const nlohmann::json& raw(std::string_view key) const;

  private:
    const nlohmann::json* find(std::string_view key) const;
    nlohmann::json args_;
};

// What a body is given.
struct Handles {
    std::shared_ptr<core::Core> core;
    std::shared_ptr<Desktop> desktop;
    MainSide main;
    std::function<std::expected<void, std::string>(const std::filesystem::path&, bool select)>
        reveal = view::reveal;
    Autostart autostart = Autostart::for_user();
    // The main-window state and the Live drive; none: the project and drive commands refuse.
    std::shared_ptr<live::Side> side = nullptr;
};

using Result = std::expected<nlohmann::ordered_json, std::string>;
using Body = Result (*)(const Handles&, const Bound&);

enum class Runs { now, task };

struct Command {
    std::string_view name;
    std::vector<ArgSpec> args;
    Runs runs = Runs::now;
    Body body = nullptr;  // none yet: the name is not handled
};

// The page's whole vocabulary (the main and popover windows' commands).
std::span<const Command> command_table();

// Binds the arguments in table order: the first missing required key or wrongly typed value
// gives the error text the page shows.
std::expected<Bound, std::string> bind(const Command& command, const nlohmann::json& args);

class Commands final : public shell::Dispatcher {
  public:
    explicit Commands(Handles handles);
    void dispatch(shell::Invocation invocation, shell::Responder respond) override;

  private:
    std::shared_ptr<Handles> handles_;
};

}  // namespace tundro::view
