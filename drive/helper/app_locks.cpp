/*
 * Carries a project's lock operations to the app as events on the link. take() and list() each
 * send a question and block for a single answer, and an answer that never comes or cannot be read
 * becomes "undecided" or no list, which callers can tell from a real result. release() only emits
 * and waits for nothing.
 */
#include "drive/helper/app_locks.h"

#include <algorithm>
#include <chrono>

namespace tundro::helper {

namespace {

constexpr std::size_t kReleaseChunk = 200;
constexpr std::chrono::seconds kListLimit{20};
// A take has no limit of its own; its callers stop it.
constexpr std::chrono::hours kNoLimit{24 * 365};

}  // namespace

AppLocks::AppLocks(std::string project_id, std::shared_ptr<Link> link)
    : project_id_(std::move(project_id)), link_(std::move(link)) {}

drivefs::Taken AppLocks::take(const std::string& file_id, std::stop_token stop) {
    // Dropping the request on any way out forgets its number, so a late answer finds nobody.
    auto request =
        link_->ask({{"event", "need_lock"}, {"project_id", project_id_}, {"file_id", file_id}});
    const auto answer = request.next(std::move(stop), kNoLimit);
    request.forget();
    if (!answer) return drivefs::Taken::undecided();
    const auto ok = answer->find("ok");
    // Only a boolean true grants the lock; a 1 or the string "true" goes on to the checks below.
    if (ok != answer->end() && ok->is_boolean() && ok->get<bool>()) {
        return drivefs::Taken::granted();
    }
    const auto code = answer->find("code");
    const auto lock = answer->find("lock");
    if (code != answer->end() && code->is_string() && *code == "locked" && lock != answer->end()) {
        // Reported as held only when the holder's lock can be read; a "locked" code without a
        // readable lock ends as undecided.
        if (auto l = protocol::read_lock(*lock)) return drivefs::Taken::held(std::move(*l));
    }
    return drivefs::Taken::undecided();
}

std::optional<std::vector<drivefs::Lock>> AppLocks::list(std::stop_token stop) {
    auto request = link_->ask({{"event", "need_locks"}, {"project_id", project_id_}});
    const auto answer = request.next(std::move(stop), kListLimit);
    request.forget();
    if (!answer) return std::nullopt;
    // A null "error" counts as no error.
    if (const auto e = answer->find("error"); e != answer->end() && !e->is_null()) {
        return std::nullopt;
    }
    const auto locks = answer->find("locks");
    // An answer without "locks" means that there are none. nullopt is kept for "not known", so a
    // caller does not mistake a failed request for an empty list.
    if (locks == answer->end()) return std::vector<drivefs::Lock>{};
    auto read = protocol::read_locks(*locks);
    if (!read) return std::nullopt;
    return std::move(*read);
}

void AppLocks::release(const std::vector<std::string>& file_ids) {
    // 450 ids go out as 200, 200 and 50; an empty list sends no event.
    for (std::size_t at = 0; at < file_ids.size(); at += kReleaseChunk) {
        const auto end = std::min(file_ids.size(), at + kReleaseChunk);
        nlohmann::json ids = nlohmann::json::array();
        for (auto i = at; i < end; ++i)
            ids.push_back(file_ids[i]);
        link_->emit({{"event", "release_locks"},
                     {"project_id", project_id_},
                     {"file_ids", std::move(ids)}});
    }
}

}  // namespace tundro::helper
