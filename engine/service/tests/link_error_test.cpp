/*
 * Checks how an HTTP status and a JSON body turn into a LinkError, and which sentence the user
 * reads for it. A table feeds from_response one answer per row and compares both the resulting
 * variant, payload included, and its message. The later tests get their errors in other ways: from
 * an HTTP client failure through reviewlink::network, by hand, and through fast_path, which
 * rewrites an error that already exists. The last test covers the JSON names of BrowserOnlyReason.
 * The tests share no state, so their order doesn't matter.
 */
#include "engine/service/link_error.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace tundro {
namespace {

using json = nlohmann::json;
using E = LinkError;

struct Case {
    const char* name;
    std::uint16_t status;
    // A null body stands for an answer without JSON. An empty object is a separate input, but both
    // leave the code empty.
    json body;
    // Compared with its payload, which the text often can't show: transfer_off, downloads_off and
    // not_offered all read "This link opens in the browser." but differ in reason or code.
    LinkError expected;
    std::string text;
};

// A known code decides the variant whatever the status, so not_found on a 500 is still FileGone
// and rate_limited on a 400 is RateLimited. With an unknown or empty code the status decides: 429
// gives RateLimited and drops the code, 408, 500 and 503 give Trouble, and the 400, 401, 403 and
// 404 rows give Refused. Trouble and Refused keep the status and the code.
TEST(LinkErrorFromResponse, MapsCodesBeforeStatuses) {
    // The code is read from "error" only when the body is an object and the member is a string.
    // {"error": 7} on a 400 therefore counts as no code and becomes Refused{400, ""}, whose text
    // falls back to "(HTTP 400)"; "nope" on a 403 is kept and shown as "(nope)". Matching is
    // exact, so "Link_Expired" is an unknown code and doesn't become the Expired reason.
    const std::vector<Case> cases = {
        {"sign in on 401",
         401,
         {{"error", "sign_in_required"}},
         E::SignInRequired{},
         "Sign in to open this."},
        {"401 without code", 401, nullptr, E::Refused{401, ""},
         "ORVEL refused the request (HTTP 401)."},
        {"code wins over 500",
         500,
         {{"error", "not_found"}},
         E::FileGone{},
         "This link no longer has this file."},
        {"503 without body", 503, nullptr, E::Trouble{503, ""},
         "ORVEL is having trouble right now. Try again in a few minutes."},
        {"429 unknown code",
         429,
         {{"error", "whatever"}},
         E::RateLimited{},
         "Too many tries. Wait a few minutes and try again."},
        {"408",
         408,
         {{"error", "x"}},
         E::Trouble{408, "x"},
         "ORVEL is having trouble right now. Try again in a few minutes."},
        {"404 without code", 404, json::object(), E::Refused{404, ""},
         "ORVEL refused the request (HTTP 404)."},
        {"unknown code keeps it",
         403,
         {{"error", "nope"}},
         E::Refused{403, "nope"},
         "ORVEL refused the request (nope)."},
        {"code case matters",
         403,
         {{"error", "Link_Expired"}},
         E::Refused{403, "Link_Expired"},
         "ORVEL refused the request (Link_Expired)."},
        {"code is not a string",
         400,
         {{"error", 7}},
         E::Refused{400, ""},
         "ORVEL refused the request (HTTP 400)."},
        {"body is an array", 500, json::array({"error"}), E::Trouble{500, ""},
         "ORVEL is having trouble right now. Try again in a few minutes."},
        {"invalid token",
         404,
         {{"error", "invalid_token"}, {"organization_name", "Acme"}},
         E::Unavailable{UnavailableReason::Invalid, "Acme"},
         "This link doesn't work. Ask the sender for a new one."},
        {"retired",
         410,
         {{"error", "transfer_retired"}},
         E::Unavailable{UnavailableReason::Invalid, std::nullopt},
         "This link doesn't work. Ask the sender for a new one."},
        {"expired",
         410,
         {{"error", "link_expired"}},
         E::Unavailable{UnavailableReason::Expired, std::nullopt},
         "This link has expired."},
        {"disabled",
         403,
         {{"error", "link_disabled"}},
         E::Unavailable{UnavailableReason::Disabled, std::nullopt},
         "This link is turned off."},
        {"paused",
         403,
         {{"error", "portal_paused"}},
         E::Unavailable{UnavailableReason::Paused, std::nullopt},
         "The studio has paused this link."},
        {"not invited",
         403,
         {{"error", "not_invited"}},
         E::Unavailable{UnavailableReason::NotInvited, std::nullopt},
         "This email address isn't on the list for this link."},
        {"members only named",
         403,
         {{"error", "members_only"}, {"organization_name", "Acme"}},
         E::MembersOnly{"Acme"},
         "Only people in Acme can open this."},
        {"members only, org a number",
         403,
         {{"error", "members_only"}, {"organization_name", 3}},
         E::MembersOnly{std::nullopt},
         "Only people in this studio can open this."},
        {"identity, defaults",
         403,
         {{"error", "identification_required"}},
         E::IdentityRequired{false, true},
         "This link asks who's reviewing."},
        {"identity, explicit",
         403,
         {{"error", "identification_required"},
          {"requires_identity", false},
          {"requires_passphrase", true}},
         E::IdentityRequired{true, false},
         "This link asks who's reviewing."},
        {"identity, odd types",
         403,
         {{"error", "identification_required"},
          {"requires_identity", "no"},
          {"requires_passphrase", 1}},
         E::IdentityRequired{false, true},
         "This link asks who's reviewing."},
        {"session expired",
         401,
         {{"error", "session_expired"}},
         E::SessionExpired{},
         "Open the link again to keep going."},
        {"verification required",
         401,
         {{"error", "verification_required"}},
         E::SessionExpired{},
         "Open the link again to keep going."},
        {"passphrase required",
         401,
         {{"error", "passphrase_required"}},
         E::PassphraseRequired{},
         "Enter the link's passphrase."},
        {"passphrase wrong",
         401,
         {{"error", "passphrase_wrong"}},
         E::PassphraseWrong{},
         "That passphrase isn't right."},
        {"passphrase not required",
         400,
         {{"error", "passphrase_not_required"}},
         E::PassphraseNotRequired{},
         "This link has no passphrase."},
        {"name required",
         400,
         {{"error", "name_required"}},
         E::NameRequired{},
         "Enter your first and last name."},
        {"invalid email",
         400,
         {{"error", "invalid_email"}},
         E::InvalidEmail{},
         "Enter a valid email address."},
        {"invalid code",
         400,
         {{"error", "invalid_code"}},
         E::InvalidCode{},
         "That code isn't right, or it has expired."},
        {"verification not required",
         400,
         {{"error", "verification_not_required"}},
         E::VerificationNotRequired{},
         "Use the email address you entered for this link."},
        {"rate limited",
         400,
         {{"error", "rate_limited"}},
         E::RateLimited{},
         "Too many tries. Wait a few minutes and try again."},
        {"transfer off",
         403,
         {{"error", "transfer_off"}},
         E::BrowserOnly{BrowserOnlyReason::TransferOff, "transfer_off"},
         "This link opens in the browser."},
        {"downloads off",
         403,
         {{"error", "downloads_off"}},
         E::BrowserOnly{BrowserOnlyReason::DownloadsOff, "downloads_off"},
         "This link opens in the browser."},
        {"not offered",
         403,
         {{"error", "not_offered"}},
         E::BrowserOnly{std::nullopt, "not_offered"},
         "This link opens in the browser."},
        {"grant",
         403,
         {{"error", "invalid_grant"}},
         E::GrantExpired{},
         "The download's access ran out."},
        {"not downloadable",
         404,
         {{"error", "not_downloadable"}},
         E::FileGone{},
         "This link no longer has this file."},
        {"slow path",
         400,
         {{"error", "slow_path"}},
         E::SlowPath{},
         "This file downloads only in the browser."},
        {"size mismatch",
         409,
         {{"error", "size_mismatch"}},
         E::FileChanged{},
         "This file changed on ORVEL."},
        {"nothing",
         400,
         {{"error", "nothing_to_download"}},
         E::NothingToDownload{},
         "This link has nothing to download."},
        {"Unknown action",
         400,
         {{"error", "Unknown action"}},
         E::UnknownAction{},
         "ORVEL doesn't offer this here yet."},
        {"unknown_action",
         400,
         {{"error", "unknown_action"}},
         E::UnknownAction{},
         "ORVEL doesn't offer this here yet."},
        {"media not configured",
         400,
         {{"error", "media_not_configured"}},
         E::Trouble{400, "media_not_configured"},
         "ORVEL is having trouble right now. Try again in a few minutes."},
    };
    // Extra members of the wrong type count as missing. An organization_name of 3 gives
    // MembersOnly{nullopt} and the wording "this studio". IdentityRequired holds the passphrase
    // flag first and the identity flag second, with defaults false and true: requires_identity
    // "no" and requires_passphrase 1 leave {false, true}, while the booleans false and true in
    // those members give {true, false}.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto got = LinkError::from_response(c.status, c.body);
        EXPECT_EQ(got, c.expected);
        EXPECT_EQ(got.message(), c.text);
    }
}

TEST(LinkError, TextsOfEngineMadeVariants) {
    base::HttpError timeout;
    timeout.kind = base::HttpErrorKind::timeout;
    EXPECT_EQ(reviewlink::network(timeout).message(), "No connection.");
    // With no status and no code there is nothing to put in brackets, so the sentence ends early.
    EXPECT_EQ(LinkError(E::Refused{}).message(), "ORVEL refused the request.");
    EXPECT_EQ(LinkError(E::BadAnswer{"odd"}).message(), "Unexpected answer from ORVEL: odd");
    EXPECT_EQ(LinkError(E::Message{"Just this."}).message(), "Just this.");
}

// A redirect the HTTP client refused is an answer that asking again repeats: a failure with the
// client's sentence. Everything else the client reports is a connection to wait for, whatever
// its words.
TEST(LinkError, RefusedRedirectsFailAndOtherClientErrorsWait) {
    using K = base::HttpErrorKind;
    // The flag alone decides the outcome. The fourth row also speaks of a redirect, but its flag
    // is false and it stays a Network error, so code that searched the description for "redirect"
    // would fail here.
    const struct {
        K kind;
        std::string description;
        bool refused_redirect;
    } cases[] = {
        {K::other, "a redirect from https to http (https://orvel.example)", true},
        {K::other, "more than 10 redirects (https://orvel.example)", true},
        {K::other, "the transfer failed (https://orvel.example)", false},
        {K::other, "a redirect of some kind (https://orvel.example)", false},
        {K::connect, "could not connect (https://orvel.example)", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.description);
        base::HttpError error;
        error.kind = c.kind;
        error.description = c.description;
        error.refused_redirect = c.refused_redirect;
        const auto got = reviewlink::network(error);
        if (c.refused_redirect) {
            EXPECT_EQ(got, LinkError(E::BadAnswer{c.description}));
            EXPECT_EQ(got.message(), "Unexpected answer from ORVEL: " + c.description);
        } else {
            // The kind and the description don't survive the conversion: a failed transfer equals
            // a failed connect.
            EXPECT_EQ(got, LinkError(E::Network{}));
        }
    }
}

// UnknownAction becomes BrowserOnly with no reason and the code "unknown_action", so its text
// changes from "ORVEL doesn't offer this here yet." to "This link opens in the browser."
TEST(LinkError, FastPathChangesOnlyUnknownAction) {
    EXPECT_EQ(LinkError::fast_path(E::UnknownAction{}),
              LinkError(E::BrowserOnly{std::nullopt, "unknown_action"}));
    // Errors close to the rewritten one must come back equal, payload included: a plain 404 with
    // an unknown code, and a BrowserOnly that already has its own code.
    for (const LinkError& e :
         {LinkError(E::FileGone{}), LinkError(E::Refused{404, "x"}),
          LinkError(E::BrowserOnly{std::nullopt, "not_offered"}), LinkError(E::Network{})}) {
        EXPECT_EQ(LinkError::fast_path(e), e);
    }
}

TEST(BrowserOnlyReason, JsonNamesRoundTrip) {
    // A reason added to the enum has to be added to this list by hand, as the loop can't find it
    // by itself.
    for (const auto r : {BrowserOnlyReason::TransferOff, BrowserOnlyReason::Watermarked,
                         BrowserOnlyReason::CopiesOnly, BrowserOnlyReason::DownloadsOff}) {
        const json j = r;
        EXPECT_EQ(j.get<BrowserOnlyReason>(), r);
    }
    // The round trip would pass with any matching pair of names, so this fixes the spelling that
    // goes into the JSON.
    EXPECT_EQ(json(BrowserOnlyReason::CopiesOnly), json("copies_only"));
    // An unknown name must throw. The library's NLOHMANN_JSON_SERIALIZE_ENUM macro would instead
    // quietly turn it into the first listed value, so a switch to that macro would show up here.
    EXPECT_THROW((void)json("printing").get<BrowserOnlyReason>(), json::exception);
}

}  // namespace
}  // namespace tundro
