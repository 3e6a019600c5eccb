// Share links of a project selection: the procedure "create_share_link" and its token.
#pragma once

#include <expected>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "engine/service/send_api.h"

namespace tundro::library {

struct ShareItems {
    std::vector<std::string> asset_ids;
    std::vector<std::string> folder_ids;
    std::vector<std::string> document_ids;  // without "doc:"
};

// Creates the link and answers its token: ASCII letters, digits, "-" and "_" only, so that it
// can stand in an address as it is.
std::expected<std::string, SendError> create_share_link(const SendApi& api,
                                                        std::string_view project_id,
                                                        const ShareItems& items,
                                                        std::string_view name,
                                                        std::stop_token stop = {});

}  // namespace tundro::library
