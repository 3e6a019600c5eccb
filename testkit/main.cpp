// orvel-standin: the stand-in ORVEL service as a program, for the demo and for benchmarks.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <string_view>

#include "testkit/standin.h"

namespace {

// Returns 2 so that a wrong command line can be told from a seed or start failure, which exits
// with 1.
int usage() {
    std::cerr
        << "usage: orvel-standin [--port N] [--seed FILE] [--tls-dir DIR] [--https-dir DIR]"
           " [--state-dir DIR]\n"
           "  --state-dir DIR  keep the service's state in DIR and go on from it at the next\n"
           "                   start (the seed only makes DIR's first state)\n";
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    testkit::Options options;
    std::string seed_file = "testkit/seed/default.json";
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        // Options come in pairs, so a last argument without a value ends in the usage text,
        // whatever its name.
        if (i + 1 >= argc) return usage();
        const std::string value = argv[++i];
        if (arg == "--port") {
            char* end = nullptr;
            const long port = std::strtol(value.c_str(), &end, 10);
            // strtol stops at the first character it cannot use: "80x" leaves end at "x" and is
            // refused.
            if (*end != '\0' || port < 0 || port > 65535) return usage();
            options.port = static_cast<int>(port);
        } else if (arg == "--seed") {
            seed_file = value;
        } else if (arg == "--tls-dir") {
            options.tls_dir = value;
        } else if (arg == "--https-dir") {
            options.https_dir = value;
        } else if (arg == "--state-dir") {
            options.state_dir = value;
        } else {
            return usage();
        }
    }
    auto seed = testkit::load_seed(seed_file);
    if (!seed) {
        std::cerr << "orvel-standin: " << seed.error().message() << "\n";
        return 1;
    }
    options.seed = std::move(*seed);
    // Worked out here because options is moved into start below. The second address is printed
    // only when https_dir is given without tls_dir.
    const bool second_listener = options.https_dir.has_value() && !options.tls_dir;

    // Block the stop signals before any thread starts, then wait for them here.
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    // New threads inherit this mask. Without it, SIGINT or SIGTERM would end the process by
    // default, skipping the orderly stop below. A signal that comes during start stays pending
    // until sigwait takes it.
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);

    auto standin = testkit::Standin::start(std::move(options));
    if (!standin) {
        std::cerr << "orvel-standin: " << standin.error().message() << "\n";
        return 1;
    }
    // endl flushes, so a parent process reading this through a pipe sees the address at once.
    std::cout << "listening on " << (*standin)->base_url() << std::endl;
    if (second_listener) {
        std::cout << "and on " << (*standin)->secure_base_url() << " (certificate "
                  << (*standin)->ca_file().string() << ")" << std::endl;
    }
    int sig = 0;
    sigwait(&stop, &sig);
    // Stopping the service writes its kept state one last time.
    standin->reset();
    return 0;
}
