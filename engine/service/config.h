// The client identification sent with every call to the service.
#pragma once

#include <string>

namespace tundro::config {

// "transfer-mac/0.1.0": the X-Orvel-Client header and the shared HTTP client's user agent.
std::string client_header();

}  // namespace tundro::config
