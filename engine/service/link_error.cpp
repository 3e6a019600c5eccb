/*
 * Maps the service's refusals and the HTTP client's failures to LinkError kinds, and each kind to
 * the sentence shown to the user. An answer is judged first by the code in its body's "error"
 * member and only then by its HTTP status. The browser-only reasons also have stable names for
 * JSON, read and written through one table. Bodies are read leniently, while an unknown reason
 * name in stored JSON throws.
 */
#include "engine/service/link_error.h"

#include <fmt/format.h>

#include <array>
#include <nlohmann/json.hpp>
#include <utility>

#include "base/overload.h"

namespace tundro {

namespace {

using json = nlohmann::json;

// Serves both directions, so writing and reading cannot disagree. A new enum value needs a row
// here and a larger array size, or to_name gives an empty text for it; the list in from_json's
// error text is separate and needs the name as well.
constexpr std::array<std::pair<BrowserOnlyReason, std::string_view>, 4> kReasonNames{{
    {BrowserOnlyReason::TransferOff, "transfer_off"},
    {BrowserOnlyReason::Watermarked, "watermarked"},
    {BrowserOnlyReason::CopiesOnly, "copies_only"},
    {BrowserOnlyReason::DownloadsOff, "downloads_off"},
}};

// The pointer leads into body, not to a copy, so it is valid only while body lives unchanged. Null
// stands for a body that is not an object, a missing member or one that is not a string.
const std::string* string_member(const json& body, const char* name) {
    if (!body.is_object()) return nullptr;
    const auto it = body.find(name);
    if (it == body.end() || !it->is_string()) return nullptr;
    return it->get_ptr<const std::string*>();
}

// A value of another type counts as absent: "true" written as a string gives the fallback.
bool bool_member(const json& body, const char* name, bool fallback) {
    if (!body.is_object()) return fallback;
    const auto it = body.find(name);
    return it != body.end() && it->is_boolean() ? it->get<bool>() : fallback;
}

// Knows codes only; nullopt hands the decision to the status rules in from_response. Matching is
// exact and case-sensitive. The organization is kept for the unavailable, sign-in and members-only
// refusals and dropped for the rest.
std::optional<LinkError> from_code(std::string_view code, std::uint16_t status,
                                   const std::optional<std::string>& org, const json& body) {
    using E = LinkError;
    using R = UnavailableReason;
    if (code == "invalid_token" || code == "transfer_retired")
        return E::Unavailable{R::Invalid, org};
    if (code == "link_expired") return E::Unavailable{R::Expired, org};
    if (code == "link_disabled") return E::Unavailable{R::Disabled, org};
    if (code == "portal_paused") return E::Unavailable{R::Paused, org};
    if (code == "not_invited") return E::Unavailable{R::NotInvited, org};
    if (code == "sign_in_required") return E::SignInRequired{org};
    if (code == "members_only") return E::MembersOnly{org};
    if (code == "identification_required") {
        // The two fallbacks differ: a body with neither member asks for identity and no
        // passphrase, the same as the defaults of IdentityRequired.
        return E::IdentityRequired{bool_member(body, "requires_passphrase", false),
                                   bool_member(body, "requires_identity", true)};
    }
    if (code == "session_expired" || code == "verification_required") return E::SessionExpired{};
    if (code == "passphrase_required") return E::PassphraseRequired{};
    if (code == "passphrase_wrong") return E::PassphraseWrong{};
    if (code == "passphrase_not_required") return E::PassphraseNotRequired{};
    if (code == "name_required") return E::NameRequired{};
    if (code == "invalid_email") return E::InvalidEmail{};
    if (code == "invalid_code") return E::InvalidCode{};
    if (code == "verification_not_required") return E::VerificationNotRequired{};
    if (code == "rate_limited") return E::RateLimited{};
    // Of the four reasons only TransferOff and DownloadsOff arise from codes here; Watermarked and
    // CopiesOnly have no code in this list.
    if (code == "transfer_off")
        return E::BrowserOnly{BrowserOnlyReason::TransferOff, "transfer_off"};
    if (code == "downloads_off") {
        return E::BrowserOnly{BrowserOnlyReason::DownloadsOff, "downloads_off"};
    }
    // No enum value fits this code, so the reason stays empty and the code text alone records why.
    if (code == "not_offered") return E::BrowserOnly{std::nullopt, "not_offered"};
    if (code == "invalid_grant") return E::GrantExpired{};
    if (code == "not_found" || code == "not_downloadable") return E::FileGone{};
    if (code == "slow_path") return E::SlowPath{};
    if (code == "size_mismatch") return E::FileChanged{};
    if (code == "nothing_to_download") return E::NothingToDownload{};
    // Two spellings of the same refusal; both must give UnknownAction, the one kind fast_path()
    // rewrites.
    if (code == "Unknown action" || code == "unknown_action") return E::UnknownAction{};
    // Classed as trouble by its code, so it stays so even under a 4xx status, which is passed on
    // as received.
    if (code == "media_not_configured") return E::Trouble{status, "media_not_configured"};
    return std::nullopt;
}

std::string_view unavailable_text(UnavailableReason reason) {
    switch (reason) {
        case UnavailableReason::Invalid:
            return "This link doesn't work. Ask the sender for a new one.";
        case UnavailableReason::Expired:
            return "This link has expired.";
        case UnavailableReason::Disabled:
            return "This link is turned off.";
        case UnavailableReason::Paused:
            return "The studio has paused this link.";
        case UnavailableReason::NotInvited:
            return "This email address isn't on the list for this link.";
    }
    // Reached only by a value outside the enum. The switch has no default, which lets compilers
    // warn when a new reason lacks its sentence.
    return {};
}

}  // namespace

std::string_view to_name(BrowserOnlyReason reason) {
    for (const auto& [r, name] : kReasonNames) {
        if (r == reason) return name;
    }
    // A value without a row in the table gives an empty name, which to_json would write as an
    // empty string.
    return {};
}

std::optional<BrowserOnlyReason> browser_only_reason_from_name(std::string_view name) {
    for (const auto& [r, n] : kReasonNames) {
        if (n == name) return r;
    }
    return std::nullopt;
}

void to_json(json& j, BrowserOnlyReason reason) {
    j = std::string(to_name(reason));
}

void from_json(const json& j, BrowserOnlyReason& reason) {
    // Throws the library's type error when j is not a string, so the lookup below sees only
    // strings.
    const auto& name = j.get_ref<const std::string&>();
    const auto parsed = browser_only_reason_from_name(name);
    if (!parsed) {
        throw json::other_error::create(
            501,
            fmt::format("unknown variant `{}`, expected one of transfer_off, watermarked, "
                        "copies_only, downloads_off",
                        name),
            &j);
    }
    // Assigned last, so a throw above leaves the caller's value untouched.
    reason = *parsed;
}

LinkError LinkError::from_response(std::uint16_t status, const json& body) {
    const std::string* code_member = string_member(body, "error");
    // A view into body, which outlives this call; the results that keep the code copy it into a
    // string. A missing code is empty and matches nothing in from_code.
    const std::string_view code = code_member ? std::string_view(*code_member) : "";
    std::optional<std::string> org;
    if (const auto* o = string_member(body, "organization_name")) org = *o;

    // A known code wins over the status: "link_expired" sent with 500 is still Unavailable and not
    // Trouble.
    if (auto known = from_code(code, status, org, body)) return std::move(*known);
    // Must come after the known codes. A 503 with code "busy" becomes Trouble{503, "busy"}, and a
    // 408 time-out is grouped with the server errors.
    if (status >= 500 || status == 408) return Trouble{status, std::string(code)};
    // Covers a 429 whose body has no code this client knows, such as one that was not JSON.
    if (status == 429) return RateLimited{};
    // What is left keeps both facts: a 404 with code "odd" becomes Refused{404, "odd"}.
    return Refused{status, std::string(code)};
}

LinkError LinkError::fast_path(LinkError error) {
    // Changes what the user reads from "ORVEL doesn't offer this here yet." to "This link opens in
    // the browser."
    if (error.is<UnknownAction>()) return BrowserOnly{std::nullopt, "unknown_action"};
    return error;
}

std::string LinkError::message() const {
    // One lambda for each kind, without a catch-all, so a kind added to the variant does not build
    // until it has a sentence.
    return std::visit(
        base::Overload{
            [](const Unavailable& e) { return std::string(unavailable_text(e.reason)); },
            [](const SignInRequired&) { return std::string("Sign in to open this."); },
            [](const MembersOnly& e) {
                // The only sentence that names the organization; without one it reads "Only people
                // in this studio can open this."
                return fmt::format("Only people in {} can open this.",
                                   e.organization.value_or("this studio"));
            },
            [](const IdentityRequired&) { return std::string("This link asks who's reviewing."); },
            [](const SessionExpired&) { return std::string("Open the link again to keep going."); },
            [](const PassphraseRequired&) { return std::string("Enter the link's passphrase."); },
            [](const PassphraseWrong&) { return std::string("That passphrase isn't right."); },
            [](const PassphraseNotRequired&) {
                return std::string("This link has no passphrase.");
            },
            [](const NameRequired&) { return std::string("Enter your first and last name."); },
            [](const InvalidEmail&) { return std::string("Enter a valid email address."); },
            [](const InvalidCode&) {
                return std::string("That code isn't right, or it has expired.");
            },
            [](const VerificationNotRequired&) {
                return std::string("Use the email address you entered for this link.");
            },
            [](const RateLimited&) {
                return std::string("Too many tries. Wait a few minutes and try again.");
            },
            [](const BrowserOnly&) { return std::string("This link opens in the browser."); },
            [](const GrantExpired&) { return std::string("The download's access ran out."); },
            [](const FileGone&) { return std::string("This link no longer has this file."); },
            [](const SlowPath&) { return std::string("This file downloads only in the browser."); },
            [](const FileChanged&) { return std::string("This file changed on ORVEL."); },
            [](const NothingToDownload&) {
                return std::string("This link has nothing to download.");
            },
            [](const UnknownAction&) { return std::string("ORVEL doesn't offer this here yet."); },
            [](const Trouble&) {
                return std::string(
                    "ORVEL is having trouble right now. Try again in a few minutes.");
            },
            [](const Refused& e) {
                // The code is preferred to the status: Refused{404, "odd"} shows "(odd)",
                // Refused{404, ""} shows "(HTTP 404)". Status 0, the field's default, stands for
                // no status and shows neither.
                if (!e.code.empty()) return fmt::format("ORVEL refused the request ({}).", e.code);
                if (e.status != 0)
                    return fmt::format("ORVEL refused the request (HTTP {}).", e.status);
                return std::string("ORVEL refused the request.");
            },
            [](const Network&) { return std::string("No connection."); },
            [](const BadAnswer& e) {
                // The detail is shown to the user as it stands, so whoever builds a BadAnswer
                // should word it for display.
                return fmt::format("Unexpected answer from ORVEL: {}", e.detail);
            },
            [](const Message& e) { return e.text; },
        },
        kind());
}

namespace reviewlink {

LinkError network(const base::HttpError& error) {
    // A redirect the client refused is the service's answer, and asking again gets it again: a
    // failure, never a wait for a network.
    if (error.refused_redirect) return LinkError::BadAnswer{error.description};
    // The client's description is dropped, since Network has no text: a time-out and a failed
    // connection both read "No connection."
    return LinkError::Network{};
}

}  // namespace reviewlink

}  // namespace tundro
