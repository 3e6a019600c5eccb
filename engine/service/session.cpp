/*
 * Keeps a sign-in alive across runs by storing the refresh token in the keychain and trading it
 * for short-lived access tokens. A session starts in from_sign_in or restore, and access_token
 * then renews it through refresh when the held token is near its expiry. Each renewal replaces the
 * refresh token, so memory takes the new one even if the keychain write fails, and unsaved_
 * records that the two differ. Only an answer that proves the stored token dead makes restore
 * delete it; other failures leave it for a later attempt.
 */
#include "engine/service/session.h"

#include <chrono>

#include "base/json_read.h"
#include "base/log.h"

namespace tundro {
namespace {

using json = nlohmann::json;

// Accepts exactly the names that to_name writes; any other name makes read_stored reject the whole
// entry.
std::optional<Flow> flow_from_name(std::string_view name) {
    if (name == "browser") return Flow::Browser;
    if (name == "device") return Flow::Device;
    return std::nullopt;
}

// Returns 0 when the token has no usable "exp" claim. access_token treats 0 as already expired, so
// such a token is renewed on each use.
std::uint64_t expiry_of(std::string_view token) {
    const auto claims = auth::access_token_claims(token);
    if (!claims || !claims->is_object()) return 0;
    const auto it = claims->find("exp");
    if (it == claims->end()) return 0;
    if (it->is_number_unsigned()) return it->get<std::uint64_t>();
    if (it->is_number_integer() && it->get<std::int64_t>() >= 0) {
        return static_cast<std::uint64_t>(it->get<std::int64_t>());
    }
    return 0;
}

}  // namespace

// These names are part of the stored format: changing one makes existing keychain entries
// unreadable.
std::string_view to_name(Flow flow) {
    return flow == Flow::Device ? "device" : "browser";
}

namespace session {

std::uint64_t Context::clock() const {
    // An empty now falls back to the system clock. The qualifier is needed because the member now
    // hides the free function inside this class.
    return now ? now() : session::now();
}

std::uint64_t now() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
    // A clock set before 1970 gives a negative count, which the cast would turn into a huge time
    // that makes every token look expired.
    return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

// The access token is left out, which is why restore has to refresh before the session is usable.
std::string write_stored(const Stored& stored) {
    nlohmann::ordered_json j;
    j["refresh_token"] = stored.refresh_token;
    j["user"] = auth::to_json(stored.user);
    j["flow"] = to_name(stored.flow);
    j["saved_at"] = stored.saved_at;
    j["rotations"] = stored.rotations;
    return j.dump();
}

std::optional<Stored> read_stored(std::string_view text) {
    const auto value = base::parse_json(text);
    if (!value) return std::nullopt;
    base::JsonReader r(*value);
    Stored s;
    s.refresh_token = r.required<std::string>("refresh_token");
    const auto user = r.required<json>("user");
    const auto flow = r.required<std::string>("flow");
    s.saved_at = r.required<std::uint64_t>("saved_at");
    s.rotations = r.required<std::uint64_t>("rotations");
    // One check covers all five reads above; nothing read from r may be used before it passes.
    if (!r.ok()) return std::nullopt;
    auto u = auth::read_user(user);
    const auto f = flow_from_name(flow);
    if (!u || !f) return std::nullopt;
    s.user = std::move(*u);
    s.flow = *f;
    return s;
}

// Both the status and the code must match: a 401 with {"code":"session_revoked"} is dead, the same
// body with a 500 is not. A doubtful answer gives false, because true makes restore delete the
// stored sign-in.
bool token_is_dead(std::uint16_t status, std::string_view answer) {
    if (status != 400 && status != 401) return false;
    const json body = base::parse_json(answer).value_or(json(nullptr));
    if (!body.is_object()) return false;
    auto it = body.find("error");
    // "code" is read only when "error" is absent; an "error" that is not a string ends in false.
    if (it == body.end()) it = body.find("code");
    if (it == body.end() || !it->is_string()) return false;
    const auto& code = it->get_ref<const std::string&>();
    return code == "invalid_refresh_token" || code == "session_revoked" ||
           code == "invalid_grant" || code == "session_ended";
}

// A missing entry and an unreadable one both count as success without a session. Only a keychain
// failure is an error.
std::expected<std::optional<Stored>, Error> load(const Context& context) {
    auto text = context.keychain->get(kAccount);
    if (!text) {
        if (text.error().not_found()) return std::optional<Stored>();
        return std::unexpected(to_error(text.error()));
    }
    return read_stored(*text);
}

std::expected<void, Error> save(const Context& context, const Stored& stored) {
    auto done = context.keychain->set(kAccount, write_stored(stored));
    if (!done) return std::unexpected(to_error(done.error()));
    return {};
}

std::expected<void, Error> sign_out(const Context& context) {
    auto done = context.keychain->remove(kAccount);
    // Removing an entry that is already gone counts as done, so signing out twice succeeds.
    if (!done && !done.error().not_found()) return std::unexpected(to_error(done.error()));
    return {};
}

}  // namespace session

Session Session::with_access(Stored stored, std::string access) {
    // Must be computed before the return, since access is moved from in the same argument list.
    const auto expires = expiry_of(access);
    return Session(std::move(stored), std::move(access), expires);
}

std::expected<Session, Error> Session::from_sign_in(const session::Context& context,
                                                    const auth::Authenticated& answer, Flow flow) {
    Stored stored{answer.refresh_token, answer.user, flow, context.clock(), 0};
    // Unlike in refresh, a failed save here means that no session is returned.
    if (auto saved = session::save(context, stored); !saved) {
        return std::unexpected(std::move(saved.error()));
    }
    return with_access(std::move(stored), answer.access_token);
}

SessionInfo Session::info() const {
    SessionInfo info;
    info.email = stored_.user.email;
    // A last name without a first name is ignored, and the name then stays unset.
    if (stored_.user.first_name) {
        info.name = *stored_.user.first_name;
        if (stored_.user.last_name) *info.name += " " + *stored_.user.last_name;
    }
    info.saved_at = stored_.saved_at;
    info.rotations = stored_.rotations;
    info.expires_at = expires_at_;
    info.flow = stored_.flow;
    return info;
}

std::expected<std::string, Error> Session::access_token(const session::Context& context,
                                                        std::stop_token stop) {
    // Leaves a minute's margin so that a token does not expire on its way. At clock 1000 an expiry
    // of 1061 is still used, while 1060 triggers a refresh.
    if (expires_at_ > context.clock() + 60) return access_;
    if (auto done = refresh(context, std::move(stop)); !done) {
        return std::unexpected(std::move(done.error()));
    }
    return access_;
}

// If the exchange fails, the session is unchanged. If only the save fails, the error is returned
// but the new tokens are already in place.
std::expected<void, Error> Session::refresh(const session::Context& context, std::stop_token stop) {
    auto answer = auth::refresh(context.workos, stored_.refresh_token, std::move(stop));
    if (!answer) return std::unexpected(std::move(answer.error()));

    Stored next{answer->refresh_token, answer->user, stored_.flow, context.clock(),
                stored_.rotations + 1};
    auto saved = session::save(context, next);
    // WorkOS has rotated the refresh token: the old one is spent, so the new tokens are kept
    // whether or not the keychain took them.
    *this = with_access(std::move(next), answer->access_token);
    // Must follow the assignment to *this, which replaces every member, this flag included.
    unsaved_ = !saved;
    if (!saved) return std::unexpected(std::move(saved.error()));
    return {};
}

// Repeats only the keychain write, without contacting the server. The flag stays set on failure,
// so the call can be made again.
std::expected<void, Error> Session::save_pending(const session::Context& context) {
    if (!unsaved_) return {};
    if (auto saved = session::save(context, stored_); !saved) {
        return std::unexpected(std::move(saved.error()));
    }
    unsaved_ = false;
    return {};
}

std::expected<std::optional<Session>, Error> Session::restore(const session::Context& context,
                                                              std::stop_token stop) {
    auto stored = session::load(context);
    if (!stored) return std::unexpected(std::move(stored.error()));
    if (!*stored) return std::optional<Session>();

    // The empty access token and zero expiry are placeholders that the refresh on the next line
    // replaces.
    Session session(std::move(**stored), std::string(), 0);
    auto refreshed = session.refresh(context, std::move(stop));
    if (refreshed) return std::optional<Session>(std::move(session));

    const Error& error = refreshed.error();
    // Separates the two failures of refresh: when this is true the exchange worked and the session
    // is usable.
    if (session.unsaved()) {
        // Signed in with new tokens that only memory holds; the next refresh saves them.
        base::log("session: the renewed session could not be saved: {}", error.message());
        return std::optional<Session>(std::move(session));
    }
    if (const auto* refused = error.get<Error::WorkOs>();
        refused && session::token_is_dead(refused->status, refused->body)) {
        // If the dead entry can't be removed, the caller gets the keychain error instead of
        // SessionEnded.
        if (auto gone = session::sign_out(context); !gone) {
            return std::unexpected(std::move(gone.error()));
        }
        return std::unexpected(Error::SessionEnded{refused->body});
    }
    // The entry stays in the keychain, so after a network failure a later restore can still
    // succeed.
    return std::unexpected(error);
}

}  // namespace tundro
