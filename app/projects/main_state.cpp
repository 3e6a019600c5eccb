/*
 * Gives each LiveState the word that a project's JSON row carries; Error leaves the switch and
 * shares the final "error" with values outside the enum.
 */
#include "app/projects/main_state.h"

namespace tundro::projects {

std::string_view to_string(LiveState state) {
    switch (state) {
        case LiveState::Off:
            return "off";
        case LiveState::TurningOn:
            return "turning_on";
        case LiveState::Live:
            return "live";
        case LiveState::Syncing:
            return "syncing";
        case LiveState::TurningOff:
            return "turning_off";
        case LiveState::Error:
            break;
    }
    return "error";
}

}  // namespace tundro::projects
