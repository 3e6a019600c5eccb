// Test helpers for clients of the service: a stand-in seeded with one signed-in user, token
// sources that hand out fixed tokens, and a SendApi that calls the stand-in.
#pragma once

#include <algorithm>
#include <atomic>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "engine/service/send_api.h"
#include "testkit/standin.h"

namespace testkit {

inline constexpr const char* kUser = "8c1e4d7a-2f4b-4c55-9b1e-3d2a6f0e9a11";
inline constexpr const char* kOrg = "0f6b2c1e-8d3a-4e7f-a9b0-1c2d3e4f5a6b";
inline constexpr const char* kToken = "at_send_client_user";
inline constexpr const char* kPublishableKey = "sb_publishable_standin";

// Hands out one token and never refreshes.
class FixedToken : public tundro::AccessToken {
  public:
    explicit FixedToken(std::string token) : token_(std::move(token)) {}
    std::expected<std::string, tundro::SendError> token() override { return token_; }
    void refused(std::string_view) override {}

  private:
    std::string token_;
};

// Hands out the given tokens in turn, the last one for ever (SignInNeeded when there are
// none), and counts what the client asks of it.
class CountingToken : public tundro::AccessToken {
  public:
    explicit CountingToken(std::vector<std::string> tokens) : tokens_(std::move(tokens)) {}
    std::expected<std::string, tundro::SendError> token() override {
        const auto n = calls.fetch_add(1);
        if (tokens_.empty()) return std::unexpected(tundro::SendError::SignInNeeded{});
        return tokens_[std::min<std::size_t>(n, tokens_.size() - 1)];
    }
    void refused(std::string_view token) override {
        refusals.fetch_add(1);
        last_refused = std::string(token);
    }
    std::atomic<std::size_t> calls{0};
    std::atomic<int> refusals{0};
    std::string last_refused;

  private:
    std::vector<std::string> tokens_;
};

// The seed: the user's token plus whatever tables a test adds.
inline nlohmann::json seed_with(nlohmann::json tables = nlohmann::json::object()) {
    tables["tokens"] = {{{"token", kToken}, {"user_id", kUser}, {"expires_in", 3600}}};
    return tables;
}

inline tundro::Endpoints endpoints_of(const Standin& standin) {
    return tundro::Endpoints{.base_url = standin.base_url(),
                             .publishable_key = kPublishableKey,
                             .allow_local_http = true};
}

inline tundro::SendApi api_of(const Standin& standin) {
    return tundro::SendApi(endpoints_of(standin), std::make_shared<FixedToken>(kToken));
}

}  // namespace testkit
