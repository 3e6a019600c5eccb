// Refusals of review-link work: every refusal of the client-portal function, every transport
// failure and every answer that does not decode, each with the sentence the user reads.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/http.h"
#include "base/variant_error.h"

namespace tundro {

enum class UnavailableReason { Invalid, Expired, Disabled, Paused, NotInvited };

// Why a link opens only in the browser; written to JSON as its snake-case name.
enum class BrowserOnlyReason { TransferOff, Watermarked, CopiesOnly, DownloadsOff };

std::string_view to_name(BrowserOnlyReason reason);
std::optional<BrowserOnlyReason> browser_only_reason_from_name(std::string_view name);

// nlohmann-json conversions; reading an unknown name throws the reader's own error, which
// callers catch at their edge like any other decode failure.
void to_json(nlohmann::json& j, BrowserOnlyReason reason);
void from_json(const nlohmann::json& j, BrowserOnlyReason& reason);

struct LinkErrorKinds {
    struct Unavailable {
        UnavailableReason reason;
        std::optional<std::string> organization;
        bool operator==(const Unavailable&) const = default;
    };
    struct SignInRequired {
        std::optional<std::string> organization;
        bool operator==(const SignInRequired&) const = default;
    };
    struct MembersOnly {
        std::optional<std::string> organization;
        bool operator==(const MembersOnly&) const = default;
    };
    struct IdentityRequired {
        bool requires_passphrase = false;
        bool requires_identity = true;
        bool operator==(const IdentityRequired&) const = default;
    };
    struct SessionExpired {
        bool operator==(const SessionExpired&) const = default;
    };
    struct PassphraseRequired {
        bool operator==(const PassphraseRequired&) const = default;
    };
    struct PassphraseWrong {
        bool operator==(const PassphraseWrong&) const = default;
    };
    struct PassphraseNotRequired {
        bool operator==(const PassphraseNotRequired&) const = default;
    };
    struct NameRequired {
        bool operator==(const NameRequired&) const = default;
    };
    struct InvalidEmail {
        bool operator==(const InvalidEmail&) const = default;
    };
    struct InvalidCode {
        bool operator==(const InvalidCode&) const = default;
    };
    struct VerificationNotRequired {
        bool operator==(const VerificationNotRequired&) const = default;
    };
    struct RateLimited {
        bool operator==(const RateLimited&) const = default;
    };
    struct BrowserOnly {
        std::optional<BrowserOnlyReason> reason;
        std::string code;
        bool operator==(const BrowserOnly&) const = default;
    };
    struct GrantExpired {
        bool operator==(const GrantExpired&) const = default;
    };
    struct FileGone {
        bool operator==(const FileGone&) const = default;
    };
    struct SlowPath {
        bool operator==(const SlowPath&) const = default;
    };
    struct FileChanged {
        bool operator==(const FileChanged&) const = default;
    };
    struct NothingToDownload {
        bool operator==(const NothingToDownload&) const = default;
    };
    struct UnknownAction {
        bool operator==(const UnknownAction&) const = default;
    };
    struct Trouble {
        std::uint16_t status = 0;
        std::string code;
        bool operator==(const Trouble&) const = default;
    };
    struct Refused {
        std::uint16_t status = 0;
        std::string code;
        bool operator==(const Refused&) const = default;
    };
    struct Network {
        bool operator==(const Network&) const = default;
    };
    struct BadAnswer {
        std::string detail;
        bool operator==(const BadAnswer&) const = default;
    };
    struct Message {
        std::string text;
        bool operator==(const Message&) const = default;
    };

    using Kind =
        std::variant<Unavailable, SignInRequired, MembersOnly, IdentityRequired, SessionExpired,
                     PassphraseRequired, PassphraseWrong, PassphraseNotRequired, NameRequired,
                     InvalidEmail, InvalidCode, VerificationNotRequired, RateLimited, BrowserOnly,
                     GrantExpired, FileGone, SlowPath, FileChanged, NothingToDownload,
                     UnknownAction, Trouble, Refused, Network, BadAnswer, Message>;
};

class LinkError : public base::VariantError<LinkErrorKinds> {
  public:
    using VariantError::VariantError;

    // The refusal for a non-2xx answer, from its status and its JSON body (null when the body
    // was not JSON). Accepts any body: members of unexpected types are ignored.
    static LinkError from_response(std::uint16_t status, const nlohmann::json& body);

    // UnknownAction becomes BrowserOnly {no reason, "unknown_action"}; all else is unchanged.
    static LinkError fast_path(LinkError error);

    // The sentence the user reads.
    std::string message() const;
};

namespace reviewlink {

// A failure of the HTTP client: no connection (connect, send, time-out, unreadable body), or
// BadAnswer with the client's description for a redirect it refused.
LinkError network(const base::HttpError& error);

}  // namespace reviewlink

}  // namespace tundro
