// send_crash_driver BASE_URL LEDGER_DIR SEND_ID: reopens a send from the ledger and runs it, as
// the app does after a start; the crash test kills it at random points. Exit 0 when it ends
// done.
#include <cstdio>
#include <memory>

#include "engine/send/job.h"
#include "engine/send/tests/send_standin.h"

int main(int argc, char** argv) {
    using namespace tundro;
    if (argc != 4) {
        std::fprintf(stderr, "usage: send_crash_driver BASE_URL LEDGER_DIR SEND_ID\n");
        return 2;
    }
    SendApi api(Endpoints{.base_url = argv[1],
                          .publishable_key = "sb_publishable_standin",
                          .allow_local_http = true},
                std::make_shared<send::testing::FixedToken>(send::testing::kToken));
    auto job = send::SendJob::load(std::move(api), argv[2], argv[3], send::SendTuning{});
    if (!job) {
        std::fprintf(stderr, "send_crash_driver: %s\n", job.error().message().c_str());
        return 1;
    }
    const auto outcome = job->run();
    std::printf("%s\n", std::string(send::to_string(outcome)).c_str());
    return outcome == send::SendOutcome::Done ? 0 : 1;
}
