// The application as it runs: the shell with the real core, the page's command dispatcher and
// the View's emitter in place of the shell's stand-ins.
#pragma once

#include "app/shell/app.h"

namespace tundro::app {

// Fills `options` with the core's assembly: the dispatcher, the attach step that makes the
// Core over the shell, the core link and the emitter's start. Fields already set are kept.
shell::RunOptions wire(shell::RunOptions options = {});

}  // namespace tundro::app
