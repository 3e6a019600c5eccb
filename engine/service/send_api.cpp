/*
 * Turns each request to the service into either a value or a SendError. The endpoint helpers build
 * a URL from base_url and pass it down through call and call_with to call_text, which fetches a
 * token, sends the request and classifies the answer. Successful bodies are parsed one level up,
 * in call_with, so select_text can bypass that step and return the raw text. When an answer
 * classifies as SignInNeeded, the shared token source is told and the request is built again with
 * a fresh token, at most once per call.
 */
#include "engine/service/send_api.h"

#include <chrono>
#include <memory>

#include "base/json_read.h"
#include "engine/service/config.h"
#include "engine/service/transport.h"

namespace tundro {
namespace {

using json = nlohmann::json;

}  // namespace

base::HttpOptions SendApi::http_options() {
    base::HttpOptions options;
    options.user_agent = config::client_header();
    options.connect_timeout = std::chrono::seconds(15);
    options.request_timeout = std::chrono::seconds(60);
    // With redirects off, a 3xx answer reaches call_text as a status outside 200 to 299 and is
    // reported as a refusal.
    options.follow_redirects = false;
    return options;
}

// The token source must not be null, since call_text dereferences it without a check.
SendApi::SendApi(Endpoints endpoints, std::shared_ptr<AccessToken> token)
    : endpoints_(std::move(endpoints)), token_(std::move(token)), client_(http_options()) {}

std::expected<std::string, SendError> SendApi::call_text(std::string_view method,
                                                         std::string_view url,
                                                         const std::optional<json>& body,
                                                         std::optional<std::string_view> prefer,
                                                         std::stop_token stop) const {
    // Limits the loop to two sends: the second SignInNeeded is returned to the caller.
    bool retried = false;
    for (;;) {
        // Asked for on each pass, so the repeat carries whatever token the source gives after
        // refused().
        auto token = token_->token_for(stop);
        if (!token) return std::unexpected(std::move(token.error()));

        auto request = service::request(endpoints_, method, std::string(url), *token, body);
        // Nothing was sent, and sending again would not help.
        if (!request) return std::unexpected(SendError::Unexpected{request.error().description});
        if (prefer) request->headers.add("Prefer", std::string(*prefer));
        auto answer = client_.send(*request, stop);
        if (!answer) return std::unexpected(send::network(answer.error()));
        // An empty body, as with a 204, is still a success: call_text yields an empty string and
        // call_with turns it into null.
        if (answer->status >= 200 && answer->status <= 299) return std::move(answer->body);

        // A body that is not JSON, such as a proxy's HTML page, becomes null here, which leaves
        // from_response to decide by status alone.
        auto refusal =
            SendError::from_response(static_cast<std::uint16_t>(answer->status),
                                     base::parse_json(answer->body).value_or(json(nullptr)));
        // The test is on the classified refusal, not on the status. A 401 whose code is
        // "forbidden" becomes Forbidden and is returned at once, while a 401 without a recognised
        // code is repeated.
        if (refusal.is<SendError::SignInNeeded>() && !retried) {
            retried = true;
            token_->refused(*token);
            continue;
        }
        return std::unexpected(std::move(refusal));
    }
}

std::expected<json, SendError> SendApi::call_with(std::string_view method, std::string_view url,
                                                  const std::optional<json>& body,
                                                  std::optional<std::string_view> prefer,
                                                  std::stop_token stop) const {
    auto text = call_text(method, url, body, prefer, std::move(stop));
    if (!text) return std::unexpected(std::move(text.error()));
    // A 2xx body that fails to parse is not an error, so callers that need a certain shape must
    // check for null.
    return base::parse_json(*text).value_or(json(nullptr));
}

std::expected<json, SendError> SendApi::call(std::string_view method, std::string_view url,
                                             const std::optional<json>& body,
                                             std::stop_token stop) const {
    return call_with(method, url, body, std::nullopt, std::move(stop));
}

std::expected<json, SendError> SendApi::rpc(std::string_view name, const json& args,
                                            std::stop_token stop) const {
    const std::string url = endpoints_.base_url + "/rest/v1/rpc/" + std::string(name);
    return call("POST", url, args, std::move(stop));
}

std::expected<json, SendError> SendApi::media(std::string_view action, json body,
                                              std::stop_token stop) const {
    // Overwrites an "action" the caller may have set. A body that is not an object, null included,
    // goes out without one.
    if (body.is_object()) body["action"] = std::string(action);
    return call("POST", endpoints_.base_url + "/functions/v1/media", body, std::move(stop));
}

std::expected<json, SendError> SendApi::select(std::string_view path_and_query,
                                               std::stop_token stop) const {
    // The text is appended as it stands, so the caller must already have escaped its query values.
    const std::string url = endpoints_.base_url + "/rest/v1/" + std::string(path_and_query);
    return call("GET", url, std::nullopt, std::move(stop));
}

std::expected<std::string, SendError> SendApi::select_text(std::string_view path_and_query,
                                                           std::stop_token stop) const {
    const std::string url = endpoints_.base_url + "/rest/v1/" + std::string(path_and_query);
    return call_text("GET", url, std::nullopt, std::nullopt, std::move(stop));
}

std::expected<json, SendError> SendApi::insert(std::string_view table, const json& row,
                                               std::stop_token stop) const {
    const std::string url = endpoints_.base_url + "/rest/v1/" + std::string(table);
    auto answer = call_with("POST", url, row, "return=representation", std::move(stop));
    // For example, [] yields null, [{"id":1},{"id":2}] yields {"id":2}, and a lone object is
    // returned unchanged, as is an error.
    if (answer && answer->is_array()) {
        if (answer->empty()) return json(nullptr);
        return std::move(answer->back());
    }
    return answer;
}

namespace send {

SendError network(const base::HttpError& error) {
    switch (error.kind) {
        case base::HttpErrorKind::timeout:
            return SendError::NoConnection{"timed out"};
        case base::HttpErrorKind::connect:
            return SendError::NoConnection{"could not connect"};
        case base::HttpErrorKind::cut_off:
            return SendError::NoConnection{"the answer was cut off"};
        // A cancelled request gets the same result as an unclassified failure, so a caller that
        // needs to tell them apart must look at its own stop token.
        case base::HttpErrorKind::cancelled:
        case base::HttpErrorKind::other:
            break;
    }
    return SendError::NoConnection{"request failed"};
}

}  // namespace send

}  // namespace tundro
