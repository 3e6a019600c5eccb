// WorkOS User Management as the app meets it: "/user_management/authorize" (redirects to the
// callback with a code and the state), "/user_management/authorize/device", and
// "/user_management/authenticate" with the authorization-code (S256 verifier checked),
// refresh-token (every answer rotates; the old refresh token stops working) and device-code
// grants. Access tokens are JWT-shaped and also accepted by the service's routes.
//
// Seed, all optional, under free.workos:
//   client_id     the client identifier WorkOS knows (default "client_standin")
//   user          {id, email, first_name, last_name} signed in by every grant
//   access_ttl    seconds until an access token's "exp" (default 3600)
//   device        {expires_in (600), interval (5), user_code ("ABCD-EFGH"), script:
//                 ["authorization_pending", "slow_down", "ok", "access_denied", ...]}: the
//                 answers to successive polls; an exhausted script answers "ok", or with
//                 "approve": "page" "authorization_pending" until the code is entered at the
//                 device page
// The device page, at the verification address the flow hands out: GET "/device" (the code
// filled in from "?user_code=") shows a form; POST "/device" with the form field "user_code"
// (case, spaces and dashes ignored) approves the newest waiting device sign-in with that code.
//   refresh_tokens  [{token, user}] refresh tokens that work from the start
// Kept by the stand-in under free: workos_counts {code, refresh, device} (grants answered
// with tokens), and tables workos_codes, workos_refresh, workos_devices.
#include <openssl/evp.h>

#include <array>
#include <cctype>
#include <optional>
#include <string>
#include <string_view>

#include "base/markup.h"
#include "testkit/standin.h"

namespace testkit {
namespace {

std::string base64url(std::string_view bytes) {
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(bytes.data()),
                                  static_cast<int>(bytes.size()));
    out.resize(static_cast<std::size_t>(n));
    while (!out.empty() && out.back() == '=')
        out.pop_back();
    for (char& c : out) {
        if (c == '+') c = '-';
        if (c == '/') c = '_';
    }
    return out;
}

std::string sha256_b64url(std::string_view text) {
    std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
    unsigned int len = 0;
    EVP_Digest(text.data(), text.size(), md.data(), &len, EVP_sha256(), nullptr);
    return base64url(std::string_view(reinterpret_cast<const char*>(md.data()), len));
}

json workos_seed(const State& state) {
    return state.read([](const json& model) {
        const auto free = model.find("free");
        if (free == model.end() || !free->is_object()) return json::object();
        const auto w = free->find("workos");
        return w != free->end() && w->is_object() ? *w : json::object();
    });
}

std::string client_id(const json& seed) {
    return seed.value("client_id", "client_standin");
}

json user_of(const json& seed) {
    if (seed.contains("user")) return seed["user"];
    return {{"id", "user_standin"},
            {"email", "ana@example.com"},
            {"first_name", "Ana"},
            {"last_name", "Ruiz"}};
}

void count(State& state, const char* grant) {
    state.write([&](json& model) {
        auto& counts = model["free"]["workos_counts"];
        if (!counts.is_object()) counts = json::object();
        counts[grant] = counts.value(grant, 0) + 1;
    });
}

void workos_error(Call& c, int status, std::string_view error, std::string_view description) {
    c.json(status, {{"error", error}, {"error_description", description}});
}

// New access and refresh tokens for the user; the access token is a JWT the service accepts.
json issue(Call& c, const json& seed, const json& user) {
    const auto ttl = std::chrono::seconds(seed.value("access_ttl", 3600));
    const std::string user_id = user.value("id", "");
    const json header = {{"alg", "none"}, {"typ", "JWT"}};
    const json claims = {
        {"sub", user_id}, {"sid", random_token()}, {"exp", c.state().now_unix() + ttl.count()}};
    const std::string access =
        base64url(header.dump()) + "." + base64url(claims.dump()) + "." + base64url("standin");
    c.state().add_token(access, user_id, ttl);
    const std::string refresh = "rt_" + random_token();
    c.state().insert("workos_refresh", {{"token", refresh}, {"user", user}, {"live", true}});
    return {{"access_token", access}, {"refresh_token", refresh}, {"user", user}};
}

// The body of a form-encoded request.
httplib::Params form_of(const httplib::Request& req) {
    httplib::Params params;
    httplib::detail::parse_query_text(req.body, params);
    return params;
}

std::string param(const httplib::Params& params, const char* name) {
    const auto it = params.find(name);
    return it == params.end() ? std::string() : it->second;
}

void authorize(Call& c) {
    const json seed = workos_seed(c.state());
    const auto& q = c.req;
    if (q.get_param_value("client_id") != client_id(seed)) {
        return workos_error(c, 400, "invalid_client", "Unknown client.");
    }
    if (q.get_param_value("response_type") != "code" ||
        q.get_param_value("code_challenge_method") != "S256" ||
        q.get_param_value("code_challenge").empty() || q.get_param_value("redirect_uri").empty()) {
        return workos_error(c, 400, "invalid_request", "Bad authorize request.");
    }
    const std::string code = "code_" + random_token();
    c.state().insert(
        "workos_codes",
        {{"code", code}, {"challenge", q.get_param_value("code_challenge")}, {"used", false}});
    const std::string location =
        q.get_param_value("redirect_uri") + "?code=" + httplib::detail::encode_query_param(code) +
        "&state=" + httplib::detail::encode_query_param(q.get_param_value("state"));
    c.reply.status = 302;
    c.reply.set_header("Location", location);
    c.reply.body.clear();
}

void device_authorize(Call& c) {
    const json seed = workos_seed(c.state());
    if (param(form_of(c.req), "client_id") != client_id(seed)) {
        return workos_error(c, 400, "invalid_client", "Unknown client.");
    }
    const json device = seed.value("device", json::object());
    const std::string device_code = "dc_" + random_token();
    const std::string user_code = device.value("user_code", "ABCD-EFGH");
    c.state().insert("workos_devices", {{"device_code", device_code},
                                        {"user_code", user_code},
                                        {"script", device.value("script", json::array())},
                                        {"by_page", device.value("approve", "") == "page"},
                                        {"approved", false},
                                        {"polls", 0}});
    c.json(200, {{"device_code", device_code},
                 {"user_code", user_code},
                 {"verification_uri", c.base_url() + "/device"},
                 {"verification_uri_complete", c.base_url() + "/device?user_code=" + user_code},
                 // As seeded, whatever the number's size, so tests can send any.
                 {"expires_in", device.value("expires_in", json(600))},
                 {"interval", device.value("interval", json(5))}});
}

void code_grant(Call& c, const json& seed, const json& body) {
    const std::string code = body.value("code", "");
    const std::string verifier = body.value("code_verifier", "");
    const auto row = c.state().row("workos_codes", "code", code);
    if (!row || row->value("used", true) ||
        row->value("challenge", "") != sha256_b64url(verifier)) {
        return workos_error(c, 400, "invalid_grant", "The code is not valid.");
    }
    c.state().update("workos_codes", "code", code, {{"used", true}});
    count(c.state(), "code");
    c.json(200, issue(c, seed, user_of(seed)));
}

void refresh_grant(Call& c, const json& seed, const json& body) {
    const std::string token = body.value("refresh_token", "");
    auto row = c.state().row("workos_refresh", "token", token);
    if (!row) {
        for (const auto& r : seed.value("refresh_tokens", json::array())) {
            if (r.value("token", "") == token) {
                row = json{
                    {"token", token}, {"user", r.value("user", user_of(seed))}, {"live", true}};
                c.state().insert("workos_refresh", *row);
            }
        }
    }
    if (!row || !row->value("live", false)) {
        return workos_error(c, 400, "invalid_grant", "Refresh token is invalid.");
    }
    c.state().update("workos_refresh", "token", token, {{"live", false}});
    count(c.state(), "refresh");
    c.json(200, issue(c, seed, (*row)["user"]));
}

void device_grant(Call& c, const json& seed, const httplib::Params& form) {
    const std::string device_code = param(form, "device_code");
    const auto row = c.state().row("workos_devices", "device_code", device_code);
    if (!row || param(form, "client_id") != client_id(seed)) {
        return workos_error(c, 400, "invalid_grant", "Unknown device code.");
    }
    const auto polls = row->value("polls", 0);
    const json script = row->value("script", json::array());
    c.state().update("workos_devices", "device_code", device_code, {{"polls", polls + 1}});
    const bool waiting = row->value("by_page", false) && !row->value("approved", false);
    const std::string step = polls < static_cast<int>(script.size())
                                 ? script[static_cast<std::size_t>(polls)].get<std::string>()
                             : waiting ? "authorization_pending"
                                       : "ok";
    if (step != "ok") return workos_error(c, 400, step, step);
    count(c.state(), "device");
    c.json(200, issue(c, seed, user_of(seed)));
}

// A code as the person may type it: letters and digits only, upper case.
std::string plain_code(std::string_view text) {
    std::string out;
    for (const char ch : text) {
        if (std::isalnum(static_cast<unsigned char>(ch)))
            out += static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    }
    return out;
}

std::string device_html(std::string_view body) {
    return "<!doctype html><html><head><meta charset=\"utf-8\"><title>Sign in to ORVEL</title>"
           "<style>body{font:16px sans-serif;max-width:28em;margin:4em auto;color:#1b1f24}"
           "input,button{font:inherit;padding:.4em .6em}</style></head><body>" +
           std::string(body) + "</body></html>";
}

void device_page(Call& c) {
    const std::string code = plain_code(c.req.get_param_value("user_code"));
    c.text(200,
           device_html("<h1>Sign in to ORVEL</h1><p>Enter the code that ORVEL Tundro shows.</p>"
                       "<form method=\"post\" action=\"/device\"><input name=\"user_code\" "
                       "autocomplete=\"off\" value=\"" +
                       base::escape_xml(code) +
                       "\"> <button type=\"submit\">Continue</button></form>"),
           "text/html; charset=utf-8");
}

void device_approve(Call& c) {
    const json seed = workos_seed(c.state());
    const std::string code = plain_code(param(form_of(c.req), "user_code"));
    // The newest sign-in still waiting for this code.
    std::optional<json> found;
    for (const auto& row : c.state().rows("workos_devices")) {
        if (!code.empty() && plain_code(row.value("user_code", "")) == code &&
            !row.value("approved", false))
            found = row;
    }
    if (!found) {
        return c.text(400,
                      device_html("<h1>That code didn't work</h1><p>Check the code in ORVEL "
                                  "Tundro and <a href=\"/device\">try again</a>.</p>"),
                      "text/html; charset=utf-8");
    }
    c.state().update("workos_devices", "device_code", (*found)["device_code"],
                     {{"approved", true}});
    const json user = user_of(seed);
    const std::string who = user.value("first_name", "") + " " + user.value("last_name", "");
    c.text(
        200,
        device_html("<h1>You're signed in</h1><p>Signed in as " + base::escape_xml(who) + " (" +
                    base::escape_xml(user.value("email", "")) + "). Go back to ORVEL Tundro.</p>"),
        "text/html; charset=utf-8");
}

void authenticate(Call& c) {
    const json seed = workos_seed(c.state());
    const auto type = c.req.get_header_value("Content-Type");
    if (type.starts_with("application/x-www-form-urlencoded")) {
        const auto form = form_of(c.req);
        if (param(form, "grant_type") == "urn:ietf:params:oauth:grant-type:device_code") {
            return device_grant(c, seed, form);
        }
        return workos_error(c, 400, "unsupported_grant_type", "Unsupported grant.");
    }
    const auto body = c.body_json();
    if (!body || !body->is_object() || body->value("client_id", "") != client_id(seed)) {
        return workos_error(c, 400, "invalid_client", "Unknown client.");
    }
    const std::string grant = body->value("grant_type", "");
    if (grant == "authorization_code") return code_grant(c, seed, *body);
    if (grant == "refresh_token") return refresh_grant(c, seed, *body);
    workos_error(c, 400, "unsupported_grant_type", "Unsupported grant.");
}

const RouteGroup workos{"workos", [](Routes& r) {
                            r.get("/user_management/authorize", authorize);
                            r.post("/user_management/authorize/device", device_authorize);
                            r.post("/user_management/authenticate", authenticate);
                            r.get("/device", device_page);
                            r.post("/device", device_approve);
                        }};

}  // namespace
}  // namespace testkit
