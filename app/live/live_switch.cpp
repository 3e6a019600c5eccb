// Turning Live on and off for a project (a mounted one is unmounted first, and stays Live while
// it is in use), retrying it, and giving the drive's locks back at sign-out.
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
// The helper answers an unmount within seconds; a folder still in use answers at once.
constexpr auto kUnmountWait = std::chrono::seconds(60);

}  // namespace

std::optional<std::string> Drive::unmount_and_wait(const HelperRef& helper,
                                                   const std::string& project_id) {
    const std::string failed = drive::DriveError(drive::DriveError::Failed{}).message();
    const auto req = drive::next_req();
    auto end = std::make_shared<base::Oneshot<std::optional<std::string>>>();
    // Waiting before the unmount is sent, so that no answer can come first.
    unmounts_.lock()->push_back({project_id, req, end});
    const auto sent =
        helper->send(drive::Op::Unmount{.req = req, .project_id = project_id, .force = false});
    std::optional<std::optional<std::string>> ended;
    if (sent) ended = end->wait_for({}, kUnmountWait);
    std::erase_if(*unmounts_.lock(), [&](const UnmountWait& w) { return w.end == end; });
    if (!sent) return sent.error().message();
    // No answer in time, or the helper ended meanwhile: the folder may still be there.
    if (!ended) return failed;
    return *ended;
}

void Drive::unmount_ended(const std::string& project_id, std::optional<std::uint64_t> only_req,
                          const std::optional<std::string>& refusal) {
    std::vector<UnmountWait> ended;
    {
        auto waits = unmounts_.lock();
        std::erase_if(*waits, [&](UnmountWait& w) {
            if (w.project_id != project_id || (only_req && *only_req != w.req)) return false;
            ended.push_back(std::move(w));
            return true;
        });
    }
    for (const auto& w : ended)
        w.end->set(refusal);
}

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
    std::optional<std::string> was_wanted;
    {
        auto m = main_.lock();
        if (const auto it = m->drive.wanted.find(project_id); it != m->drive.wanted.end()) {
            was_wanted = std::move(it->second);
            m->drive.wanted.erase(it);
        }
        mounted = m->drive.mounts.contains(project_id);
    }
    if (!on && mounted) {
        const auto helper = drive_helper();
        // Live goes off only once the folder is gone: a project in use stays mounted and Live.
        if (const auto refused = unmount_and_wait(helper, project_id)) {
            {
                auto m = main_.lock();
                if (was_wanted) m->drive.wanted.try_emplace(project_id, *was_wanted);
                m->live_states.erase(project_id);
            }
            log(fmt::format("set live: {}", *refused));
            wake();
            return std::unexpected(*refused);
        }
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
    // Off and unmounted: what the drive kept of it on this computer goes, saves waiting to go
    // up aside. Only a running helper can remove it.
    bool forget = false;
    if (!on) {
        const auto m = main_.lock();
        forget = m->drive.started && !m->drive.mounts.contains(project_id);
    }
    if (forget) {
        (void)drive_helper()->send(
            drive::Op::ClearCache{.req = drive::next_req(), .project_id = project_id});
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
