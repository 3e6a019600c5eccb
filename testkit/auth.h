// Header checks as the service makes them. Each check answers the refusal itself (through
// the call's reply) and returns false or empty when a header is wrong.
#pragma once

#include <optional>
#include <string>

namespace testkit {

struct Call;

// Which gateway answers: PostgREST ("/rest/v1/...") or the functions ("/functions/v1/...").
enum class Api { Rest, Functions };

// "apikey" must be the publishable key.
bool require_apikey(Call& c);

struct Principal {
    bool anon = false;    // the bearer was the publishable key
    std::string user_id;  // the user of a live access token
    std::string token;
};

// "apikey" and "Authorization: Bearer <token>" with a live user token.
std::optional<Principal> require_user(Call& c, Api api);
// Same, but the publishable key is also accepted as the bearer (anonymous caller).
std::optional<Principal> require_bearer(Call& c, Api api);

// The "X-Orvel-Client" header, or empty when missing.
std::optional<std::string> client_header(const Call& c);

}  // namespace testkit
