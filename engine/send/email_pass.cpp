// E-mailing the recipients of a finished review-link send.
#include "engine/send/email.h"
#include "engine/send/inner.h"
#include "engine/send/status.h"

namespace tundro::send {

using nlohmann::json;

// Compares whole texts, so a message that differs by one character from these four is shown as the
// general line instead.
std::string email_error_text(const SendError& error) {
    std::string text = error.message();
    if (text == "Only a manager of this project can send to it." ||
        text == "Sign in to keep going." ||
        text == "This workspace doesn't send outside the team." || text == "No connection.") {
        return text;
    }
    return "ORVEL didn't send this email.";
}

std::expected<json, SendError> Inner::try_email(const ServiceCall& make) {
    // Makes at most three calls: attempts 0 and 1 may be followed by a wait, and attempt 2 returns
    // its answer even when the error is retryable.
    for (std::uint32_t attempt = 0;; ++attempt) {
        // A default stop token can never report a stop, so nothing cancels the call through it.
        auto answer = make({});
        if (answer || !answer.error().retryable() || attempt + 1 > 2) return answer;
        // A plain wait: a pass runs to its end whatever the send is told.
        (void)tuning.clock->sleep({}, backoff(attempt));
    }
}

// The ledger is written first and the list in memory second, each under its own lock, and the
// change is published with neither held. The ledger's result is dropped, so the list is updated
// either way.
void Inner::set_recipient(const std::string& email, std::string_view state,
                          std::optional<std::string> error) {
    {
        auto l = ledger.lock();
        (void)l->set_send_recipient(id, email, state, error);
    }
    {
        auto r = recipients.lock();
        for (auto& rec : *r) {
            if (rec.email != email) continue;
            rec.state = std::string(state);
            // Moving the error out is sound because the ledger has had its turn and the loop ends
            // at this first match.
            rec.error = std::move(error);
            break;
        }
    }
    show_email_error();
    publish();
}

// Copies what it needs under short locks, so none of them is held during the service calls. One
// call records the whole list, then each address the service took is mailed in turn.
void Inner::email(bool retry_failed) {
    show_email_error();
    bool done = false;
    std::optional<std::string> link_id;
    std::string project_id;
    {
        const auto r = row.lock();
        done = r->state == "done";
        link_id = r->link_id;
        project_id = r->project_id;
    }
    std::vector<std::string> list;
    {
        const auto r = recipients.lock();
        for (const auto& rec : *r) {
            // An address already "emailed" is never picked, so running the pass again doesn't mail
            // it twice.
            if (rec.state == "pending" || (retry_failed && rec.state == "failed")) {
                list.push_back(rec.email);
            }
        }
    }
    if (!done || !link_id || list.empty()) return;
    // Clears the old error of a retried address before the service is asked.
    for (const auto& a : list)
        set_recipient(a, "pending", std::nullopt);

    auto answer = try_email([&](std::stop_token s) {
        return api.rpc("send_review_link", {{"p_link_id", *link_id}, {"p_emails", list}}, s);
    });
    if (!answer) {
        // No address was recorded, so the entire list fails with the same text.
        const std::string text = email_error_text(answer.error());
        for (const auto& a : list)
            set_recipient(a, "failed", text);
        return;
    }
    const json& recorded = single_record(*answer);
    std::set<std::string, std::less<>> taken;
    if (recorded.is_object()) {
        if (const auto r = recorded.find("recipients"); r != recorded.end() && r->is_array()) {
            for (const auto& e : *r) {
                if (!e.is_string()) continue;
                if (auto a = normalize_email(e.get_ref<const std::string&>()); !a.empty()) {
                    taken.insert(std::move(a));
                }
            }
        }
        // The project and link named in the answer, when they are strings, replace those read from
        // the row for the e-mails below.
        if (const auto p = recorded.find("project_id"); p != recorded.end() && p->is_string()) {
            project_id = p->get<std::string>();
        }
        if (const auto l = recorded.find("link_id"); l != recorded.end() && l->is_string()) {
            link_id = l->get<std::string>();
        }
    }
    for (const auto& a : list) {
        // The answer's addresses were normalised but those in the list are compared as they stand,
        // so recipients must be held in normalised form to match.
        if (!taken.contains(a)) {
            set_recipient(a, "failed", "ORVEL didn't take this address.");
            continue;
        }
        set_recipient(a, "sending", std::nullopt);
        auto sent = try_email([&](std::stop_token s) -> std::expected<json, SendError> {
            auto ok = email_link(api, *link_id, project_id, a, s);
            if (!ok) return std::unexpected(std::move(ok.error()));
            return json();
        });
        // AlreadyEmailed ends as "emailed" too, which keeps a later retry from picking the address
        // again.
        if (sent || sent.error().is<SendError::AlreadyEmailed>()) {
            set_recipient(a, "emailed", std::nullopt);
        } else {
            set_recipient(a, "failed", email_error_text(sent.error()));
        }
    }
}

void SendJob::retry_emails() const {
    // Held for the whole pass, so two retries run one after the other and the second sees the
    // states the first left.
    const std::scoped_lock running(inner_->run_lock);
    inner_->email(true);
}

}  // namespace tundro::send
