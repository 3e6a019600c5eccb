// The bodies of the page's project and Live drive commands, over the main-window side that the
// Handles carry. Each answers its sentence when the side is missing (a core without projects).
#pragma once

#include "app/view/commands.h"

namespace tundro::view::project_commands {

Result set_workspace(const Handles& h, const Bound& a);
Result refresh_projects(const Handles& h, const Bound& a);
Result upload_paths(const Handles& h, const Bound& a);
Result download_assets(const Handles& h, const Bound& a);
Result copy_review_link(const Handles& h, const Bound& a);
Result open_in_orvel(const Handles& h, const Bound& a);
Result set_live(const Handles& h, const Bound& a);
Result retry_live(const Handles& h, const Bound& a);
Result mount_drive(const Handles& h, const Bound& a);
Result unmount_drive(const Handles& h, const Bound& a);
Result keep_offline(const Handles& h, const Bound& a);
Result reveal_live(const Handles& h, const Bound& a);
Result set_cache(const Handles& h, const Bound& a);
Result clear_cache(const Handles& h, const Bound& a);

}  // namespace tundro::view::project_commands
