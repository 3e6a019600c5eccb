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
#include <vector>

#include "base/guarded.h"
#include "base/sync.h"
#include "engine/service/error.h"
#include "engine/service/send_api.h"
#include "engine/service/send_error.h"
#include "engine/service/session.h"

namespace tundro {

// The core's one session, behind a lock with one holder at a time. Whoever reads or refreshes
// the token holds the lock for the whole exchange with WorkOS, so one session is never
// refreshed twice at once.
struct SessionSlot {
    // A stopped call gives up waiting behind another caller's refresh.
    base::StopMutex lock;
    std::optional<Session> session;
};

class KeychainToken final : public AccessToken {
  public:
    KeychainToken(std::shared_ptr<SessionSlot> slot, session::Context context);

    // The session's access token, refreshed first after a refusal of that very token or when
    // it expires within 60 s. No session: SignInNeeded. A rotated record that the keychain
    // did not take is saved again first. A stop while waiting for the session ends the wait
    // (NoConnection); a refresh under way is never cut short, since WorkOS may have rotated.
    std::expected<std::string, SendError> token() override;
    std::expected<std::string, SendError> token_for(std::stop_token stop) override;
    void refused(std::string_view token) override;

    // Saves a rotated record that the keychain did not take yet; for quitting.
    std::expected<void, Error> save_pending();

  private:
    std::shared_ptr<SessionSlot> slot_;
    session::Context context_;
    // Fingerprints of recently refused tokens, so the secrets are not kept twice. Several are
    // kept, so that a late refusal of an older token cannot hide the current one's.
    base::Guarded<std::vector<std::uint64_t>> refused_;
};

class LinkToken final : public AccessToken {
  public:
    explicit LinkToken(std::shared_ptr<AccessToken> inner);

    void replace(std::shared_ptr<AccessToken> inner);

    std::expected<std::string, SendError> token() override;
    std::expected<std::string, SendError> token_for(std::stop_token stop) override;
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
