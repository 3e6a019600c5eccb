// Bringing the saved session back at launch (with a retry every minute while WorkOS cannot be
// reached), restarting what waited for a sign-in, and signing out.
#include <chrono>
#include <future>

#include "app/core/core.h"
#include "base/log.h"

namespace tundro::core {
namespace {

using namespace std::chrono_literals;

// WorkOS out of reach or overloaded: worth another try later. Anything else (a dead refresh
// token, a keychain that cannot be read) is final for this launch.
bool transient(const Error& error) {
    if (error.is<Error::Network>()) return true;
    if (const auto* w = error.get<Error::WorkOs>()) {
        return w->status == 408 || w->status == 429 || (w->status >= 500 && w->status <= 599);
    }
    return false;
}

}  // namespace

bool Core::restore_session(const std::function<void()>& holding) {
    std::unique_lock held(session_->lock);
    if (holding) holding();
    if (session_->session) return true;
    auto restored = Session::restore(session_context_, tasks_->token());
    if (!restored) {
        held.unlock();
        if (transient(restored.error())) {
            base::log("can't reach WorkOS; trying the session again in a minute");
            // Only a weak handle between tries: the minute's wait keeps nothing alive.
            tasks_->spawn([weak = weak_from_this(), clock = clock_](std::stop_token stop) {
                for (;;) {
                    if (!pause_on(*clock, 60s, stop)) return;
                    const auto core = weak.lock();
                    if (!core || core->retry_session()) return;
                }
            });
            return true;
        }
        base::log("the session didn't come back: {}", restored.error().message());
        return false;
    }
    if (!*restored) return false;
    session_->session = std::move(**restored);
    held.unlock();
    base::log("restored the session from the Keychain");
    refresh_account();
    resume_sends_waiting_for_sign_in();
    return true;
}

bool Core::retry_session() {
    std::unique_lock held(session_->lock);
    if (session_->session) return true;
    auto restored = Session::restore(session_context_, tasks_->token());
    if (!restored) return !transient(restored.error());
    if (!*restored) return true;
    session_->session = std::move(**restored);
    held.unlock();
    refresh_account();
    resume_sends_waiting_for_sign_in();
    return true;
}

void Core::settle_each(const std::vector<std::string>& ids) {
    for (const auto& id : ids) {
        if (auto settled = settle(id); !settled) {
            base::log("link {}: {}", id, link_error_text(settled.error()));
        }
    }
}

void Core::resume_sends_waiting_for_sign_in() {
    for (const auto& folder : watches())
        folder.kick();
    send_pending_emails();

    std::vector<std::string> links;
    {
        const auto s = st();
        for (const auto& e : s->links) {
            if (!e.forgotten && (e.view.state == LinkState::needs_sign_in ||
                                 e.view.state == LinkState::members_only)) {
                links.push_back(e.view.id);
            }
        }
    }
    if (!links.empty()) {
        tasks_->spawn([core = shared_from_this(), links = std::move(links)](std::stop_token) {
            core->settle_each(links);
        });
    }

    std::vector<std::string> sends;
    {
        const auto s = st();
        for (const auto& e : s->transfers) {
            const auto* job = e.job.send();
            // A paused send stays paused until the user resumes it.
            if (job == nullptr || e.running || s->paused.contains(e.job.id())) continue;
            const auto snap = job->snapshot();
            if (snap.state == transfer::TransferState::waiting &&
                snap.waiting_reason == transfer::WaitingReason::sign_in) {
                sends.push_back(e.job.id());
            }
        }
    }
    for (const auto& id : sends)
        spawn_run(id);
}

std::expected<void, std::string> Core::sign_out() {
    if (lock_release_) {
        auto locks = lock_release_->take_locks();
        if (auto api = send_api()) {
            // Abandoned after 3 s: a service out of reach must not hold the sign-out.
            auto done = std::make_shared<std::promise<void>>();
            auto ended = done->get_future();
            std::stop_source give_up;
            tasks_->spawn([release = lock_release_, api = std::move(*api), locks = std::move(locks),
                           done, stop = give_up.get_token()](std::stop_token) {
                release->release_all(api, locks, stop);
                done->set_value();
            });
            if (ended.wait_for(3s) != std::future_status::ready) give_up.request_stop();
        }
    }

    {
        // The item goes while the session lock is held: a renewal in flight holds it too, so it
        // saves its rotated record before the delete and never after it, and once the slot is
        // empty nothing is left that could save.
        const std::scoped_lock held(session_->lock);
        if (auto removed = session::sign_out(session_context_); !removed) {
            return std::unexpected(removed.error().message());
        }
        session_->session.reset();
    }
    cancel_sign_in();
    st()->account.reset();
    account_gone();
    base::log("signed out; the Keychain item is deleted");
    wake_view();
    return {};
}

}  // namespace tundro::core
