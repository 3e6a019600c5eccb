#include "engine/service/http.h"

#include <chrono>
#include <memory>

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
    // Built once, even under concurrent first calls, and never destroyed: at exit a task may
    // still be inside a call through it.
    static const base::HttpClient* const client =
        std::make_unique<const base::HttpClient>(shared_http_options()).release();
    return *client;
}

}  // namespace tundro
