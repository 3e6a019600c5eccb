// nfs_serve DIR [--port N] [--read-only]: serves a local folder over NFSv3 on 127.0.0.1 and
// prints the port on the first line of its output. Stops on SIGINT or SIGTERM.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>

#include "nfs/server.h"
#include "nfs/testing/folder_fs.h"

namespace {

int usage() {
    std::fputs("usage: nfs_serve DIR [--port N] [--read-only]\n", stderr);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    std::string dir;
    unsigned long port = 0;
    bool read_only = false;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--port" && i + 1 < argc) {
            char* end = nullptr;
            port = std::strtoul(argv[++i], &end, 10);
            if (*end != '\0' || port > 65535) return usage();
        } else if (arg == "--read-only") {
            read_only = true;
        } else if (!arg.starts_with("--") && dir.empty()) {
            dir = arg;
        } else {
            return usage();
        }
    }
    if (dir.empty()) return usage();

    auto fs = tundro::nfs::testing::FolderFs::open(dir, read_only);
    if (!fs) {
        std::fprintf(stderr, "nfs_serve: %s\n", fs.error().message().c_str());
        return 1;
    }
    tundro::nfs::ServerOptions options;
    options.port = static_cast<std::uint16_t>(port);
    options.log = [](std::string_view line) {
        std::fprintf(stderr, "nfs_serve: %.*s\n", static_cast<int>(line.size()), line.data());
    };
    auto server = tundro::nfs::Server::bind(*fs, std::move(options));
    if (!server) {
        std::fprintf(stderr, "nfs_serve: %s\n", server.error().message().c_str());
        return 1;
    }

    // Signals are taken by sigwait below, not by any server thread.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    std::printf("%u\n", static_cast<unsigned>((*server)->port()));
    std::fflush(stdout);
    std::jthread serving([&](std::stop_token stop) { (*server)->run(stop); });
    int signal = 0;
    sigwait(&signals, &signal);
    return 0;  // serving stops and joins here
}
