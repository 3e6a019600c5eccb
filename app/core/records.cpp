/*
 * Turns the core's states and the engine's refusals into text: fixed words for link states, and
 * sentences for the user for send, link and paste errors. The functions keep no state, and errors
 * without a sentence of their own fall back to the engine's message.
 */
#include "app/core/records.h"

namespace tundro::core {

std::string_view word(LinkState state) {
    // There is no default case, so a compiler that checks enum switches can point out a state
    // added without a word. The return after it covers values outside the enum.
    switch (state) {
        case LinkState::opening:
            return "opening";
        case LinkState::needs_passphrase:
            return "needs_passphrase";
        case LinkState::needs_identity:
            return "needs_identity";
        case LinkState::needs_code:
            return "needs_code";
        case LinkState::ready:
            return "ready";
        case LinkState::browser_only:
            return "browser_only";
        case LinkState::gone:
            return "gone";
        case LinkState::needs_sign_in:
            return "needs_sign_in";
        case LinkState::members_only:
            return "members_only";
    }
    return "opening";
}

Notice Notice::launch_at_login_ask() {
    // The doubled braces make args a JSON object, {"on": true}, which goes with the command.
    return Notice{"info", std::string(kLaunchAtLoginAsk),
                  NoticeAction{"Open at login", "set_launch_at_login", {{"on", true}}}};
}

std::string send_error_text(const SendError& error) {
    if (error.is<SendError::SignInNeeded>()) return "Sign in to ORVEL Tundro to keep going.";
    if (error.is<SendError::NoConnection>()) {
        return "Can't reach ORVEL. Check the connection and try again.";
    }
    if (error.is<SendError::ServiceTrouble>() || error.is<SendError::Refused>() ||
        error.is<SendError::Unexpected>()) {
        return std::string(kServiceTrouble);
    }
    return error.message();
}

std::string link_error_text(const LinkError& error) {
    // Settle turns this error into the gone state, so open_link doesn't report it through here.
    if (error.is<LinkError::Unavailable>()) return "This link was removed or has expired.";
    if (error.is<LinkError::Trouble>() || error.is<LinkError::Refused>() ||
        error.is<LinkError::BadAnswer>()) {
        return std::string(kServiceTrouble);
    }
    if (error.is<LinkError::Network>()) {
        return "Can't reach ORVEL. Check the connection and try again.";
    }
    return error.message();
}

std::string not_a_link_text(NotALink reason) {
    if (reason == NotALink::Other) return "That isn't an ORVEL review link.";
    return std::string(message(reason));
}

}  // namespace tundro::core
