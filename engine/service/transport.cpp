/*
 * Builds requests to the service with their common headers and turns delivered answers into a
 * status and JSON. A caller passes what request returns to exchange along with its own client.
 */
#include "engine/service/transport.h"

#include "base/json_read.h"
#include "engine/service/config.h"

namespace tundro::service {

void add_headers(base::HttpRequest& request, const Endpoints& endpoints, std::string_view bearer) {
    request.headers.set("apikey", endpoints.publishable_key);
    request.headers.set("Authorization", "Bearer " + std::string(bearer));
    request.headers.set("X-Orvel-Client", config::client_header());
}

std::expected<base::HttpRequest, base::HttpError> request(
    const Endpoints& endpoints, std::string_view method, std::string url, std::string_view bearer,
    const std::optional<nlohmann::json>& body) {
    base::HttpRequest out;
    out.method = std::string(method);
    out.url = std::move(url);
    add_headers(out, endpoints, bearer);
    // Only an absent body is left out; a JSON null counts as a body and is sent.
    if (body) {
        if (auto set = base::set_json_body(out, *body); !set) return std::unexpected(set.error());
    }
    return out;
}

std::expected<Answer, base::HttpError> exchange(const base::HttpClient& client,
                                                const base::HttpRequest& request,
                                                std::stop_token stop) {
    auto response = client.send(request, stop);
    if (!response) return std::unexpected(std::move(response.error()));
    // A body that does not parse becomes null instead of an error, so a 502 with an HTML page
    // still reaches the caller with its status.
    return Answer{response->status,
                  base::parse_json(response->body).value_or(nlohmann::json(nullptr))};
}

}  // namespace tundro::service
