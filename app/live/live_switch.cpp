#include <fmt/format.h>

#include <algorithm>
#include <future>
#include <nlohmann/json.hpp>

#include "app/live/drive.h"
#include "app/projects/workspaces.h"
#include "engine/library/live.h"
#include "engine/library/records.h"

namespace tundro::live {

namespace {

constexpr std::size_t kUnlockBatch = 200;

}  // namespace

Result Drive::set_live(const std::string& project_id, bool on) {
    const auto api = client();
    if (!api) return std::unexpected(api.error());
    const std::string name = projects::project_name(main_, project_id);
    if (!on) {
        const auto m = main_.lock();
        const auto it = m->drive.statuses.find(project_id);
        if (it != m->drive.statuses.end() && it->second.pending_changes != 0) {
            return std::unexpected(
                fmt::format("{} has changes still going up. Turn Live off once they're up.", name));
        }
    }
    {
        auto m = main_.lock();
        m->live_states[project_id] =
            on ? projects::LiveState::TurningOn : projects::LiveState::TurningOff;
        m->live_errors.erase(project_id);
    }
    wake();
    bool mounted = false;
    {
        auto m = main_.lock();
        m->drive.wanted.erase(project_id);
        mounted = m->drive.mounts.contains(project_id);
    }
    if (!on && mounted) {
        const auto helper = drive_helper();
        (void)helper->send(
            drive::Op::Unmount{.req = drive::next_req(), .project_id = project_id, .force = false});
        // Nothing of it is kept offline any more, so its cached contents may go.
        (void)helper->send(drive::Op::Pin{
            .req = drive::next_req(), .project_id = project_id, .ids = {}, .on = false});
    }
    auto done = library::uuid_ok(project_id);
    if (done) {
        auto answer =
            api->rpc("set_project_live_storage", {{"p_project_id", project_id}, {"p_on", on}});
        if (!answer) done = std::unexpected(answer.error());
    }
    main_.lock()->live_states.erase(project_id);
    if (!done) {
        log(fmt::format("set live: {}", done.error().message()));
        wake();
        return std::unexpected(library::live_error_text(done.error(), name));
    }
    if (host_.refresh_projects) host_.refresh_projects();
    if (on && drive_helper()->installed()) {
        if (auto mount = mount_drive(project_id); !mount) {
            log(fmt::format("mount after Live on: {}", mount.error()));
        }
    }
    wake();
    return {};
}

Result Drive::retry_live(const std::string& project_id) {
    bool live = false;
    {
        auto m = main_.lock();
        live = m->live && m->live->is_live(project_id);
        m->live_errors.erase(project_id);
    }
    wake();
    if (live) {
        if (drive_helper()->installed()) {
            if (auto mounted = mount_drive(project_id); !mounted) return mounted;
        }
    } else if (auto turned = set_live(project_id, true); !turned) {
        return turned;
    }
    wake();
    return {};
}

std::expected<std::uint64_t, SendError> release_locks(const SendApi& api,
                                                      const std::string& project_id,
                                                      const std::vector<std::string>& ids,
                                                      const std::string& device_id,
                                                      std::stop_token stop) {
    std::uint64_t total = 0;
    for (std::size_t at = 0; at < ids.size(); at += kUnlockBatch) {
        if (stop.stop_requested()) break;
        const auto end = std::min(ids.size(), at + kUnlockBatch);
        const std::vector<std::string> batch(ids.begin() + static_cast<std::ptrdiff_t>(at),
                                             ids.begin() + static_cast<std::ptrdiff_t>(end));
        auto answer = api.media(
            "live-drive-unlock",
            {{"projectId", project_id}, {"entryIds", batch}, {"deviceId", device_id}}, stop);
        if (!answer) return std::unexpected(answer.error());
        if (const auto* r = answer->is_object() ? &(*answer)["released"] : nullptr;
            r != nullptr && r->is_number_unsigned()) {
            total += r->get<std::uint64_t>();
        }
    }
    return total;
}

void Drive::release_all_locks(std::chrono::milliseconds limit) {
    std::vector<std::pair<std::string, std::vector<std::string>>> held;
    {
        auto m = main_.lock();
        for (auto& [project, ids] : std::exchange(m->drive.held_locks, {})) {
            held.emplace_back(project, std::vector<std::string>(ids.begin(), ids.end()));
        }
    }
    const auto api = client();
    if (!api) return;
    const std::string device = device_id();
    // The calls run on a task of their own that the time limit abandons through its stop
    // token; sign-out goes on either way.
    auto done = std::make_shared<std::promise<void>>();
    auto finished = done->get_future();
    std::stop_source stop;
    host_.tasks->spawn([api = *api, held = std::move(held), device, done,
                        token = stop.get_token()](std::stop_token) {
        for (const auto& [project, ids] : held) {
            if (token.stop_requested()) break;
            if (ids.empty()) continue;
            (void)live::release_locks(api, project, ids, device, token);
        }
        done->set_value();
    });
    if (finished.wait_for(limit) != std::future_status::ready) stop.request_stop();
}

}  // namespace tundro::live
