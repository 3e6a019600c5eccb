// The application as it runs: the shell with the real core, its main-window side and Live
// drive, the page's command dispatcher and the View's emitter in place of the shell's
// stand-ins.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>

#include "app/shell/app.h"
#include "engine/service/auth.h"
#include "engine/service/endpoints.h"
#include "engine/service/keychain.h"

namespace tundro::app {

// What a test run points elsewhere; each unset one comes from the build's settings and this
// computer.
struct Overrides {
    std::optional<Endpoints> endpoints;
    std::optional<auth::WorkOs> workos;
    std::shared_ptr<Keychain> keychain;
    // The program whose folder holds tundro-drive; default: this process's own.
    std::optional<std::filesystem::path> executable;
};

// Fills `options` with the core's assembly: the dispatcher, the attach step that makes the
// Core over the shell and attaches the Live drive, the core link, and the start of the
// emitter and then of the core's boot. Fields already set are kept.
shell::RunOptions wire(shell::RunOptions options = {}, Overrides overrides = {});

}  // namespace tundro::app
