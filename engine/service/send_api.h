// The client of the service's tables ("/rest/v1/"), remote procedures ("/rest/v1/rpc/") and
// functions ("/functions/v1/..."): requests and answers as service/transport.h makes them,
// refusals as SendError, and one repeat after a refused token.
#pragma once

#include <expected>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/http.h"
#include "engine/service/endpoints.h"
#include "engine/service/send_error.h"

namespace tundro {

// A source of bearer tokens, shared between tasks.
class AccessToken {
  public:
    virtual ~AccessToken() = default;

    // The current access token; the source may refresh the session first.
    virtual std::expected<std::string, SendError> token() = 0;

    // The same for a call that `stop` cancels: a source that must wait for another caller's
    // refresh stops waiting when the call is stopped. Sources that never wait need not
    // override it.
    virtual std::expected<std::string, SendError> token_for(std::stop_token stop) {
        (void)stop;
        return token();
    }

    // The service answered 401 to `token` (the text that token() gave for that request): the
    // next token() must not hand it out unchanged. A refusal of a token that the source has
    // already replaced changes nothing, so concurrent refusals cause one refresh. Never blocks.
    virtual void refused(std::string_view token) = 0;
};

class SendApi {
  public:
    // Builds the client's own HTTP profile: 15 s to connect, 60 s per request, redirects never
    // followed. Copies share the token source and the connection pool.
    SendApi(Endpoints endpoints, std::shared_ptr<AccessToken> token);

    const Endpoints& endpoints() const { return endpoints_; }
    const std::shared_ptr<AccessToken>& token_source() const { return token_; }

    // The one request procedure. A 2xx answer yields its JSON (null when empty or not JSON).
    std::expected<nlohmann::json, SendError> call_with(std::string_view method,
                                                       std::string_view url,
                                                       const std::optional<nlohmann::json>& body,
                                                       std::optional<std::string_view> prefer,
                                                       std::stop_token stop = {}) const;

    // As call_with, but a 2xx answer yields its body as it came, for a caller that reads it its
    // own way.
    std::expected<std::string, SendError> call_text(std::string_view method, std::string_view url,
                                                    const std::optional<nlohmann::json>& body,
                                                    std::optional<std::string_view> prefer,
                                                    std::stop_token stop = {}) const;

    std::expected<nlohmann::json, SendError> call(std::string_view method, std::string_view url,
                                                  const std::optional<nlohmann::json>& body,
                                                  std::stop_token stop = {}) const;

    // POST base_url + "/rest/v1/rpc/" + name with args as the body.
    std::expected<nlohmann::json, SendError> rpc(std::string_view name, const nlohmann::json& args,
                                                 std::stop_token stop = {}) const;

    // POST base_url + "/functions/v1/media"; an object body gets "action" set to `action`.
    std::expected<nlohmann::json, SendError> media(std::string_view action, nlohmann::json body,
                                                   std::stop_token stop = {}) const;

    // GET base_url + "/rest/v1/" + path_and_query.
    std::expected<nlohmann::json, SendError> select(std::string_view path_and_query,
                                                    std::stop_token stop = {}) const;

    // The same GET; the 2xx answer's text as it came.
    std::expected<std::string, SendError> select_text(std::string_view path_and_query,
                                                      std::stop_token stop = {}) const;

    // POST base_url + "/rest/v1/" + table with "Prefer: return=representation"; an array
    // answer yields its last row (null when empty).
    std::expected<nlohmann::json, SendError> insert(std::string_view table,
                                                    const nlohmann::json& row,
                                                    std::stop_token stop = {}) const;

    // The settings of this client's HTTP profile.
    static base::HttpOptions http_options();

  private:
    Endpoints endpoints_;
    std::shared_ptr<AccessToken> token_;
    base::HttpClient client_;
};

namespace send {

// A transport failure as NoConnection with a short detail: "timed out", "could not connect",
// "the answer was cut off" or "request failed".
SendError network(const base::HttpError& error);

}  // namespace send

}  // namespace tundro
