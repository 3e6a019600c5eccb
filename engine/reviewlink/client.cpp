/*
 * Sends a review link's actions as JSON POSTs and looks after the session that lets later calls
 * through. The public actions all go through one call routine, which adds the link's token, the
 * held session and a bearer, then yields JSON or a LinkError. Entering the link is what stores a
 * session, and later calls pick it up by themselves. The session lives in memory and in the store,
 * and one mutex covers changes to both once the object is built. The lock is taken for short
 * copies and updates, so a request may finish after the session has changed.
 */
#include "engine/reviewlink/client.h"

#include "base/json_read.h"
#include "base/time.h"
#include "engine/service/http.h"
#include "engine/service/transport.h"

namespace tundro {
namespace {

using json = nlohmann::json;

// Refusals after which the link's session is no good.
bool ends_session(const LinkError& e) {
    // SignInRequired is listed too, but call tests for its retry first, so a member token refused
    // on the first attempt gets a second one before the session is dropped.
    return e.is<LinkError::Unavailable>() || e.is<LinkError::SignInRequired>() ||
           e.is<LinkError::MembersOnly>() || e.is<LinkError::IdentityRequired>() ||
           e.is<LinkError::SessionExpired>();
}

}  // namespace

std::optional<LinkSession> LinkSession::read(std::string_view text) {
    const auto value = base::parse_json(text);
    if (!value) return std::nullopt;
    base::JsonReader r(*value);
    LinkSession s;
    s.session = r.required<std::string>("session");
    s.expires_at = r.optional<std::string>("expires_at");
    // One check after both fields covers a missing session and a wrong type in either.
    if (!r.ok()) return std::nullopt;
    return s;
}

std::string LinkSession::write() const {
    // The ordered type keeps insertion order; plain json sorts its keys and would put "expires_at"
    // first.
    nlohmann::ordered_json j;
    j["session"] = session;
    j["expires_at"] = expires_at ? nlohmann::ordered_json(*expires_at) : nullptr;
    return j.dump();
}

bool LinkSession::expired(std::int64_t now_unix) const {
    if (!expires_at) return false;
    // An expiry of 1970-01-01T00:01:40Z reads as 100, so the session is live at 99 and expired at
    // 100. Text that does not parse never expires here, which leaves it to a refused call to end
    // the session.
    const auto at = base::parse_rfc3339_unix(*expires_at);
    return at && now_unix >= *at;
}

bool LinkSession::expired() const {
    return expired(base::unix_now());
}

KeychainSessions::KeychainSessions(std::shared_ptr<Keychain> keychain)
    : keychain_(std::move(keychain)) {}

std::string KeychainSessions::account(std::string_view link_id) {
    return "link:" + std::string(link_id);
}

std::optional<LinkSession> KeychainSessions::load(std::string_view link_id) {
    auto secret = keychain_->get(account(link_id));
    if (!secret) return std::nullopt;
    // An item that does not read as a session counts as none; it is not deleted here.
    return LinkSession::read(*secret);
}

std::expected<void, Error> KeychainSessions::save(std::string_view link_id,
                                                  const LinkSession& session) {
    auto done = keychain_->set(account(link_id), session.write());
    if (!done) return std::unexpected(to_error(done.error()));
    return {};
}

void KeychainSessions::remove(std::string_view link_id) {
    (void)keychain_->remove(account(link_id));
}

base::HttpClient ReviewLink::http_client() {
    return http();
}

// The id is computed from the member link_, since the parameter has been moved from by then. This
// relies on link_ being declared before link_id_.
ReviewLink::ReviewLink(Endpoints endpoints, PastedLink link, std::shared_ptr<SessionStore> store,
                       base::HttpClient client)
    : endpoints_(std::move(endpoints)),
      link_(std::move(link)),
      link_id_(link_.id()),
      store_(std::move(store)),
      client_(std::move(client)) {
    auto stored = store_->load(link_id_);
    if (stored && stored->expired()) {
        store_->remove(link_id_);
        stored.reset();
    }
    session_ = std::move(stored);
}

ReviewLink& ReviewLink::with_member(std::shared_ptr<AccessToken> member) {
    const std::scoped_lock lock(mutex_);
    member_ = std::move(member);
    return *this;
}

// Returns a copy, so the caller holds nothing that another thread could change once the lock is
// released.
std::optional<std::string> ReviewLink::session_text() const {
    const std::scoped_lock lock(mutex_);
    if (!session_) return std::nullopt;
    return session_->session;
}

// The copied pointer keeps the source alive for a running call even if with_member replaces it
// meanwhile.
std::shared_ptr<AccessToken> ReviewLink::member() const {
    const std::scoped_lock lock(mutex_);
    return member_;
}

std::expected<json, LinkError> ReviewLink::call(std::string_view action, json fields,
                                                std::stop_token stop) const {
    // Anything but an object becomes an empty one. Action and token are set afterwards, so they
    // win over caller fields of the same name.
    if (!fields.is_object()) fields = json::object();
    fields["action"] = std::string(action);
    fields["token"] = link_.token;

    for (int attempt = 0; attempt < 2; ++attempt) {
        json body = fields;
        // Read afresh on each attempt, and kept so that a refusal can be matched to the session it
        // was about.
        const auto sent = session_text();
        if (sent) body["session"] = *sent;

        // A member that cannot give a token is no reason to fail: the link may be public.
        std::optional<std::string> member_token;
        const auto source = member();
        if (source) {
            if (auto token = source->token_for(stop)) member_token = std::move(*token);
        }
        const std::string& bearer = member_token ? *member_token : endpoints_.publishable_key;

        const auto request =
            service::request(endpoints_, "POST", endpoints_.client_portal(), bearer, body);
        if (!request) return std::unexpected(LinkError::Message{request.error().description});
        auto answer = service::exchange(client_, *request, stop);
        if (!answer) return std::unexpected(reviewlink::network(answer.error()));
        auto value = service::judge<LinkError>(std::move(*answer));
        if (value) return value;
        // Only a refused member token earns the repeat. If token A is refused, the second attempt
        // uses what the source gives next, or the publishable key if it gives none.
        if (value.error().is<LinkError::SignInRequired>() && member_token && attempt == 0) {
            source->refused(*member_token);
            continue;
        }
        if (ends_session(value.error())) forget_if_held(sent);
        return value;
    }
    return std::unexpected(LinkError::SignInRequired{});  // not reached: the loop answers
}

std::expected<void, LinkError> ReviewLink::enter(std::optional<std::string_view> passphrase,
                                                 std::stop_token stop) const {
    json fields = json::object();
    // An empty passphrase is left out of the request, just as if none had been given.
    if (passphrase && !passphrase->empty()) fields["passphrase"] = std::string(*passphrase);
    auto answer = call("link-enter", std::move(fields), std::move(stop));
    if (!answer) return std::unexpected(std::move(answer.error()));
    return keep_session(*answer);
}

std::expected<LinkAssets, LinkError> ReviewLink::assets(std::stop_token stop) const {
    auto answer = call("link-assets", json::object(), std::move(stop));
    if (!answer) return std::unexpected(std::move(answer.error()));
    return parse<LinkAssets>(*answer);
}

std::expected<Batch, LinkError> ReviewLink::download_batch(const BatchRequest& request,
                                                           std::stop_token stop) const {
    auto answer = call("link-download-batch", request.fields(), std::move(stop));
    if (!answer) return std::unexpected(std::move(answer.error()));
    return parse<Batch>(*answer);
}

std::expected<void, LinkError> ReviewLink::keep_session(const json& answer) const {
    const auto session = answer.is_object() ? answer.find("session") : answer.end();
    // A null answer, which call gives for a 2xx body that is not JSON, also ends here, and an
    // earlier session stays as it was.
    if (!answer.is_object() || session == answer.end() || !session->is_string())
        return std::unexpected(LinkError::BadAnswer{"no session"});
    LinkSession kept{session->get<std::string>(), std::nullopt};
    if (const auto at = answer.find("expires_at"); at != answer.end() && at->is_string())
        kept.expires_at = at->get<std::string>();
    // Memory and store change together, so that a refusal of an older session cannot forget
    // this one in between.
    const std::scoped_lock lock(mutex_);
    (void)store_->save(link_id_, kept);
    // Must follow the save, because the move empties kept. The save's result is dropped, so a
    // store failure still leaves the session usable in this object.
    session_ = std::move(kept);
    return {};
}

bool ReviewLink::has_session() const {
    const std::scoped_lock lock(mutex_);
    return session_ && !session_->expired();
}

void ReviewLink::forget() const {
    const std::scoped_lock lock(mutex_);
    session_.reset();
    store_->remove(link_id_);
}

// If a call sent session A and enter has since kept B, a late refusal of A finds B held and leaves
// it alone.
void ReviewLink::forget_if_held(const std::optional<std::string>& sent) const {
    const std::scoped_lock lock(mutex_);
    const std::optional<std::string> held =
        session_ ? std::optional<std::string>(session_->session) : std::nullopt;
    // A session kept since the call went out is newer than the one refused.
    if (held != sent) return;
    session_.reset();
    store_->remove(link_id_);
}

}  // namespace tundro
