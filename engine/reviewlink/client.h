// The client of one review link: every action goes to the client-portal function with the
// link's token and, once its gates are passed, the link's session, which is kept in memory and
// in a session store (the keychain item "link:<id>").
#pragma once

#include <expected>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/http.h"
#include "engine/reviewlink/address.h"
#include "engine/reviewlink/records.h"
#include "engine/service/keychain.h"
#include "engine/service/link_error.h"
#include "engine/service/send_api.h"

namespace tundro {

// The viewer's pass through a link's gates.
struct LinkSession {
    std::string session;  // opaque; never logged
    std::optional<std::string> expires_at;

    // Strict reading of the stored form; other keys are ignored.
    static std::optional<LinkSession> read(std::string_view text);
    // Compact JSON, "session" then "expires_at" (null when none).
    std::string write() const;

    // False without an expiry or with one that does not read as RFC 3339; otherwise whether
    // now (whole seconds) is at or after it.
    bool expired(std::int64_t now_unix) const;
    bool expired() const;
};

// Where link sessions persist, keyed by link id.
class SessionStore {
  public:
    virtual ~SessionStore() = default;
    virtual std::optional<LinkSession> load(std::string_view link_id) = 0;
    virtual std::expected<void, Error> save(std::string_view link_id,
                                            const LinkSession& session) = 0;
    // Failures are ignored.
    virtual void remove(std::string_view link_id) = 0;
};

// Each session is the keychain item "link:<id>" holding its compact JSON.
class KeychainSessions final : public SessionStore {
  public:
    explicit KeychainSessions(std::shared_ptr<Keychain> keychain);

    static std::string account(std::string_view link_id);

    std::optional<LinkSession> load(std::string_view link_id) override;
    std::expected<void, Error> save(std::string_view link_id, const LinkSession& session) override;
    void remove(std::string_view link_id) override;

  private:
    std::shared_ptr<Keychain> keychain_;
};

class ReviewLink {
  public:
    // Loads the stored session (an expired one is deleted from the store). Never fails.
    ReviewLink(Endpoints endpoints, PastedLink link, std::shared_ptr<SessionStore> store,
               base::HttpClient client = http_client());

    ReviewLink(const ReviewLink&) = delete;
    ReviewLink& operator=(const ReviewLink&) = delete;

    // The token source of a signed-in member, replacing any earlier one.
    ReviewLink& with_member(std::shared_ptr<AccessToken> member);

    const PastedLink& link() const { return link_; }
    const std::string& link_id() const { return link_id_; }
    const Endpoints& endpoints() const { return endpoints_; }

    // POSTs the action with the extra fields, the token and the session. A 2xx answer yields
    // its JSON (null when the body is not JSON); anything else a LinkError. A refused member
    // token is refreshed and the call repeated once; refusals that end the session forget it.
    std::expected<nlohmann::json, LinkError> call(std::string_view action,
                                                  nlohmann::json fields = nlohmann::json::object(),
                                                  std::stop_token stop = {}) const;

    // "link-enter", with the passphrase when one is given; keeps the session it answers.
    std::expected<void, LinkError> enter(std::optional<std::string_view> passphrase,
                                         std::stop_token stop = {}) const;

    // "link-assets", read as LinkAssets.
    std::expected<LinkAssets, LinkError> assets(std::stop_token stop = {}) const;

    // "link-download-batch" for one page request, read as Batch.
    std::expected<Batch, LinkError> download_batch(const BatchRequest& request,
                                                   std::stop_token stop = {}) const;

    // Takes the "session" (and "expires_at") of an answer and keeps it, here and in the store.
    std::expected<void, LinkError> keep_session(const nlohmann::json& answer) const;

    // A session is held and has not expired.
    bool has_session() const;

    // Drops the session from memory and from the store.
    void forget() const;

    // Reads an answer as a record; a mismatch is LinkError::BadAnswer with the reader's text.
    template <typename T>
    static std::expected<T, LinkError> parse(const nlohmann::json& answer) {
        auto record = T::read(answer);
        if (!record) return std::unexpected(LinkError::BadAnswer{record.error().description});
        return std::move(*record);
    }

    // The shared client for review links (30 s per request, redirects followed).
    static base::HttpClient http_client();

  private:
    std::optional<std::string> session_text() const;
    // Forgets the session only while it is still the one that was sent.
    void forget_if_held(const std::optional<std::string>& sent) const;
    std::shared_ptr<AccessToken> member() const;

    Endpoints endpoints_;
    PastedLink link_;
    std::string link_id_;
    std::shared_ptr<SessionStore> store_;
    base::HttpClient client_;

    // Guards session_ and member_, and keeps the store in step with session_; never held
    // across a request.
    mutable std::mutex mutex_;
    mutable std::optional<LinkSession> session_;
    std::shared_ptr<AccessToken> member_;
};

}  // namespace tundro
