// WorkOS User Management: browser sign-in with PKCE (S256), device-code sign-in, refresh,
// and the expiry claim of an access token. Keeps no state between calls.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <variant>

#include "base/json_read.h"
#include "engine/service/error.h"

namespace tundro::auth {

// Where WorkOS is and who the app is to it.
struct WorkOs {
    std::string api_url;
    std::string client_id;
    // The application identifier as scheme, host "auth", path "/callback".
    std::string redirect_uri;

    static WorkOs from_settings();
};

struct User {
    std::string id;
    std::string email;
    std::optional<std::string> first_name;
    std::optional<std::string> last_name;
    bool operator==(const User&) const = default;
};

// Written with all four members in order, absent names as null.
nlohmann::ordered_json to_json(const User& user);
std::expected<User, base::JsonError> read_user(const nlohmann::json& value);

struct Authenticated {
    std::string access_token;
    std::string refresh_token;
    std::optional<std::string> organization_id;
    User user;
};

struct DeviceStart {
    std::string device_code;
    std::string user_code;
    std::string verification_uri;
    std::string verification_uri_complete;
    std::uint64_t expires_in = 0;
    std::uint64_t interval = 0;
};

// A pending browser sign-in, held by the caller until its callback arrives.
struct PkceAttempt {
    std::string verifier;  // 86 characters
    std::string state;     // 32 characters
    std::string url;       // the authorize address to open
};

// n secure random bytes as URL-safe Base64 without padding.
std::string random_b64(std::size_t n);

PkceAttempt start_pkce(const WorkOs& workos);

// The text of the callback failure that means "not this sign-in's callback": the caller
// ignores such a callback and keeps waiting.
inline constexpr std::string_view kStateMismatch = "state does not match this sign-in";
bool is_foreign_callback(const Error& error);

// Checks a callback address against the expected state and yields its code. The state is
// checked before anything the callback reports, so that only the pending sign-in's own
// callback can end it.
std::expected<std::string, Error> parse_callback(const WorkOs& workos, std::string_view url,
                                                 std::string_view expected_state);

std::expected<Authenticated, Error> exchange_code(const WorkOs& workos, std::string_view code,
                                                  std::string_view verifier,
                                                  std::stop_token stop = {});

std::expected<Authenticated, Error> refresh(const WorkOs& workos, std::string_view refresh_token,
                                            std::stop_token stop = {});

// The one JSON POST to "/user_management/authenticate".
std::expected<Authenticated, Error> authenticate(const WorkOs& workos, const nlohmann::json& body,
                                                 std::stop_token stop = {});

std::expected<DeviceStart, Error> start_device(const WorkOs& workos, std::stop_token stop = {});

struct DevicePending {};
struct DeviceSlowDown {};
using DevicePoll = std::variant<Authenticated, DevicePending, DeviceSlowDown>;

// One poll of a device sign-in.
std::expected<DevicePoll, Error> poll_device(const WorkOs& workos, std::string_view device_code,
                                             std::stop_token stop = {});

// The clock and the sleep of the device poll loop; real ones by default.
struct DeviceClock {
    std::function<std::chrono::steady_clock::time_point()> now;
    // Sleeps; false when stopped.
    std::function<bool(std::chrono::seconds)> sleep;
};

// Polls every interval (1 s to 5 min, 5 s longer after each "slow_down") until the user
// confirms, the code expires (after a day at most), WorkOS refuses or `stop` is requested.
std::expected<Authenticated, Error> wait_for_device(const WorkOs& workos, const DeviceStart& start,
                                                    std::stop_token stop = {},
                                                    DeviceClock clock = {});

// The payload of a JWT (its second segment), or nothing when it does not decode.
std::optional<nlohmann::json> access_token_claims(std::string_view token);

}  // namespace tundro::auth
