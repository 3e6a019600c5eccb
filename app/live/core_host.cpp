/*
 * Builds the set of callbacks through which the live drive reaches the application core. Those
 * that need the core lock a weak handle on each call, so the Host does not keep the core alive and
 * may outlive it. Once the core is gone, reads give empty or false answers, writes and wakes do
 * nothing, and send_api returns an error.
 */
#include "app/live/core_host.h"

#include <algorithm>
#include <cstdlib>

#include "base/log.h"

namespace tundro::live {

Host core_host(const std::shared_ptr<core::Core>& core, std::function<void()> refresh_projects) {
    const std::weak_ptr<core::Core> weak = core;
    Host h;
    h.data_dir = core->data_dir();
    h.setting = [weak](std::string_view key) -> std::optional<std::string> {
        std::optional<std::string> out;
        if (const auto c = weak.lock()) {
            c->with_store([&](core::AppStore& store) {
                // Filled only by a successful read, so a failed one looks the same as an unset
                // key.
                if (auto value = store.setting(key)) out = std::move(*value);
            });
        }
        return out;
    };
    h.set_setting = [weak](std::string_view key, std::string_view value) {
        if (const auto c = weak.lock()) {
            c->with_store([&](core::AppStore& store) { (void)store.put_setting(key, value); });
        }
    };
    h.send_api = [weak]() -> std::expected<SendApi, std::string> {
        if (const auto c = weak.lock()) return c->send_api();
        return std::unexpected("Something went wrong on ORVEL's side. Try again in a minute.");
    };
    h.names = [weak](std::string_view workspace_id) {
        Names out;
        const auto c = weak.lock();
        if (!c) return out;
        const auto st = c->st();
        // Signed out, both names stay empty. An unknown workspace id still yields the user's name.
        if (!st->account) return out;
        out.user = st->account->name;
        for (const auto& w : st->account->workspaces) {
            if (w.id == workspace_id) {
                out.workspace = w.name;
                break;
            }
        }
        return out;
    };
    h.transfers_running = [weak] {
        const auto c = weak.lock();
        if (!c) return false;
        const auto st = c->st();
        // One running entry is enough, and an empty list gives false.
        return std::ranges::any_of(st->transfers, [](const auto& t) { return t.running; });
    };
    h.refresh_projects = std::move(refresh_projects);
    h.wake = [weak] {
        if (const auto c = weak.lock()) c->wake_view();
    };
    h.log = [](std::string_view line) { base::log_line(line); };
    h.home = []() -> std::optional<std::string> {
        const char* home = std::getenv("HOME");
        if (home == nullptr) return std::nullopt;
        // Copied at once, as a later change to the environment can invalidate getenv's pointer.
        return std::string(home);
    };
    h.tasks = core->tasks();
    return h;
}

}  // namespace tundro::live
