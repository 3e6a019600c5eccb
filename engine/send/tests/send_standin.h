// A stand-in seeded with one signed-in user, and a SendApi that calls it with that user's token.
#pragma once

#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "engine/service/send_api.h"
#include "testkit/support.h"

namespace tundro::send::testing {

inline constexpr const char* kUser = "8c1e4d7a-2f4b-4c55-9b1e-3d2a6f0e9a11";
inline constexpr const char* kOrg = "0f6b2c1e-8d3a-4e7f-a9b0-1c2d3e4f5a6b";
inline constexpr const char* kToken = "at_send_client_user";

// Hands out one token and never refreshes.
class FixedToken : public AccessToken {
  public:
    explicit FixedToken(std::string token) : token_(std::move(token)) {}
    std::expected<std::string, SendError> token() override { return token_; }
    void refused(std::string_view) override {}

  private:
    std::string token_;
};

// The seed: the user's token plus whatever tables a test adds.
inline nlohmann::json seed_with(nlohmann::json tables = nlohmann::json::object()) {
    tables["tokens"] = {{{"token", kToken}, {"user_id", kUser}, {"expires_in", 3600}}};
    return tables;
}

inline Endpoints endpoints_of(const testkit::Standin& standin) {
    return Endpoints{.base_url = standin.base_url(),
                     .publishable_key = "sb_publishable_standin",
                     .allow_local_http = true};
}

inline SendApi api_of(const testkit::Standin& standin) {
    return SendApi(endpoints_of(standin), std::make_shared<FixedToken>(kToken));
}

}  // namespace tundro::send::testing
