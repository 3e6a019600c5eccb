// Review links of a project selection, made from the main window.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "app/projects/main_state.h"
#include "engine/library/records.h"
#include "engine/service/send_api.h"

namespace tundro::projects {

// Sorts the ids by what the pages recorded ("doc:" ids are documents, recorded folders are
// folders, everything else an asset), names the link after the one selected item or the
// project, creates it and answers its address under the web app's origin, or the user's
// sentence.
std::expected<std::string, std::string> copy_review_link(
    MainLock& main, const std::expected<SendApi, std::string>& api, std::string_view project_id,
    const std::vector<std::string>& ids, std::string_view app_origin,
    const library::ShareSites& sites = library::ShareSites::from_settings());

// The sentence for a failed share link.
std::string share_error_text(const SendError& error);

}  // namespace tundro::projects
