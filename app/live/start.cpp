// The drive slot and the helper's life: installing the helper and its event task, starting it
// for the chosen workspace, the idle test before an update's restart, and the restart rule after
// an exit (with the dead mounts detached when the app gives up on it).
#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <ranges>

#include "app/live/detach.h"
#include "app/live/drive.h"
#include "app/projects/workspaces.h"
#include "engine/drive/lines.h"

namespace tundro::live {

namespace {

constexpr int kRestartLimit = 5;
constexpr int kStartTries = 20;
constexpr auto kTryWait = std::chrono::milliseconds(100);

// Makes the folder and its missing parents readable by this user only.
void make_private_folder(const std::filesystem::path& folder) {
    std::error_code ec;
    if (std::filesystem::is_directory(folder, ec)) return;
    if (folder.has_parent_path() && folder.parent_path() != folder) {
        make_private_folder(folder.parent_path());
    }
    (void)::mkdir(folder.c_str(), 0700);
}

}  // namespace

std::uint64_t cache_limit(const std::optional<std::string>& setting) {
    if (!setting || setting->empty()) return kDefaultCacheLimit;
    std::string_view text = *setting;
    if (text.front() == '+') text.remove_prefix(1);
    if (text.empty() || text.front() < '0' || text.front() > '9') return kDefaultCacheLimit;
    std::uint64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc{} || end != text.data() + text.size()) return kDefaultCacheLimit;
    return value;
}

std::filesystem::path cache_folder(const std::optional<std::string>& setting,
                                   const std::filesystem::path& data_dir) {
    if (setting && !setting->empty()) return *setting;
    return data_dir / "Live cache";
}

std::shared_ptr<Drive> Drive::create(projects::MainLock& main, Host host) {
    return std::make_shared<Drive>(Private{}, main, std::move(host));
}

Drive::Drive(Private, projects::MainLock& main, Host host) : main_(main), host_(std::move(host)) {}

void Drive::log(std::string_view line) const {
    if (host_.log) host_.log(line);
}

std::expected<SendApi, std::string> Drive::client() const {
    if (!host_.send_api) {
        return std::unexpected("Something went wrong on ORVEL's side. Try again in a minute.");
    }
    return host_.send_api();
}

void Drive::wake() const {
    if (host_.wake) host_.wake();
}

void Drive::spawn(std::function<void(const std::shared_ptr<Drive>&)> task) {
    host_.tasks->spawn(
        [self = shared_from_this(), task = std::move(task)](std::stop_token) { task(self); });
}

HelperRef Drive::drive_helper() {
    return slot_.lock()->helper;
}

void Drive::use_drive(HelperRef helper, std::shared_ptr<drive::DriveUploader> uploader) {
    auto hook = std::make_shared<drive::UploadHook>(helper, std::move(uploader),
                                                    host_.data_dir / "drive-uploads.json");
    auto events = helper->take_events();
    {
        auto slot = slot_.lock();
        slot->helper = std::move(helper);
        slot->hook = std::move(hook);
    }
    if (!events) return;
    host_.tasks->spawn([weak = weak_from_this(), rx = std::make_shared<drive::EventReceiver>(
                                                     std::move(*events))](std::stop_token stop) {
        while (auto event = rx->recv(stop)) {
            const auto self = weak.lock();
            if (!self) return;
            self->on_drive_event(std::move(*event));
        }
    });
}

bool Drive::idle_for_restart() {
    if (host_.transfers_running && host_.transfers_running()) return false;
    const auto m = main_.lock();
    if (!m->drive.mounts.empty() || !m->drive.mounting.empty()) return false;
    return std::ranges::all_of(m->drive.statuses,
                               [](const auto& s) { return s.second.pending_changes == 0; });
}

std::expected<HelperRef, std::string> Drive::ensure_started() {
    auto helper = drive_helper();
    if (!helper->installed())
        return std::unexpected(drive::DriveError(drive::DriveError::NotInstalled{}).message());
    const auto workspace = projects::workspace(main_);
    if (!workspace) return std::unexpected(workspace.error());
    if (main_.lock()->drive.started == *workspace) return helper;

    const auto limit =
        cache_limit(host_.setting ? host_.setting("drive_cache_limit") : std::nullopt);
    const std::filesystem::path dir = cache_folder(
        host_.setting ? host_.setting("drive_cache_dir") : std::nullopt, host_.data_dir);
    // It holds a studio's media: this user only.
    make_private_folder(dir);
    const std::string dir_text = drive::utf8_lossy(dir.native());

    // Copied under the core's state mutex; written only after it is released, so a helper
    // that stopped reading cannot hold up the state.
    const Names names = host_.names ? host_.names(*workspace) : Names{};
    drive::Op::Start start{.req = drive::next_req(),
                           .version = 1,
                           .org_id = *workspace,
                           .org_name = names.workspace,
                           .cache_dir = dir_text,
                           .cache_limit_bytes = limit,
                           .user_name = names.user};
    if (auto sent = helper->send(std::move(start)); !sent) {
        return std::unexpected(sent.error().message());
    }
    {
        auto m = main_.lock();
        m->drive.started = *workspace;
        m->drive.down = false;
        m->drive.cache.path = dir_text;
        m->drive.cache.limit_bytes = limit;
    }
    return helper;
}

void Drive::on_exited(const drive::DriveEvent::Exited& exited) {
    // A process that was already replaced: the running one is not the one that ended.
    if (exited.process != drive_helper()->process()) return;
    log("drive: the helper exited");
    bool was_started = false;
    std::vector<std::filesystem::path> folders;
    {
        auto m = main_.lock();
        for (const auto& path : m->drive.mounts | std::views::values)
            folders.emplace_back(path);
        m->drive.mounts.clear();
        m->drive.mounting.clear();
        // Saves the helper still holds go up once it runs again: until it reports, their count
        // stands, so Live off and the updater's restart still wait for them.
        std::erase_if(m->drive.statuses,
                      [](const auto& s) { return s.second.pending_changes == 0; });
        for (auto& status : m->drive.statuses | std::views::values)
            status.open_by_others.clear();
        was_started = std::exchange(m->drive.started, std::nullopt).has_value();
        m->drive.down = was_started;
    }
    // Nothing answers an unmount any more.
    for (const auto& wait : std::exchange(*unmounts_.lock(), {}))
        wait.end->close();
    if (!was_started) return;
    std::vector<std::pair<std::string, std::string>> wanted;
    bool left_down = false;
    {
        auto m = main_.lock();
        const auto now = host_.clock->now();
        std::erase_if(m->drive.exits, [&](const auto& at) {
            return std::chrono::duration_cast<std::chrono::seconds>(now - at).count() > 59;
        });
        left_down = m->drive.exits.size() >= kRestartLimit;
        if (!left_down) m->drive.exits.push_back(now);
        wanted.assign(m->drive.wanted.begin(), m->drive.wanted.end());
    }
    if (left_down) {
        log("drive: the helper keeps exiting; left down");
        // Its mounts are dead: detached, so they neither answer errors nor leave a writable
        // folder behind.
        for (const auto& [id, name] : wanted) {
            const auto op = mount_op(id, name);
            if (const auto* mount = std::get_if<drive::Op::Mount>(&op.value); mount && mount->at)
                folders.emplace_back(*mount->at);
        }
        spawn([folders = std::move(folders)](const std::shared_ptr<Drive>& self) {
            // A helper started since then owns the folders again.
            if (self->main_.lock()->drive.started) return;
            (void)detach_dead_mounts(folders, [&](std::string_view line) { self->log(line); });
        });
        return;
    }
    spawn([wanted = std::move(wanted), ended = exited.process](const std::shared_ptr<Drive>& self) {
        self->restart(wanted, ended);
    });
}

void Drive::restart(std::vector<std::pair<std::string, std::string>> wanted, std::uint64_t ended) {
    std::optional<HelperRef> helper;
    for (int i = 0; i < kStartTries && !helper; ++i) {
        auto started = ensure_started();
        // The helper's output ends before the system has reaped it: a start written in between
        // reaches the process that ended, which counts as still running. Not started; the next
        // try finds it gone and starts a new one.
        if (started && ended != 0 && (*started)->process() == ended) {
            {
                auto m = main_.lock();
                m->drive.started.reset();
                m->drive.down = true;
            }
            started = std::unexpected(std::string());
        }
        if (started) {
            helper = std::move(*started);
        } else {
            host_.clock->sleep(kTryWait);
        }
    }
    if (!helper) return;
    main_.lock()->drive.down = false;
    for (const auto& [id, name] : wanted) {
        (void)(*helper)->send(mount_op(id, name));
    }
    wake();
}

}  // namespace tundro::live
