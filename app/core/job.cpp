#include "app/core/job.h"

#include <fmt/format.h>

#include "base/overload.h"
#include "engine/download/inner.h"

namespace tundro::core {
namespace {

std::optional<std::string> present(std::string text) {
    if (text.empty()) return std::nullopt;
    return text;
}

std::string download_outcome_name(const download::Outcome& outcome) {
    using K = download::Outcome::Kind;
    switch (outcome.kind) {
        case K::done:
            return "Done";
        case K::failed:
            return "Failed";
        case K::paused:
            return "Paused";
        case K::cancelled:
            return "Cancelled";
        case K::needs_link:
            return "NeedsLink";
        case K::browser_only:
            return outcome.reason ? fmt::format("BrowserOnly({})", to_name(*outcome.reason))
                                  : std::string("BrowserOnly");
    }
    return "Failed";
}

}  // namespace

std::string outcome_name(const Outcome& outcome) {
    return std::visit(base::Overload{
                          [](send::SendOutcome o) { return std::string(send::to_string(o)); },
                          [](const download::Outcome& o) { return download_outcome_name(o); },
                      },
                      outcome);
}

const std::string& Job::id() const {
    return std::visit([](const auto& j) -> const std::string& { return j.id(); }, job_);
}

Outcome Job::run() const {
    return std::visit([](const auto& j) -> Outcome { return j.run(); }, job_);
}

void Job::pause() const {
    std::visit([](const auto& j) { j.pause(); }, job_);
}

void Job::cancel() const {
    std::visit([](const auto& j) { j.cancel(); }, job_);
}

transfer::Transfer Job::progress() const {
    return std::visit([](const auto& j) { return j.snapshot(); }, job_);
}

TransferView Job::snapshot() const {
    TransferView row;
    if (const auto* s = send()) {
        row.transfer = s->snapshot();
        row.link_title = present(s->link_title());
        row.project_name = present(s->project_name());
        if (auto to = s->to(); !to.empty()) row.to = std::move(to);
        row.members_only = s->members_only();
        row.upload = s->is_library();
        return row;
    }
    const auto& d = std::get<download::Download>(job_);
    row.transfer = d.snapshot();
    row.project_download = d.inner()->is_selection();
    return row;
}

Job::Follower::Follower(const Job& job)
    : sub_(std::visit(
          [](const auto& j) -> std::variant<download::Subscription, send::Subscription> {
              return j.subscribe();
          },
          job.job_)) {}

bool Job::Follower::next(std::stop_token stop, std::chrono::milliseconds timeout) {
    return std::visit([&](auto& s) { return s.next_for(stop, timeout).has_value(); }, sub_);
}

}  // namespace tundro::core
