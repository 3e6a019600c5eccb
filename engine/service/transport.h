// What every call to the service carries and how its answers read, shared by the media service
// client (SendApi), PostgREST (supabase::) and review links; each keeps its own HTTP profile
// and error type.
#pragma once

#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/http.h"
#include "engine/service/endpoints.h"

namespace tundro::service {

// Sets the publishable key ("apikey"), "Authorization: Bearer <bearer>" and X-Orvel-Client,
// replacing any earlier values.
void add_headers(base::HttpRequest& request, const Endpoints& endpoints, std::string_view bearer);

// A request to the service with those headers and, when given, the JSON body; fails only
// when the body holds text that is not valid UTF-8.
std::expected<base::HttpRequest, base::HttpError> request(
    const Endpoints& endpoints, std::string_view method, std::string url, std::string_view bearer,
    const std::optional<nlohmann::json>& body = std::nullopt);

// A delivered answer: its status and its body read as JSON (null when empty or not JSON).
struct Answer {
    long status = 0;
    nlohmann::json body;

    [[nodiscard]] bool ok() const { return status >= 200 && status <= 299; }
};

// Sends the request; a failure to deliver it or read the whole answer is the client's error.
std::expected<Answer, base::HttpError> exchange(const base::HttpClient& client,
                                                const base::HttpRequest& request,
                                                std::stop_token stop);

// A 2xx answer's JSON, or the refusal E::from_response makes of any other.
template <typename E>
std::expected<nlohmann::json, E> judge(Answer answer) {
    if (answer.ok()) return std::move(answer.body);
    return std::unexpected(
        E::from_response(static_cast<std::uint16_t>(answer.status), answer.body));
}

}  // namespace tundro::service
