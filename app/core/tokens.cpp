#include "app/core/tokens.h"

#include <functional>

namespace tundro {
namespace {

std::uint64_t fingerprint(std::string_view token) {
    const auto h = static_cast<std::uint64_t>(std::hash<std::string_view>{}(token));
    return h == 0 ? 1 : h;
}

}  // namespace

KeychainToken::KeychainToken(std::shared_ptr<SessionSlot> slot, session::Context context)
    : slot_(std::move(slot)), context_(std::move(context)) {}

std::expected<std::string, SendError> KeychainToken::token() {
    const std::scoped_lock lock(slot_->lock);
    if (!slot_->session) return std::unexpected(SendError::SignInNeeded{});
    Session& session = *slot_->session;

    // Only a refusal of the token in hand forces a refresh; callers that were refused an
    // older token find the one another caller already renewed.
    const auto refused = refused_.exchange(0);
    if (refused != 0 && refused == fingerprint(session.access())) {
        if (auto done = session.refresh(context_); !done) {
            return std::unexpected(core::token_error(done.error()));
        }
        return session.access();
    }
    auto token = session.access_token(context_);
    if (!token) return std::unexpected(core::token_error(token.error()));
    return std::move(*token);
}

void KeychainToken::refused(std::string_view token) {
    refused_.store(fingerprint(token));
}

LinkToken::LinkToken(std::shared_ptr<AccessToken> inner) : inner_(std::move(inner)) {}

void LinkToken::replace(std::shared_ptr<AccessToken> inner) {
    const std::scoped_lock lock(mutex_);
    inner_ = std::move(inner);
}

std::shared_ptr<AccessToken> LinkToken::current() const {
    const std::scoped_lock lock(mutex_);
    return inner_;
}

std::expected<std::string, SendError> LinkToken::token() {
    const auto inner = current();
    if (!inner) return std::unexpected(SendError::SignInNeeded{});
    return inner->token();
}

void LinkToken::refused(std::string_view token) {
    if (const auto inner = current()) inner->refused(token);
}

namespace core {

SendError token_error(const Error& error) {
    if (error.is<Error::Network>()) return SendError::NoConnection{"could not connect"};
    if (const auto* w = error.get<Error::WorkOs>(); w && w->status >= 400 && w->status <= 499) {
        return SendError::SignInNeeded{};
    }
    if (error.is<Error::SessionEnded>()) return SendError::SignInNeeded{};
    return SendError::ServiceTrouble{0, "session"};
}

}  // namespace core

}  // namespace tundro
