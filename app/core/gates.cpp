// A review link's gates: its passphrase, who is reviewing, and the code that proves the
// reviewer's address. Each answer is sent with its link action; a passed gate lists the link.
#include <algorithm>

#include "app/core/core.h"
#include "base/log.h"
#include "engine/send/email.h"
#include "engine/text/unicode_text.h"

namespace tundro::core {
namespace {

// Shared by the empty-input check in link_passphrase and the PassphraseRequired answer in
// link_identify, so both show the same words.
constexpr std::string_view kEnterPassphrase = "Enter the link's passphrase.";

// Accepts ASCII digits only and does no trimming: "123456" passes, while "12345" and "12 456"
// fail. The caller trims first.
bool six_digits(std::string_view code) {
    return code.size() == 6 &&
           std::ranges::all_of(code, [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

// Defaults to true: an unlisted link, a link with no gate recorded and a gate that leaves
// requires_identity unset all count as asking who is reviewing.
bool Core::gate_asks_identity(const std::string& link_id) {
    const auto s = st();
    const auto* e = s->link(link_id);
    if (e == nullptr || !e->gate) return true;
    return e->gate->requires_identity.value_or(true);
}

// Turns a failed link action into the text to show, and moves the link to the state that fits. An
// empty result means the link is gone and its state already says so, which is why callers then
// wake the view and report success.
std::optional<std::string> Core::text_or_gone(const std::string& link_id, const LinkError& error) {
    if (error.is<LinkError::IdentityRequired>() || error.is<LinkError::SessionExpired>()) {
        const bool identity = gate_asks_identity(link_id);
        // The kept passphrase is dropped because the gates start over; otherwise the next
        // link_identify would send it again.
        update_link(link_id, [](LinkEntry& e) { e.passphrase.reset(); });
        set_state(link_id, identity ? LinkState::needs_identity : LinkState::needs_passphrase);
        return link_error_text(error);
    }
    // Not reported as an error: set_gone records it together with the organization the answer
    // named.
    if (const auto* gone = error.get<LinkError::Unavailable>()) {
        set_gone(link_id, gone->organization);
        return std::nullopt;
    }
    return link_error_text(error);
}

// link-assets after a passed gate; its answer makes the link ready or browser-only.
std::expected<void, std::string> Core::assets_after_gate(
    const std::string& link_id, const std::shared_ptr<const ReviewLink>& client) {
    auto listed = client->assets(tasks_->token());
    if (!listed) {
        // With no text the link has just been marked gone, so the action ends without an error and
        // the view only needs waking.
        if (auto text = text_or_gone(link_id, listed.error())) return std::unexpected(*text);
        wake_view();
        return {};
    }
    apply_assets(link_id, std::move(*listed));
    wake_view();
    return {};
}

// Takes one of two paths. If the gate also asks for identity, the passphrase is checked and kept
// for link_identify to send; otherwise enter passes the gate in one step and the assets are listed
// at once.
std::expected<void, std::string> Core::link_passphrase(const std::string& link_id,
                                                       const std::string& passphrase) {
    auto client = link(link_id);
    if (!client) return std::unexpected(client.error());
    if (passphrase.empty()) return std::unexpected(std::string(kEnterPassphrase));
    const auto fail = [&](const LinkError& error) -> std::expected<void, std::string> {
        if (auto text = text_or_gone(link_id, error)) return std::unexpected(*text);
        wake_view();
        return {};
    };
    if (gate_asks_identity(link_id)) {
        auto answer =
            (*client)->call("link-passphrase", {{"passphrase", passphrase}}, tasks_->token());
        // A link without a passphrase lets the reviewer on to the next gate all the same.
        if (!answer && !answer.error().is<LinkError::PassphraseNotRequired>()) {
            return fail(answer.error());
        }
        // Kept in the entry even when the answer was PassphraseNotRequired. It stays until
        // apply_assets or text_or_gone resets it.
        update_link(link_id, [&](LinkEntry& e) { e.passphrase = passphrase; });
        set_state(link_id, LinkState::needs_identity);
        wake_view();
        return {};
    }
    // No identity step follows here, so the passphrase is handed to enter and not stored in the
    // entry.
    if (auto entered = (*client)->enter(passphrase, tasks_->token()); !entered) {
        return fail(entered.error());
    }
    return assets_after_gate(link_id, *client);
}

// Sends the reviewer's name and address, along with a passphrase kept earlier. The answer leads
// either straight to the assets or to a code sent to that address, which link_verify_code then
// checks.
std::expected<void, std::string> Core::link_identify(const std::string& link_id,
                                                     const std::string& name,
                                                     const std::string& email) {
    auto client = link(link_id);
    if (!client) return std::unexpected(client.error());
    const auto [first, last] = unicode::split_name(name);
    const std::string address = send::normalize_email(email);
    // Copied out in a scope of its own, so the state is not held during the calls below.
    std::optional<std::string> passphrase;
    {
        const auto s = st();
        if (const auto* e = s->link(link_id)) passphrase = e->passphrase;
    }
    nlohmann::json body{{"firstName", first}, {"lastName", last}, {"email", address}};
    // The field is left out, not sent empty, when no passphrase was kept.
    if (passphrase && !passphrase->empty()) body["passphrase"] = *passphrase;

    const auto fail = [&](const LinkError& error) -> std::expected<void, std::string> {
        // Handled before text_or_gone, which would return a text for this error but leave the link
        // in its present state instead of going back to the passphrase gate.
        if (error.is<LinkError::PassphraseRequired>()) {
            set_state(link_id, LinkState::needs_passphrase);
            wake_view();
            return std::unexpected(std::string(kEnterPassphrase));
        }
        if (auto text = text_or_gone(link_id, error)) return std::unexpected(*text);
        wake_view();
        return {};
    };
    auto answer = (*client)->call("link-identify", std::move(body), tasks_->token());
    if (!answer) return fail(answer.error());
    // The session is kept before the code request or the asset listing goes out through the same
    // client.
    if (auto kept = (*client)->keep_session(*answer); !kept) return fail(kept.error());
    const auto proof = answer->is_object() ? answer->find("requires_email_proof") : answer->end();
    // Only a JSON true asks for a code. An answer that is no object, a missing field, null or
    // false all go on to the assets.
    const bool asks_proof = answer->is_object() && proof != answer->end() && *proof == true;
    if (!asks_proof) return assets_after_gate(link_id, *client);

    if (auto sent = (*client)->call("link-request-code", {{"email", address}}, tasks_->token());
        !sent) {
        if (auto text = text_or_gone(link_id, sent.error())) return std::unexpected(*text);
        wake_view();
        return {};
    }
    // In this order: a state other than needs_code clears the address shown.
    update_link(link_id, [&](LinkEntry& e) { e.email = address; });
    set_state(link_id, LinkState::needs_code);
    // The address is held twice: link_verify_code reads the entry's email first and falls back to
    // this one in the view.
    update_link(link_id, [&](LinkEntry& e) { e.view.code_sent_to = address; });
    wake_view();
    return {};
}

// Checks the code against the address link_identify stored, keeps the session from the answer and
// lists the assets.
std::expected<void, std::string> Core::link_verify_code(const std::string& link_id,
                                                        const std::string& code) {
    auto client = link(link_id);
    if (!client) return std::unexpected(client.error());
    std::optional<std::string> address;
    {
        const auto s = st();
        if (const auto* e = s->link(link_id)) address = e->email ? e->email : e->view.code_sent_to;
    }
    // Without an address there is nothing to check the code against, so the reviewer goes back to
    // the identity gate.
    if (!address) {
        set_state(link_id, LinkState::needs_identity);
        wake_view();
        return std::unexpected(std::string("Enter your name and email again."));
    }
    const std::string trimmed(unicode::trim_white_space(code));
    const auto fail = [&](const LinkError& error) -> std::expected<void, std::string> {
        if (auto text = text_or_gone(link_id, error)) return std::unexpected(*text);
        wake_view();
        return {};
    };
    // A malformed code is refused without a call, but through the same error path as a refused
    // one, so a code typed as " 123456 " is sent and "12345" is not.
    if (!six_digits(trimmed)) return fail(LinkError(LinkError::InvalidCode{}));
    auto answer = (*client)->call("link-verify-code",
                                  {{"email", send::normalize_email(*address)}, {"code", trimmed}},
                                  tasks_->token());
    if (!answer) return fail(answer.error());
    if (auto kept = (*client)->keep_session(*answer); !kept) return fail(kept.error());
    return assets_after_gate(link_id, *client);
}

}  // namespace tundro::core
