/*
 * Hands out bearer tokens, either from the one session in a SessionSlot or through a link that
 * forwards to a replaceable inner source. A request takes the slot's lock, retries an unsaved
 * record, refreshes if the token in hand was reported as refused, and otherwise lets the session
 * decide. Refusals arrive without the slot's lock and wait in their own guarded list for the next
 * request. Session failures leave as the SendError that token_error picks.
 */
#include "app/core/tokens.h"

#include <algorithm>
#include <chrono>
#include <functional>

#include "base/log.h"

namespace tundro {
namespace {

constexpr std::size_t kRefusalsKept = 8;

base::HttpError cancelled() {
    return base::HttpError{.kind = base::HttpErrorKind::cancelled, .description = "cancelled"};
}

// Zero is mapped to 1, so a fingerprint is never 0. The hash need only be stable within one run,
// as the list lives in memory.
std::uint64_t fingerprint(std::string_view token) {
    const auto h = static_cast<std::uint64_t>(std::hash<std::string_view>{}(token));
    return h == 0 ? 1 : h;
}

}  // namespace

KeychainToken::KeychainToken(std::shared_ptr<SessionSlot> slot, session::Context context)
    : slot_(std::move(slot)), context_(std::move(context)) {}

std::expected<std::string, SendError> KeychainToken::token() {
    return token_for({});
}

std::expected<std::string, SendError> KeychainToken::token_for(std::stop_token stop) {
    if (!slot_->lock.lock(stop)) return std::unexpected(send::network(cancelled()));
    // Adopts the lock won above, so every return below releases it.
    const std::unique_lock lock(slot_->lock, std::adopt_lock);
    if (!slot_->session) return std::unexpected(SendError::SignInNeeded{});
    Session& session = *slot_->session;
    // A failed save is only logged, since the session in memory can still supply a token.
    if (auto saved = session.save_pending(context_); !saved) {
        base::log("session: the renewed session could not be saved: {}", saved.error().message());
    }

    // Only a refusal of the token in hand forces a refresh; callers that were refused an
    // older token find the one another caller already renewed.
    std::vector<std::uint64_t> refused;
    // The swap empties the list, so one refusal forces at most one refresh. Its guard ends with
    // this statement, leaving refused() free to run during the exchange with WorkOS.
    std::swap(refused, *refused_.lock());
    if (std::ranges::find(refused, fingerprint(session.access())) != refused.end()) {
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
    auto fingerprints = refused_.lock();
    // The ninth refusal pushes out the oldest, at the front.
    if (fingerprints->size() == kRefusalsKept) fingerprints->erase(fingerprints->begin());
    fingerprints->push_back(fingerprint(token));
}

std::expected<void, Error> KeychainToken::save_pending() {
    const std::scoped_lock lock(slot_->lock);
    if (!slot_->session) return {};
    return slot_->session->save_pending(context_);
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
    return token_for({});
}

std::expected<std::string, SendError> LinkToken::token_for(std::stop_token stop) {
    // Works on a copy of the pointer, so replace() need not wait for this request and the old
    // source lives until it returns.
    const auto inner = current();
    if (!inner) return std::unexpected(SendError::SignInNeeded{});
    return inner->token_for(std::move(stop));
}

void LinkToken::refused(std::string_view token) {
    if (const auto inner = current()) inner->refused(token);
}

namespace core {

SendError token_error(const Error& error) {
    if (error.is<Error::Network>()) return SendError::NoConnection{"could not connect"};
    // A 401 asks for sign-in, while a 503 falls through to ServiceTrouble with status 0.
    if (const auto* w = error.get<Error::WorkOs>(); w && w->status >= 400 && w->status <= 499) {
        return SendError::SignInNeeded{};
    }
    if (error.is<Error::SessionEnded>()) return SendError::SignInNeeded{};
    return SendError::ServiceTrouble{0, "session"};
}

}  // namespace core

}  // namespace tundro
