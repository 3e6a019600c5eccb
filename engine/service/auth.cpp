/*
 * Signs a user in to WorkOS by browser or by device code, and renews the tokens later. For the
 * browser, start_pkce makes the address and the values the caller must hold, parse_callback takes
 * the code from the returning address, and exchange_code trades code and verifier for tokens. For
 * a device, start_device fetches the codes and wait_for_device repeats poll_device until something
 * ends the wait. Answers are turned into records or errors by ok_json, which gives transport,
 * status and decoding failures one shape for callers.
 */
#include "engine/service/auth.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <vector>

#include "base/build_settings.h"
#include "base/hash.h"
#include "base/sync.h"
#include "base/url.h"
#include "engine/service/http.h"

namespace tundro::auth {
namespace {

using json = nlohmann::json;

using base::url_part;
using base::UrlHandle;

// The flag lets curl accept a scheme it does not know, as the application's own scheme in a
// callback is; without it such an address would not parse. Null stands both for bad text and for a
// failed allocation.
UrlHandle parse_url(std::string_view text) {
    UrlHandle url(curl_url());
    const std::string s(text);
    if (!url ||
        curl_url_set(url.get(), CURLUPART_URL, s.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
        return nullptr;
    }
    return url;
}

// Changes ASCII letters alone and ignores the locale, which is enough for URL schemes.
std::string lower(std::string s) {
    for (char& c : s) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return s;
}

// A space becomes %20 and not a plus: "a b&c" gives "a%20b%26c". The text belongs to curl, so it
// is copied before it is freed.
std::string form_encode(std::string_view value) {
    char* escaped = curl_easy_escape(nullptr, value.data(), static_cast<int>(value.size()));
    if (escaped == nullptr) std::abort();  // out of memory
    std::string out(escaped);
    curl_free(escaped);
    return out;
}

// Pluses turn into spaces before the percent signs are decoded; the other way round, a real plus
// sent as %2B would be lost. "a+b%2Bc" gives "a b+c".
std::string form_decode(std::string_view value) {
    std::string plus(value);
    for (char& c : plus) {
        if (c == '+') c = ' ';
    }
    int length = 0;
    char* decoded =
        curl_easy_unescape(nullptr, plus.data(), static_cast<int>(plus.size()), &length);
    if (decoded == nullptr) std::abort();  // out of memory
    // The length is passed on because a decoded %00 would otherwise cut the string short.
    std::string out(decoded, static_cast<std::size_t>(length));
    curl_free(decoded);
    return out;
}

// Names and values are both escaped, so an '&' or '=' inside a value cannot split a pair.
std::string form(std::initializer_list<std::pair<std::string_view, std::string_view>> pairs) {
    std::string out;
    for (const auto& [name, value] : pairs) {
        if (!out.empty()) out.push_back('&');
        out += form_encode(name);
        out.push_back('=');
        out += form_encode(value);
    }
    return out;
}

// The form-decoded value of the first pair with this name.
std::optional<std::string> query_value(std::string_view query, std::string_view name) {
    while (!query.empty()) {
        const auto amp = query.find('&');
        const std::string_view pair = query.substr(0, amp);
        // The test for npos is needed: npos + 1 wraps to 0, so substr would hand back the same
        // last pair and the loop would not end.
        query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
        const auto eq = pair.find('=');
        const std::string key = form_decode(pair.substr(0, eq));
        if (key != name) continue;
        // A name without '=' is present with an empty value, which differs from the nullopt for an
        // absent name.
        return eq == std::string_view::npos ? std::string() : form_decode(pair.substr(eq + 1));
    }
    return std::nullopt;
}

Error callback(std::string text) {
    return Error::Callback{std::move(text)};
}

// The fields are read first and checked once, before the nested user is handed to read_user. A
// missing organization is no error, while a missing token or user is.
std::expected<Authenticated, base::JsonError> read_authenticated(const json& value) {
    base::JsonReader r(value);
    Authenticated a;
    a.access_token = r.required<std::string>("access_token");
    a.refresh_token = r.required<std::string>("refresh_token");
    a.organization_id = r.optional<std::string>("organization_id");
    const auto user = r.required<json>("user");
    if (!r.ok()) return std::unexpected(r.error());
    auto u = read_user(user);
    if (!u) return std::unexpected(u.error());
    a.user = std::move(*u);
    return a;
}

// The two times are taken as sent, zero or huge ones included; wait_for_device is what brings them
// into range.
std::expected<DeviceStart, base::JsonError> read_device_start(const json& value) {
    base::JsonReader r(value);
    DeviceStart d;
    d.device_code = r.required<std::string>("device_code");
    d.user_code = r.required<std::string>("user_code");
    d.verification_uri = r.required<std::string>("verification_uri");
    d.verification_uri_complete = r.required<std::string>("verification_uri_complete");
    d.expires_in = r.required<std::uint64_t>("expires_in");
    d.interval = r.required<std::uint64_t>("interval");
    if (!r.ok()) return std::unexpected(r.error());
    return d;
}

// A 2xx answer whose body does not read as the record counts as a transport failure of
// decoding, as the HTTP client would report it; the body itself is never quoted.
template <typename Reader>
auto ok_json(const std::expected<base::HttpResponse, base::HttpError>& answer, Reader read)
    -> std::expected<typename decltype(read(json()))::value_type, Error> {
    if (!answer) return std::unexpected(Error::Network{answer.error().description});
    // A redirect such as 302 counts as a refusal too. The body goes along with the status, so the
    // caller can see the reason given.
    if (answer->status < 200 || answer->status > 299) {
        return std::unexpected(
            Error::WorkOs{static_cast<std::uint16_t>(answer->status), answer->body});
    }
    auto value = base::parse_json(answer->body);
    if (!value) {
        return std::unexpected(
            Error::Network{"error decoding response body: " + value.error().description});
    }
    auto record = read(*value);
    if (!record) {
        return std::unexpected(
            Error::Network{"error decoding response body: " + record.error().description});
    }
    return std::move(*record);
}

// The path is appended as it stands, so `api_url` must not end in a slash. The body must already
// be form-encoded.
base::HttpRequest post_form(const WorkOs& workos, std::string_view path, std::string body) {
    base::HttpRequest request;
    request.method = "POST";
    request.url = workos.api_url + std::string(path);
    request.headers.add("Content-Type", "application/x-www-form-urlencoded");
    request.body = std::move(body);
    return request;
}

// The steady clock keeps a change of the system time from moving the deadline. The sleep holds its
// own copy of the stop token, so a stop request can cut it short.
DeviceClock real_clock(std::stop_token stop) {
    return DeviceClock{[] { return std::chrono::steady_clock::now(); },
                       [stop](std::chrono::seconds d) { return base::sleep_for(stop, d); }};
}

}  // namespace

WorkOs WorkOs::from_settings() {
    return WorkOs{std::string(base::settings::workos_api_url),
                  std::string(base::settings::workos_client_id),
                  std::string(base::settings::app_identifier) + "://auth/callback"};
}

// The ordered type keeps members as they are inserted; plain nlohmann json would sort them by
// name.
nlohmann::ordered_json to_json(const User& user) {
    nlohmann::ordered_json j;
    j["id"] = user.id;
    j["email"] = user.email;
    j["first_name"] = user.first_name ? nlohmann::ordered_json(*user.first_name) : nullptr;
    j["last_name"] = user.last_name ? nlohmann::ordered_json(*user.last_name) : nullptr;
    return j;
}

std::expected<User, base::JsonError> read_user(const json& value) {
    base::JsonReader r(value);
    User u;
    u.id = r.required<std::string>("id");
    u.email = r.required<std::string>("email");
    u.first_name = r.optional<std::string>("first_name");
    u.last_name = r.optional<std::string>("last_name");
    if (!r.ok()) return std::unexpected(r.error());
    return u;
}

// Base64 carries 6 bits in a character, so without padding 64 bytes make 86 characters and 24
// bytes make 32.
std::string random_b64(std::size_t n) {
    auto bytes = base::random_bytes(n);
    // The system's secure generator failing leaves nothing safe to sign in with.
    if (!bytes) std::abort();
    return base::base64url(*bytes);
}

// The caller has to keep the whole attempt: `state` is what parse_callback compares, and
// `verifier` is what exchange_code sends. The address carries the state but not the verifier.
PkceAttempt start_pkce(const WorkOs& workos) {
    PkceAttempt attempt;
    // The 86 characters lie within the 43 to 128 that PKCE allows for a verifier.
    attempt.verifier = random_b64(64);
    attempt.state = random_b64(24);
    // The hash is over the verifier's text, not over the random bytes behind it, because the
    // server hashes the text it later receives. The 32 bytes of digest become a challenge of 43
    // characters.
    const auto digest = base::sha256(attempt.verifier);
    const std::string challenge = base::base64url(digest);
    attempt.url = workos.api_url + "/user_management/authorize?" +
                  form({{"client_id", workos.client_id},
                        {"redirect_uri", workos.redirect_uri},
                        {"response_type", "code"},
                        {"provider", "authkit"},
                        {"code_challenge", challenge},
                        {"code_challenge_method", "S256"},
                        {"state", attempt.state}});
    return attempt;
}

// The kind of error is not enough, since other callback failures share it; the text must equal the
// constant exactly, so parse_callback passes it on with nothing added.
bool is_foreign_callback(const Error& error) {
    const auto* c = error.get<Error::Callback>();
    return c != nullptr && c->text == kStateMismatch;
}

// Works in a fixed order: is the address ours, is the state ours, did the sign-in fail, and only
// then the code. Moving a step changes which callbacks can end a pending sign-in.
std::expected<std::string, Error> parse_callback(const WorkOs& workos, std::string_view url,
                                                 std::string_view expected_state) {
    const auto got = parse_url(url);
    if (!got) return std::unexpected(callback("not a URL"));
    const auto want = parse_url(workos.redirect_uri);
    const auto path = url_part(got.get(), CURLUPART_PATH).value_or("");
    // `want` is tested first because the later terms read its handle. Schemes are compared without
    // regard to case; host and path must match exactly, and the query plays no part.
    const bool ours = want &&
                      lower(url_part(got.get(), CURLUPART_SCHEME).value_or("")) ==
                          lower(url_part(want.get(), CURLUPART_SCHEME).value_or("")) &&
                      url_part(got.get(), CURLUPART_HOST) == url_part(want.get(), CURLUPART_HOST) &&
                      path == url_part(want.get(), CURLUPART_PATH).value_or("");
    if (!ours) return std::unexpected(callback("unexpected callback " + path));

    const std::string query = url_part(got.get(), CURLUPART_QUERY).value_or("");
    // The state comes first: a callback of another sign-in must not end this one, not even
    // with an error.
    const auto state = query_value(query, "state");
    // A callback without any state is treated like one with the wrong state, so
    // is_foreign_callback holds for both.
    if (!state || *state != expected_state)
        return std::unexpected(callback(std::string(kStateMismatch)));
    // An error wins even when a code is there as well.
    // "error=access_denied&error_description=No+thanks" gives the text "access_denied: No thanks".
    if (const auto error = query_value(query, "error")) {
        return std::unexpected(
            callback(*error + ": " + query_value(query, "error_description").value_or("")));
    }
    auto code = query_value(query, "code");
    if (!code) return std::unexpected(callback("no code"));
    return std::move(*code);
}

// Shared by exchange_code and refresh, whose bodies differ in their grant type. A body that cannot
// be written as JSON fails before anything is sent.
std::expected<Authenticated, Error> authenticate(const WorkOs& workos, const json& body,
                                                 std::stop_token stop) {
    base::HttpRequest request;
    request.method = "POST";
    request.url = workos.api_url + "/user_management/authenticate";
    if (auto set = base::set_json_body(request, body); !set) {
        return std::unexpected(Error::Message{set.error().description});
    }
    return ok_json(http().send(request, std::move(stop)), read_authenticated);
}

std::expected<Authenticated, Error> exchange_code(const WorkOs& workos, std::string_view code,
                                                  std::string_view verifier, std::stop_token stop) {
    // Members in the order WorkOS documents them (also the sorted order nlohmann keeps).
    json body;
    body["client_id"] = workos.client_id;
    body["code"] = code;
    // This must be the verifier of the same attempt that led to the code, since the server checks
    // its hash against the challenge sent earlier.
    body["code_verifier"] = verifier;
    body["grant_type"] = "authorization_code";
    return authenticate(workos, body, std::move(stop));
}

// The answer is read like that of a first sign-in, so it must again hold both tokens and the user,
// or the call fails.
std::expected<Authenticated, Error> refresh(const WorkOs& workos, std::string_view refresh_token,
                                            std::stop_token stop) {
    json body;
    body["client_id"] = workos.client_id;
    body["grant_type"] = "refresh_token";
    body["refresh_token"] = refresh_token;
    return authenticate(workos, body, std::move(stop));
}

std::expected<DeviceStart, Error> start_device(const WorkOs& workos, std::stop_token stop) {
    const auto request = post_form(workos, "/user_management/authorize/device",
                                   form({{"client_id", workos.client_id}}));
    return ok_json(http().send(request, std::move(stop)), read_device_start);
}

// "Not yet" arrives as an error status. Those answers are therefore sorted out before ok_json,
// which would turn them into failures and end the sign-in.
std::expected<DevicePoll, Error> poll_device(const WorkOs& workos, std::string_view device_code,
                                             std::stop_token stop) {
    const auto request =
        post_form(workos, "/user_management/authenticate",
                  form({{"grant_type", "urn:ietf:params:oauth:grant-type:device_code"},
                        {"device_code", device_code},
                        {"client_id", workos.client_id}}));
    auto answer = http().send(request, std::move(stop));
    if (answer && (answer->status < 200 || answer->status > 299)) {
        // A body that is not JSON becomes null, skips the lookup below and counts as a refusal.
        const json body = base::parse_json(answer->body).value_or(json(nullptr));
        if (body.is_object()) {
            const auto it = body.find("error");
            if (it != body.end() && *it == "authorization_pending") return DevicePending{};
            if (it != body.end() && *it == "slow_down") return DeviceSlowDown{};
        }
        return std::unexpected(
            Error::WorkOs{static_cast<std::uint16_t>(answer->status), body.dump()});
    }
    // Only a 2xx answer or a transport failure gets this far, and ok_json handles both.
    auto done = ok_json(answer, read_authenticated);
    if (!done) return std::unexpected(std::move(done.error()));
    return std::move(*done);
}

namespace {

constexpr std::uint64_t kMaxInterval = 300;      // 5 minutes between polls at most
constexpr std::uint64_t kMaxExpiry = 24 * 3600;  // a device code lives a day at most

}  // namespace

// Sleeps, checks the deadline, then polls, round after round, with no poll before the first
// interval has passed. The caller should show the user code before calling, as this blocks until
// the sign-in ends.
std::expected<Authenticated, Error> wait_for_device(const WorkOs& workos, const DeviceStart& start,
                                                    std::stop_token stop, DeviceClock clock) {
    const auto real = real_clock(stop);
    // The clock and the sleep are filled in separately, so a caller may replace just one of them.
    if (!clock.now) clock.now = real.now;
    if (!clock.sleep) clock.sleep = real.sleep;

    // WorkOS's numbers are clamped before they meet the clock: a huge one would overflow it
    // or turn into a negative wait.
    const auto deadline =
        clock.now() + std::chrono::seconds(std::min<std::uint64_t>(start.expires_in, kMaxExpiry));
    // An interval of 0 becomes 1 second, which keeps the loop from polling without a pause, and
    // 900 becomes 300.
    auto interval =
        std::chrono::seconds(std::clamp<std::uint64_t>(start.interval, 1, kMaxInterval));
    for (;;) {
        // The token is looked at as well, because a sleep supplied by the caller may return true
        // although a stop was requested.
        if (!clock.sleep(interval) || stop.stop_requested()) {
            return std::unexpected(Error::Message{"the device sign-in was stopped"});
        }
        // Checked after the sleep, so that a code which ran out meanwhile is not polled again. A
        // poll exactly at the deadline still goes out.
        if (clock.now() > deadline)
            return std::unexpected(callback("the code expired; sign in again"));
        auto poll = poll_device(workos, start.device_code, stop);
        // Any failed poll ends the wait, a transport failure included; pending and slow-down
        // answers alone lead to another round.
        if (!poll) return std::unexpected(std::move(poll.error()));
        if (auto* done = std::get_if<Authenticated>(&*poll)) return std::move(*done);
        // The longer interval stays for the rest of the wait: from 5 seconds it goes to 10, then
        // 15. Near the top it is capped, as 298 + 5 gives 300.
        if (std::holds_alternative<DeviceSlowDown>(*poll)) {
            interval =
                std::min(interval + std::chrono::seconds(5), std::chrono::seconds(kMaxInterval));
        }
    }
}

// The signature is not examined, so the result says what the token claims and does not prove it.
// Any JSON value may come back, so a caller must check for an object before reading members.
std::optional<json> access_token_claims(std::string_view token) {
    const auto first = token.find('.');
    if (first == std::string_view::npos) return std::nullopt;
    std::string_view payload = token.substr(first + 1);
    // For "h.p.s" the text after the first dot is "p.s", cut here to "p". With no second dot the
    // whole rest is taken, so "h.p" reads the same.
    payload = payload.substr(0, payload.find('.'));
    // JWT segments normally have no padding; cutting it here lets a padded one decode alike.
    while (payload.ends_with('='))
        payload.remove_suffix(1);
    const auto bytes = base::from_base64url(payload);
    if (!bytes) return std::nullopt;
    // The view points into `bytes` and copies nothing, so it must be parsed while `bytes` is
    // alive.
    const std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
    auto value = base::parse_json(text);
    if (!value) return std::nullopt;
    return std::move(*value);
}

}  // namespace tundro::auth
