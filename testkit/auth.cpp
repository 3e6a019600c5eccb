/*
 * Checks a call's headers and writes the 401 reply at the first one that is wrong, so a caller has
 * only to return. Both bearer checks share check_bearer(), which tests the apikey first and then
 * the Authorization header; they differ in whether the publishable key passes as a bearer.
 */
#include "testkit/auth.h"

#include "testkit/standin.h"

namespace testkit {

using nlohmann::json;

namespace {

// The gateway in front of every API answers these before the API sees the call.
void no_apikey(Call& c) {
    c.json(401, {{"message", "No API key found in request"},
                 {"hint", "No `apikey` request header or url param was found."}});
}

void bad_apikey(Call& c) {
    c.json(401, {{"message", "Invalid API key"},
                 {"hint", "Double check your publishable or secret API key."}});
}

// The REST API reports its code as a string and the functions as the number 401, so the two bodies
// cannot be merged.
void bad_jwt(Call& c, Api api, bool missing) {
    if (api == Api::Rest) {
        c.json(401, {{"code", missing ? "PGRST302" : "PGRST301"},
                     {"details", nullptr},
                     {"hint", nullptr},
                     {"message",
                      missing ? "Anonymous access is disabled" : "JWT could not be decoded"}});
    } else {
        c.json(401, {{"code", 401},
                     {"message", missing ? "Missing authorization header" : "Invalid JWT"}});
    }
}

std::optional<Principal> check_bearer(Call& c, Api api, bool allow_anon) {
    // The refusal is already written here, so no second reply may follow.
    if (!require_apikey(c)) return std::nullopt;
    const auto auth = c.req.get_header_value("Authorization");
    if (auth.empty()) {
        bad_jwt(c, api, true);
        return std::nullopt;
    }
    constexpr std::string_view prefix = "Bearer ";
    // The match is exact in case and spacing: "bearer x" is refused as an invalid token, not as a
    // missing header.
    if (!auth.starts_with(prefix)) {
        bad_jwt(c, api, false);
        return std::nullopt;
    }
    const auto token = auth.substr(prefix.size());
    // Without allow_anon the publishable key is looked up like any other token.
    if (allow_anon && token == c.state().publishable_key()) {
        return Principal{true, {}, token};
    }
    if (auto user = c.state().user_of(token)) return Principal{false, std::move(*user), token};
    bad_jwt(c, api, false);
    return std::nullopt;
}

}  // namespace

bool require_apikey(Call& c) {
    if (!c.req.has_header("apikey")) {
        no_apikey(c);
        return false;
    }
    if (c.req.get_header_value("apikey") != c.state().publishable_key()) {
        bad_apikey(c);
        return false;
    }
    return true;
}

std::optional<Principal> require_user(Call& c, Api api) {
    return check_bearer(c, api, false);
}

std::optional<Principal> require_bearer(Call& c, Api api) {
    return check_bearer(c, api, true);
}

std::optional<std::string> client_header(const Call& c) {
    // Asking for presence first keeps a header with an empty value apart from a missing one.
    if (!c.req.has_header("X-Orvel-Client")) return std::nullopt;
    return c.req.get_header_value("X-Orvel-Client");
}

}  // namespace testkit
