// The application core's bearer-token sources: KeychainToken for the signed-in user's session
// (the one source of the app's SendApi) and LinkToken, which review links use and whose inner
// source can be replaced while a link is open.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "engine/service/error.h"
#include "engine/service/send_api.h"
#include "engine/service/send_error.h"
#include "engine/service/session.h"

namespace tundro {

// The core's one session, behind a lock with one holder at a time. Whoever reads or refreshes
// the token holds the lock for the whole exchange with WorkOS, so one session is never
// refreshed twice at once.
struct SessionSlot {
    std::mutex lock;
    std::optional<Session> session;
};

class KeychainToken final : public AccessToken {
  public:
    KeychainToken(std::shared_ptr<SessionSlot> slot, session::Context context);

    // The session's access token, refreshed first after a refusal of that very token or when
    // it expires within 60 s. No session: SignInNeeded.
    std::expected<std::string, SendError> token() override;
    void refused(std::string_view token) override;

  private:
    std::shared_ptr<SessionSlot> slot_;
    session::Context context_;
    // A fingerprint of the refused token (0: none), so the secret itself is not kept twice.
    std::atomic<std::uint64_t> refused_{0};
};

class LinkToken final : public AccessToken {
  public:
    explicit LinkToken(std::shared_ptr<AccessToken> inner);

    void replace(std::shared_ptr<AccessToken> inner);

    std::expected<std::string, SendError> token() override;
    void refused(std::string_view token) override;

  private:
    std::shared_ptr<AccessToken> current() const;

    mutable std::mutex mutex_;
    std::shared_ptr<AccessToken> inner_;
};

namespace core {

// A token renewal's failure as the refusal the user sees: no connection, sign in again, or
// service trouble.
SendError token_error(const Error& error);

}  // namespace core

}  // namespace tundro
