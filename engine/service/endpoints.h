// Where the service is, how it may be reached, and which addresses it hands out may be fetched.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "engine/service/link_error.h"

namespace tundro {

// Where the service is and how it may be reached.
struct Endpoints {
    // Scheme and host, no trailing slash; paths are appended as they stand.
    std::string base_url;
    // The "apikey" header.
    std::string publishable_key;
    // Whether a download address may be plain http to the local machine.
    bool allow_local_http = false;

    // From the build settings.
    static Endpoints from_settings();

    // base_url + "/functions/v1/client-portal".
    std::string client_portal() const;

    // Vets an address the service handed out before anything fetches it: https only (or http
    // to localhost, 127.0.0.1 or [::1] when allowed), no user or password, and with
    // require_link_path a path of "/d1/" and one name. Answers the normalised absolute URL,
    // or LinkError::BadAnswer.
    std::expected<std::string, LinkError> check_download_url(std::string_view address,
                                                             bool require_link_path) const;
};

}  // namespace tundro
