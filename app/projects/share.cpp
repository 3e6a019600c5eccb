/*
 * Turns a selection of item ids into the address of a review link, or into a sentence the user can
 * read. copy_review_link checks its input, sorts and names the items under the main lock, then
 * asks the service for a token and builds the address from it. A failed request is logged in
 * detail, while share_error_text picks a plain sentence for the user.
 */
#include "app/projects/share.h"

#include "app/projects/workspaces.h"
#include "base/log.h"
#include "engine/library/share.h"

namespace tundro::projects {

std::string share_error_text(const SendError& error) {
    const auto* refused = error.get<SendError::Refused>();
    if (error.is<SendError::Forbidden>() || (refused && refused->status == 403)) {
        return "This account can't share from this project.";
    }
    if (error.is<SendError::NoConnection>()) {
        return "Can't reach ORVEL. Check the connection and try again.";
    }
    return "Something went wrong on ORVEL's side. Try again in a minute.";
}

std::expected<std::string, std::string> copy_review_link(
    MainLock& main, const std::expected<SendApi, std::string>& api, std::string_view project_id,
    const std::vector<std::string>& ids, std::string_view app_origin,
    const library::ShareSites& sites) {
    if (ids.empty()) return std::unexpected("Pick files or folders first.");
    if (!api) return std::unexpected(api.error());

    library::ShareItems items;
    std::optional<std::string> name;
    {
        // The lock covers just these lookups and ends with the block, before project_name is
        // handed main and before the service request.
        auto m = main.lock();
        for (const auto& id : ids) {
            if (library::is_document_id(id)) {
                // Cuts off the four characters of "doc:", so "doc:7" is sent as "7".
                items.document_ids.push_back(id.substr(4));
            } else if (m->folder_names.contains(id)) {
                items.folder_ids.push_back(id);
            } else {
                items.asset_ids.push_back(id);
            }
        }
        if (ids.size() == 1) {
            if (const auto f = m->folder_names.find(ids[0]); f != m->folder_names.end()) {
                // Looked up by the full id, as documents are recorded with "doc:" in front.
                name = f->second;
            } else if (const auto a = m->asset_files.find(ids[0]); a != m->asset_files.end()) {
                name = a->second.name;
            }
        }
    }
    if (!name) name = project_name(main, project_id);

    const auto token = library::create_share_link(*api, project_id, items, *name);
    if (!token) {
        base::log("share link: {}", token.error().message());
        return std::unexpected(share_error_text(token.error()));
    }
    return library::share_url(app_origin, *token, sites);
}

}  // namespace tundro::projects
