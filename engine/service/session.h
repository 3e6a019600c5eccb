// The signed-in user's WorkOS session: the refresh token and profile kept as one record in
// the keychain ("workos-session"), the access token in memory only; refresh with rotation,
// restore at start, sign-out.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "engine/service/auth.h"
#include "engine/service/error.h"
#include "engine/service/keychain.h"

namespace tundro {

enum class Flow { Browser, Device };

std::string_view to_name(Flow flow);  // "browser", "device"

// The keychain record.
struct Stored {
    std::string refresh_token;
    auth::User user;
    Flow flow = Flow::Browser;
    std::uint64_t saved_at = 0;
    std::uint64_t rotations = 0;
};

struct SessionInfo {
    std::string email;
    std::optional<std::string> name;
    std::uint64_t saved_at = 0;
    std::uint64_t rotations = 0;
    std::uint64_t expires_at = 0;
    Flow flow = Flow::Browser;
};

namespace session {

inline constexpr std::string_view kAccount = "workos-session";

// What a session needs from outside: WorkOS, the keychain and the clock.
struct Context {
    auth::WorkOs workos;
    std::shared_ptr<Keychain> keychain;
    // Unix seconds; the system clock unless a test sets another.
    std::function<std::uint64_t()> now;

    std::uint64_t clock() const;
};

// Unix seconds, 0 before 1970.
std::uint64_t now();

// The record as compact JSON, members in order.
std::string write_stored(const Stored& stored);
// Nothing when the text is not a whole, valid record.
std::optional<Stored> read_stored(std::string_view text);

// WorkOS declared the refresh token dead: 400 or 401 with error (or, without one, code)
// "invalid_refresh_token", "session_revoked", "invalid_grant" or "session_ended".
bool token_is_dead(std::uint16_t status, std::string_view answer);

// The stored record; nothing when absent or unreadable (an unreadable item is left alone).
std::expected<std::optional<Stored>, Error> load(const Context& context);
std::expected<void, Error> save(const Context& context, const Stored& stored);
// Deletes the record; no record is success. Dropping the session in memory is the caller's.
std::expected<void, Error> sign_out(const Context& context);

}  // namespace session

// Has no lock of its own: the owner holds it exclusively across access_token and refresh.
class Session {
  public:
    static std::expected<Session, Error> from_sign_in(const session::Context& context,
                                                      const auth::Authenticated& answer, Flow flow);
    // expires_at from the token's "exp" when it is a non-negative integer, else 0.
    static Session with_access(Stored stored, std::string access);

    // Loads the record and refreshes it. No record: nothing. A dead refresh token deletes the
    // record and ends as Error::SessionEnded; any other failure leaves the record for a later
    // try.
    static std::expected<std::optional<Session>, Error> restore(const session::Context& context,
                                                                std::stop_token stop = {});

    SessionInfo info() const;

    // The current token while it is valid for more than 60 s; otherwise refreshes first.
    std::expected<std::string, Error> access_token(const session::Context& context,
                                                   std::stop_token stop = {});

    // Trades the refresh token for new tokens and saves the rotated record. When WorkOS
    // answered but the record cannot be saved, the new tokens are kept anyway (the old
    // refresh token is spent) and the keychain failure is returned; the next refresh saves.
    std::expected<void, Error> refresh(const session::Context& context, std::stop_token stop = {});

    const Stored& stored() const { return stored_; }
    const std::string& access() const { return access_; }
    std::uint64_t expires_at() const { return expires_at_; }
    // True while the record in the keychain is older than the tokens in memory.
    bool unsaved() const { return unsaved_; }

    // Saves the record again while it is unsaved (nothing to do otherwise), so that a rotated
    // refresh token does not wait in memory alone for the next refresh.
    std::expected<void, Error> save_pending(const session::Context& context);

  private:
    Session(Stored stored, std::string access, std::uint64_t expires_at)
        : stored_(std::move(stored)), access_(std::move(access)), expires_at_(expires_at) {}

    Stored stored_;
    std::string access_;
    std::uint64_t expires_at_ = 0;
    bool unsaved_ = false;
};

}  // namespace tundro
