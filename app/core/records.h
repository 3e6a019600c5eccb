// The core's records that the View shows: review-link rows, the account, the notice, the
// sign-in in progress and one transfer's row; and the user's sentences for engine refusals.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/reviewlink/address.h"
#include "engine/send/people.h"
#include "engine/service/link_error.h"
#include "engine/service/send_error.h"
#include "engine/transfer/progress.h"

namespace tundro::core {

enum class LinkState {
    opening,
    needs_passphrase,
    needs_identity,
    needs_code,
    ready,
    browser_only,
    gone,
    needs_sign_in,
    members_only,
};
// "opening", "needs_passphrase", ...
std::string_view word(LinkState state);

struct FilesSummary {
    std::uint64_t count = 0;
    std::uint64_t bytes = 0;
    bool truncated = false;
    bool operator==(const FilesSummary&) const = default;
};

struct Identity {
    bool ask_email = true;
    bool ask_name = true;
    bool operator==(const Identity&) const = default;
};

// One review link's row in the View and in the app store.
struct LinkView {
    std::string id;
    std::string title;
    std::string studio;
    std::string url;
    LinkState state = LinkState::opening;
    std::optional<BrowserOnlyReason> browser_only_reason;
    std::optional<Identity> identity;
    std::optional<FilesSummary> files;
    std::optional<std::string> transfer_id;
    std::optional<std::string> code_sent_to;
    bool operator==(const LinkView&) const = default;
};

struct Workspace {
    std::string id;
    std::string name;
    bool operator==(const Workspace&) const = default;
};

struct Account {
    std::string name;
    std::string email;
    std::vector<Workspace> workspaces;
    bool operator==(const Account&) const = default;
};

struct NoticeAction {
    std::string label;
    std::string command;
    nlohmann::json args;
    bool operator==(const NoticeAction&) const = default;
};

struct Notice {
    std::string kind;  // "error" or "info"
    std::string text;
    std::optional<NoticeAction> action;
    bool operator==(const Notice&) const = default;

    // Offers to open the app at login.
    static Notice launch_at_login_ask();
};

// A sign-in in progress: the browser flow, or the device flow with its code and address, and
// whether its page opened in the browser (when not, the user opens the address by hand).
struct SigningIn {
    bool device = false;
    std::string user_code;
    std::string verification_uri;
    bool browser_opened = true;
    bool operator==(const SigningIn&) const = default;
};

// One transfer's row: its progress record and what the send knows of its destination.
struct TransferView {
    transfer::Transfer transfer;
    std::optional<std::string> link_title;
    std::optional<std::string> project_name;
    std::optional<std::vector<send::RecipientView>> to;
    bool members_only = false;
    bool upload = false;            // a project upload: its kind reads "upload"
    bool project_download = false;  // not shown to the page
};

// The sentence the user reads for a send-engine refusal.
std::string send_error_text(const SendError& error);
// The sentence the user reads for a review-link refusal.
std::string link_error_text(const LinkError& error);
// The sentence for pasted text that is not a review link.
std::string not_a_link_text(NotALink reason);

inline constexpr std::string_view kServiceTrouble =
    "Something went wrong on ORVEL's side. Try again in a minute.";
inline constexpr std::string_view kNotListed = "That is no longer on the list.";
inline constexpr std::string_view kOpenAgain = "Open the link again.";
inline constexpr std::string_view kBadFolder =
    "ORVEL Tundro can't save to that folder. Pick another.";
// The notice of a sign-in that failed, and the answer of a sign-in command that did.
inline constexpr std::string_view kSignInFailed = "Sign-in didn't finish. Try again.";
// The answer of a browser sign-in whose page could not be opened: trying again cannot help,
// the code flow can.
inline constexpr std::string_view kBrowserDidNotOpen =
    "The browser didn't open. Use a code instead.";
// The notice that offers to open the app at login.
inline constexpr std::string_view kLaunchAtLoginAsk = "Open ORVEL Tundro at login?";

}  // namespace tundro::core
