#include "engine/service/http.h"

#include <chrono>

#include "engine/service/config.h"

namespace tundro {

base::HttpOptions shared_http_options() {
    base::HttpOptions options;
    options.user_agent = config::client_header();
    options.request_timeout = std::chrono::seconds(30);
    options.follow_redirects = true;
    options.max_redirects = 10;
    return options;
}

const base::HttpClient& http() {
    // A function-local static is built once, even under concurrent first calls.
    static const base::HttpClient client(shared_http_options());
    return client;
}

}  // namespace tundro
