/*
 * Has the service create a share link for chosen items and hands back the token from its answer.
 * The project's id and every item id are checked before the call, so a malformed one sends
 * nothing. Errors of the check and of the call are passed on as they are.
 */
#include "engine/library/share.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "engine/library/records.h"

namespace tundro::library {

namespace {

bool token_char(char ch) {
    return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') ||
           ch == '-' || ch == '_';
}

}  // namespace

std::expected<std::string, SendError> create_share_link(const SendApi& api,
                                                        std::string_view project_id,
                                                        const ShareItems& items,
                                                        std::string_view name,
                                                        std::stop_token stop) {
    if (auto ok = uuid_ok(project_id); !ok) return std::unexpected(ok.error());
    for (const auto* ids : {&items.asset_ids, &items.folder_ids, &items.document_ids}) {
        // Empty lists pass, and a document id still carrying "doc:" is refused, as it is no UUID.
        for (const auto& id : *ids) {
            if (auto ok = uuid_ok(id); !ok) return std::unexpected(ok.error());
        }
    }
    const nlohmann::json args = {
        {"p_items",
         {{"asset_ids", items.asset_ids},
          {"document_ids", items.document_ids},
          {"folder_ids", items.folder_ids}}},
        {"p_project_id", project_id},
        {"p_settings", {{"name", name}}},
    };
    const auto answer = api.rpc("create_share_link", args, std::move(stop));
    if (!answer) return std::unexpected(answer.error());
    auto token = str_of(*answer, "token");
    // all_of holds for an empty string, so a missing token needs its own test. A token like "ab/c"
    // is refused.
    if (token.empty() || !std::ranges::all_of(token, token_char)) {
        return std::unexpected(unexpected("create_share_link"));
    }
    return token;
}

}  // namespace tundro::library
