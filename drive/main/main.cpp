// tundro-drive: with no argument the app's Live drive helper, speaking JSON lines on standard
// input and output; otherwise a subcommand (see drive/helper/command_line.h).
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "base/log.h"
#include "common/protocol/lines.h"
#include "drive/cache/app_link.h"
#include "drive/helper/command_line.h"
#include "drive/helper/events.h"
#include "drive/helper/helper.h"
#include "drive/helper/options.h"
#include "drive/helper/run_stdio.h"
#include "drive/helper/trace.h"
#include "drive/main/drive.h"
#include "drive/mounts/mounts.h"
#include "drive/mounts/tools.h"

namespace {

using namespace tundro;

[[noreturn]] void die(std::string_view message) {
    protocol::LineWriter(STDERR_FILENO).write(std::string(message) + "\n");
    ::_exit(2);
}

// TUNDRO_DRIVE_CA_FILE: certificate authorities to trust for file reads instead of the
// system's (a test service's own certificate); the system's store when unset.
mounts::MountsOptions mount_options() {
    mounts::MountsOptions o;
    if (const char* ca = std::getenv("TUNDRO_DRIVE_CA_FILE"); ca != nullptr && *ca != '\0') {
        o.http.ca_file = ca;
    }
    return o;
}

int run_helper() {
    helper::raise_fd_limit();
    const helper::SignalPipe signals;
    if (!signals.ok()) {
        base::log("can't watch for SIGTERM; not starting");
        return 1;
    }
    helper::Helper helper(helper::Helper::Parts{
        helper::line_event_writer(STDOUT_FILENO), helper::HelperOptions::defaults(),
        cache::open_helper_store, [](helper::Helper& h) {
            return std::make_unique<mounts::ProjectMounts>(h, drive_main::drive_factory(),
                                                           mounts::system_tools(), mount_options());
        }});
    helper::run_stdio(helper, STDIN_FILENO, signals);
    return 0;
}

helper::MountTools subcommand_tools() {
    auto tools = mounts::system_tools();
    return helper::MountTools{
        [tools](std::uint16_t port, const std::filesystem::path& at,
                const helper::MountOpts& options) { return tools.mount(at, port, options); },
        [tools](const std::filesystem::path& at) { return tools.unmount(at, true); }};
}

}  // namespace

int main(int argc, char** argv) {
    base::set_log_prefix("drive: ");
    // A closed pipe to the app must end in a failed write, never in death by signal.
    ::signal(SIGPIPE, SIG_IGN);
    helper::install_trace(std::getenv("TUNDRO_DRIVE_TRACE"));
    const std::vector<std::string> words(argv + 1, argv + argc);
    if (words.empty()) return run_helper();
    auto line = helper::run_subcommand(words, subcommand_tools());
    if (!line) die(line.error().message());
    protocol::LineWriter(STDOUT_FILENO).write(*line);
    return 0;
}
