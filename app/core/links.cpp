// Review links: opening a pasted link, settling it with the service into its current state,
// the setters that change an entry, store its row and wake the View, and forgetting.
#include <algorithm>

#include "app/core/core.h"
#include "base/log.h"

namespace tundro::core {
namespace {

// An absent requires_identity counts as asked; only an explicit false lets settle_inner get past
// the identity gate.
bool identity_asked(const GateFacts& gate) {
    return !gate.requires_identity.has_value() || *gate.requires_identity;
}

// An empty name counts as no name, so a studio already shown is not blanked by an answer without
// one.
bool named(const std::optional<std::string>& name) {
    return name && !name->empty();
}

}  // namespace

std::shared_ptr<const ReviewLink> Core::review_link(const Endpoints& endpoints,
                                                    const PastedLink& link) const {
    auto client = std::make_shared<ReviewLink>(endpoints, link, link_sessions_);
    client->with_member(link_token_);
    return client;
}

// Puts the link at the front of the list, stores it, then settles it with the service. Success
// means the link reached some state, not that its files are listed: a gone link or one waiting for
// a passphrase also returns success and stays on the list. The error is a sentence for the user.
std::expected<void, std::string> Core::open_link(std::string_view pasted) {
    auto parsed = reviewlink::parse_link(pasted);
    if (const auto* no = std::get_if<NotALink>(&parsed)) {
        return std::unexpected(not_a_link_text(*no));
    }
    if (!endpoints_) return std::unexpected(std::string(kServiceTrouble));
    const auto& link = std::get<PastedLink>(parsed);
    const std::string id = link.id();

    // The client reads the link's stored session from the keychain, which may block: it is
    // built before the State lock is taken, and dropped when another caller got there first.
    std::shared_ptr<const ReviewLink> client;
    // The lock guard in the condition is a temporary that ends with the condition, so review_link
    // runs unlocked.
    if (st()->link(id) == nullptr) client = review_link(*endpoints_, link);

    bool created = false;
    {
        auto s = st();
        // Matches on the id alone, so a forgotten entry is found too and comes back with its
        // existing client instead of gaining a twin.
        auto it = std::ranges::find_if(s->links, [&](const auto& e) { return e.view.id == id; });
        if (it != s->links.end()) {
            // Moved out before erase invalidates the iterator, then put in front: opening B in A,
            // B, C gives B, A, C.
            LinkEntry entry = std::move(*it);
            s->links.erase(it);
            entry.forgotten = false;
            s->links.insert(s->links.begin(), std::move(entry));
        } else if (client) {
            LinkEntry entry;
            entry.view.id = id;
            entry.view.url = link.url;
            entry.view.state = LinkState::opening;
            entry.client = std::move(client);
            s->links.insert(s->links.begin(), std::move(entry));
            created = true;
        }
    }
    if (!created && client == nullptr && st()->link(id) == nullptr) {
        // Removed by a failed first opening of another caller between the two looks.
        return open_link(pasted);
    }

    // Passes an opening time, where update_link passes nullopt, so a mere change of state isn't
    // recorded as a new opening.
    store_link(id, clock_->unix_now());
    wake_view();

    if (auto settled = settle(id); !settled) {
        // Only an entry this call added is taken back, from memory and then from the store; one
        // listed earlier stays despite the failure.
        if (created) {
            std::erase_if(st()->links, [&](const auto& e) { return e.view.id == id; });
            with_store([&](AppStore& store) { (void)store.forget_link(id); });
            wake_view();
        }
        return std::unexpected(link_error_text(settled.error()));
    }
    wake_view();
    return {};
}

// Three refusals are answers about the link itself, so they become states of the entry and count
// as success; other errors go back to the caller. The needs_sign_in and members_only states aren't
// final: resume_sends_waiting_for_sign_in settles those entries again.
std::expected<void, LinkError> Core::settle(const std::string& link_id) {
    auto settled = settle_inner(link_id);
    if (settled) return {};
    const LinkError& error = settled.error();
    if (const auto* gone = error.get<LinkError::Unavailable>()) {
        set_gone(link_id, gone->organization);
        return {};
    }
    if (const auto* sign_in = error.get<LinkError::SignInRequired>()) {
        set_members_only(link_id, sign_in->organization, LinkState::needs_sign_in);
        return {};
    }
    if (const auto* members = error.get<LinkError::MembersOnly>()) {
        set_members_only(link_id, members->organization, LinkState::members_only);
        return {};
    }
    return settled;
}

// A stored session that still lists the assets ends the work at once. Otherwise link-open tells
// the gates, and the entry either stops in a state that waits for the user or goes on to
// enter_and_list.
std::expected<void, LinkError> Core::settle_inner(const std::string& link_id) {
    auto found = link(link_id);
    // A link forgotten or removed meanwhile has nothing left to settle, which counts as success.
    if (!found) return {};
    const auto client = std::move(*found);

    if (client->has_session()) {
        auto answer = client->assets();
        if (answer) {
            apply_assets(link_id, std::move(*answer));
            return {};
        }
        // These two errors mean the session no longer suffices, so the gates are asked for again.
        // Any other error is returned and leaves the entry's state as it was.
        if (!answer.error().is<LinkError::IdentityRequired>() &&
            !answer.error().is<LinkError::SessionExpired>()) {
            return std::unexpected(answer.error());
        }
    }

    auto answer = client->call("link-open");
    if (!answer) return std::unexpected(answer.error());
    auto opened = ReviewLink::parse<LinkOpen>(*answer);
    if (!opened) return std::unexpected(opened.error());

    // Copied out under a short lock, so none is held here while enter_and_list waits on the
    // service.
    std::optional<std::string> passphrase;
    {
        const auto s = st();
        if (const auto* e = s->link(link_id)) passphrase = e->passphrase;
    }
    const GateFacts gate = opened->link;
    std::optional<std::string> studio;
    if (opened->organization && named(opened->organization->name)) {
        studio = opened->organization->name;
    }
    update_link(link_id, [&](LinkEntry& e) {
        if (studio) e.view.studio = *studio;
        e.gate = gate;
    });

    // The passphrase comes before the identity: with both gates on and no passphrase held the
    // state is needs_passphrase, and with one held it is needs_identity.
    const bool needs_passphrase = gate.requires_passphrase && !passphrase;
    if (identity_asked(gate)) {
        set_state(link_id,
                  needs_passphrase ? LinkState::needs_passphrase : LinkState::needs_identity);
        return {};
    }
    if (needs_passphrase) {
        set_state(link_id, LinkState::needs_passphrase);
        return {};
    }
    return enter_and_list(link_id, client, std::move(passphrase));
}

std::expected<void, LinkError> Core::enter_and_list(const std::string& link_id,
                                                    const std::shared_ptr<const ReviewLink>& client,
                                                    std::optional<std::string> passphrase) {
    std::optional<std::string_view> given;
    if (passphrase) given = *passphrase;
    if (auto entered = client->enter(given); !entered) {
        if (entered.error().is<LinkError::PassphraseRequired>() ||
            entered.error().is<LinkError::PassphraseWrong>()) {
            // Without this reset the next settle_inner would find the refused passphrase, skip the
            // question and send it again.
            update_link(link_id, [](LinkEntry& e) { e.passphrase.reset(); });
            set_state(link_id, LinkState::needs_passphrase);
            return {};
        }
        return std::unexpected(entered.error());
    }
    auto answer = client->assets();
    if (!answer) return std::unexpected(answer.error());
    apply_assets(link_id, std::move(*answer));
    return {};
}

// Changes the state together with the fields tied to it, so details of an earlier state don't
// linger: going from needs_code to ready clears code_sent_to. That field and browser_only_reason
// are only cleared here, not filled in.
void Core::set_state(const std::string& link_id, LinkState state) {
    update_link(link_id, [state](LinkEntry& e) {
        e.view.state = state;
        if (state == LinkState::needs_identity) {
            e.view.identity = Identity{true, true};
        } else {
            e.view.identity.reset();
        }
        if (state != LinkState::needs_code) e.view.code_sent_to.reset();
        if (state != LinkState::browser_only) e.view.browser_only_reason.reset();
    });
}

// The setters' common path. The change runs under the State lock, so it should only edit the entry
// and not take that lock again; storing and waking follow once it is released. An unknown id does
// nothing, not even a wake.
void Core::update_link(const std::string& link_id, const std::function<void(LinkEntry&)>& change) {
    {
        auto s = st();
        auto* e = s->link(link_id);
        if (e == nullptr) return;
        change(*e);
    }
    store_link(link_id, std::nullopt);
    wake_view();
}

void Core::set_gone(const std::string& link_id, const std::optional<std::string>& organization) {
    update_link(link_id, [&](LinkEntry& e) {
        if (named(organization)) e.view.studio = *organization;
        e.passphrase.reset();
        e.email.reset();
    });
    set_state(link_id, LinkState::gone);
}

void Core::set_members_only(const std::string& link_id,
                            const std::optional<std::string>& organization, LinkState state) {
    update_link(link_id, [&](LinkEntry& e) {
        if (named(organization)) e.view.studio = *organization;
        e.passphrase.reset();
        e.email.reset();
    });
    set_state(link_id, state);
}

// Marks the entry instead of erasing it, so open_link can bring it back later; link and settle_all
// skip it until then.
void Core::forget_link(const std::string& link_id) {
    std::shared_ptr<const ReviewLink> client;
    {
        auto s = st();
        auto* e = s->link(link_id);
        if (e == nullptr) return;
        e->forgotten = true;
        e->passphrase.reset();
        e->email.reset();
        // Copied out so that the client's own forget runs after the State lock is released.
        client = e->client;
    }
    if (client) client->forget();
    with_store([&](AppStore& store) { (void)store.forget_link(link_id); });
    wake_view();
}

// The returned pointer shares ownership, so the client stays usable even if the entry is erased
// afterwards.
std::expected<std::shared_ptr<const ReviewLink>, std::string> Core::link(std::string_view id) {
    const auto s = st();
    for (const auto& e : s->links) {
        if (e.view.id == id && !e.forgotten) return e.client;
    }
    return std::unexpected(std::string(kOpenAgain));
}

std::expected<std::string, std::string> Core::link_url(std::string_view id) {
    auto client = link(id);
    if (!client) return std::unexpected(client.error());
    return (*client)->link().url;
}

// Gathers the ids for a caller to settle and contacts nothing itself. Gone links are left out, so
// they are tried again only when opened anew.
std::vector<std::string> Core::settle_all() {
    std::vector<std::string> ids;
    const auto s = st();
    for (const auto& e : s->links) {
        if (!e.forgotten && e.view.state != LinkState::gone) ids.push_back(e.view.id);
    }
    return ids;
}

}  // namespace tundro::core
