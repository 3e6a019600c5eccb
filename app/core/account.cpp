// The signed-in account: who the session belongs to and which workspaces they are an active
// member of, read from the service with the session's access token.
#include <algorithm>
#include <mutex>

#include "app/core/core.h"
#include "base/hash.h"
#include "base/log.h"
#include "engine/service/supabase.h"
#include "engine/text/unicode_text.h"

namespace tundro::core {
namespace {

constexpr std::string_view kBadId = "Unexpected answer from ORVEL: an id";

// The user's workspaces, in the order the service answers the organizations. Every id that
// goes into a query is first checked to be a UUID.
std::expected<std::vector<Workspace>, std::string> read_workspaces(const Endpoints& endpoints,
                                                                   const std::string& token) {
    // The membership query filters by user id, so the id is first asked for with the same token.
    // The two reads then run one after the other: memberships give the organization ids,
    // organizations give the names.
    auto user = supabase::rpc(endpoints, token, "auth_user_uuid", nlohmann::json::object());
    if (!user) return std::unexpected(user.error().message());
    if (!user->is_string()) return std::unexpected(std::string("auth_user_uuid returned no user"));
    const std::string user_id = user->get<std::string>();
    // The id is pasted into the query text as it stands, so one that isn't a UUID fails the whole
    // read. A bad organization id further down costs only its own membership.
    if (!base::is_uuid(user_id)) return std::unexpected(std::string(kBadId));

    auto rows = supabase::select(
        endpoints, token,
        fmt::format("organization_members?select=organization_id&user_id=eq.{}&is_active=eq.true",
                    user_id));
    if (!rows) return std::unexpected(rows.error().message());
    auto members = supabase::read_memberships(*rows);
    if (!members) return std::unexpected(Error(Error::Json{members.error().description}).message());
    std::vector<std::string> ids;
    for (const auto& m : *members) {
        if (base::is_uuid(m.organization_id)) {
            ids.push_back(m.organization_id);
        } else {
            base::log("workspaces: a membership was left out: {}", kBadId);
        }
    }
    // No membership is a success with an empty list. Going on would build the filter id=in.() with
    // nothing between the brackets.
    if (ids.empty()) return std::vector<Workspace>{};

    std::string joined;
    for (const auto& id : ids) {
        // The comma goes in before each id but the first: ids A and B give "A,B" and the filter
        // id=in.(A,B).
        if (!joined.empty()) joined += ',';
        joined += id;
    }
    auto orgs = supabase::select(endpoints, token,
                                 fmt::format("organizations?select=id,name&id=in.({})", joined));
    if (!orgs) return std::unexpected(orgs.error().message());
    auto read = supabase::read_orgs(*orgs);
    if (!read) return std::unexpected(Error(Error::Json{read.error().description}).message());
    std::vector<Workspace> out;
    for (auto& o : *read)
        out.push_back(Workspace{std::move(o.id), std::move(o.name)});
    return out;
}

}  // namespace

void Core::account_ready() {
    if (account_hooks_) account_hooks_->account_ready();
}

void Core::account_gone() {
    if (account_hooks_) account_hooks_->account_gone();
}

// Rebuilds the account from the session under the session lock, renewing the access token first
// when it is close to its end. Without a session the account is cleared, and account_gone runs
// with that lock still held.
void Core::refresh_account() {
    std::unique_lock held(session_->lock);
    if (!session_->session) {
        st()->account.reset();
        account_gone();
        wake_view();
        return;
    }
    Session& current = *session_->session;
    // Taken before any renewal. The account below is built from this copy, even when the renewal
    // fails for a reason other than an ended session.
    const SessionInfo info = current.info();

    std::vector<Workspace> workspaces;
    std::optional<std::string> token;
    // With expires_at at 1000, a clock of 939 still uses the token as it is, while 940 renews it
    // (940 + 60 >= 1000).
    if (session_context_.clock() + 60 >= current.expires_at()) {
        if (auto renewed = current.refresh(session_context_); !renewed) {
            if (renewed.error().is<Error::SessionEnded>()) {
                // The reset destroys the object that `current` refers to, so nothing may use
                // `current` after it. Other errors keep the session and leave `token` empty.
                session_->session.reset();
                st()->account.reset();
                account_gone();
                wake_view();
                return;
            }
            base::log("access token: {}", renewed.error().message());
        } else {
            token = current.access();
        }
    } else {
        token = current.access();
    }

    if (token) {
        auto read = endpoints_ ? read_workspaces(*endpoints_, *token)
                               : std::expected<std::vector<Workspace>, std::string>(
                                     std::unexpected(std::string(kServiceTrouble)));
        if (read) {
            workspaces = std::move(*read);
        } else {
            base::log("workspaces: {}", read.error());
        }
    }

    // A failed renewal or read still stores an account, with an empty workspace list;
    // workspace_known then answers false for every id until a later refresh succeeds.
    Account account;
    account.email = info.email;
    // A missing name and one of white space only both fall back to the e-mail address.
    const bool blank = !info.name || unicode::trim_white_space(*info.name).empty();
    account.name = blank ? info.email : *info.name;
    account.workspaces = std::move(workspaces);
    st()->account = std::move(account);
    // Released before the hook and the wake-up, so neither runs under the session lock.
    held.unlock();

    account_ready();
    wake_view();
}

std::optional<std::string> Core::account_email() {
    const auto s = st();
    if (!s->account) return std::nullopt;
    return s->account->email;
}

bool Core::workspace_known(std::string_view workspace_id) {
    const auto s = st();
    if (!s->account) return false;
    return std::ranges::any_of(s->account->workspaces,
                               [&](const auto& w) { return w.id == workspace_id; });
}

}  // namespace tundro::core
