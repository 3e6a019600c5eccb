/*
 * Supplies the constant text by which this client identifies itself.
 */
#include "engine/service/config.h"

namespace tundro::config {

std::string client_header() {
    return "transfer-mac/0.1.0";
}

}  // namespace tundro::config
