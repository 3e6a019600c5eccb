/*
 * Turns each upload event into a line on the link, a kick for its project, or both. The event's
 * type picks the handler: failed uploads and conflicts send their line and then kick, refusals,
 * staging failures and local removals only send a line, and the rest only kick. It all happens on
 * the thread that calls emit().
 */
#include "drive/helper/fs_events.h"

#include "base/overload.h"
#include "drive/helper/events.h"

namespace tundro::helper {

namespace ev = drivefs::upload;

AppEvents::AppEvents(std::shared_ptr<Link> link, Kick kick)
    : link_(std::move(link)), kick_(std::move(kick)) {}

void AppEvents::emit(ev::Event event) {
    // The generic handler at the end takes the types without a handler of their own, as an exact
    // non-template match wins over it. A new event type therefore needs a project_id to compile,
    // and only kicks until it gets its own handler.
    std::visit(
        base::Overload{
            [&](const ev::Failed& e) {
                link_->emit({{"event", "refused"},
                             {"project_id", e.project_id},
                             {"path", e.rel_path},
                             {"op", "upload"},
                             {"reason", e.message}});
                kick_(e.project_id);
            },
            [&](const ev::Refused& e) {
                nlohmann::json line{{"event", "refused"},
                                    {"project_id", e.project_id},
                                    {"path", e.path},
                                    {"op", e.op},
                                    {"reason", e.reason}};
                // The key is left out, not set to null, when there is no value.
                if (e.by) line["by"] = *e.by;
                link_->emit(line);
            },
            [&](const ev::Conflict& e) {
                link_->emit({{"event", "conflict"},
                             {"project_id", e.project_id},
                             {"path", e.path},
                             {"new_path", e.new_path},
                             {"by", e.by}});
                kick_(e.project_id);
            },
            [&](const ev::StagingFailed& e) {
                link_->emit(error_event(std::nullopt, e.project_id, "staging", e.message));
            },
            [&](const ev::RemovedLocally& e) {
                link_->emit(
                    {{"event", "removed_locally"}, {"project_id", e.project_id}, {"path", e.path}});
            },
            [&](const auto& e) { kick_(e.project_id); },
        },
        event);
}

}  // namespace tundro::helper
