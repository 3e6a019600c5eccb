// Runs one download of the crash test's review link to its end: download_crash_driver BASE_URL
// DATA_DIR DESTINATION. Prints the bytes on disk with each progress record, one line each, so
// that the test can kill it part-way. Exit code 0 when the download is done.
#include <cstdio>
#include <memory>
#include <string>
#include <thread>

#include "engine/download/download.h"
#include "engine/service/keychain.h"

int main(int argc, char** argv) {
    using namespace tundro;
    if (argc != 4) return 2;
    const Endpoints endpoints{argv[1], "sb_publishable_standin", true};
    auto link = std::make_shared<ReviewLink>(
        endpoints, PastedLink{"CrashLink_0001", "https://share.orvel.io/CrashLink_0001"},
        std::make_shared<KeychainSessions>(std::make_shared<MemoryKeychain>()));
    download::DownloadOptions options;
    options.data_dir = argv[2];
    options.destination = argv[3];
    options.title = "Crash";
    options.hostname = "host";
    options.tuning.range_size = 8 * 1024 * 1024;
    options.tuning.sync_every = std::chrono::milliseconds(200);
    auto d = download::Download::create(link, options);
    if (!d) return 3;
    auto progress = d->subscribe();
    std::stop_source ended;
    const std::jthread reporter([&] {
        while (const auto t = progress.next(ended.get_token())) {
            std::printf("%llu\n", static_cast<unsigned long long>(t->bytes_done));
            std::fflush(stdout);
        }
    });
    const auto outcome = d->run();
    ended.request_stop();
    return outcome.kind == download::Outcome::Kind::done ? 0 : 1;
}
