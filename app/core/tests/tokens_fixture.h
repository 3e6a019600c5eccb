// A stand-in with WorkOS and the media function, and a core session slot signed in to it.
#pragma once

#include <memory>

#include "app/core/tokens.h"
#include "base/hash.h"
#include "testkit/support.h"

namespace tundro::testing {

class TokenStandin : public testkit::StandinTest {
  protected:
    nlohmann::json seed() const override {
        return {{"free",
                 {{"workos",
                   {{"client_id", "client_standin"}, {"refresh_tokens", {{{"token", "rt_1"}}}}}}}}};
    }
    void SetUp() override {
        StandinTest::SetUp();
        context_ = {{standin().base_url(), "client_standin", "io.orvel.tundro://auth/callback"},
                    keychain_,
                    {}};
        const Stored stored{"rt_1", {"u", "ana@example.com", "Ana", {}}, Flow::Browser, 1, 0};
        ASSERT_TRUE(session::save(context_, stored));
    }
    // Restores the session into the slot (one refresh).
    void sign_in() {
        auto restored = Session::restore(context_);
        ASSERT_TRUE(restored && *restored);
        slot_->session = std::move(**restored);
    }
    int refreshes() {
        return standin().state().read([](const nlohmann::json& m) {
            return m["free"].value("workos_counts", nlohmann::json::object()).value("refresh", 0);
        });
    }
    Endpoints endpoints() {
        return {standin().base_url(), standin().state().publishable_key(), true};
    }

    std::shared_ptr<MemoryKeychain> keychain_ = std::make_shared<MemoryKeychain>();
    std::shared_ptr<SessionSlot> slot_ = std::make_shared<SessionSlot>();
    session::Context context_;
};

// A JWT-shaped token that expires at `exp`.
inline std::string jwt_expiring(std::uint64_t exp) {
    const std::string claims = R"({"exp":)" + std::to_string(exp) + "}";
    return "eyJhbGciOiJub25lIn0." + base::base64url(std::string_view(claims)) + ".sig";
}

}  // namespace tundro::testing
