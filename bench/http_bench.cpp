// Downloads one large body from a local server through base::HttpClient and with curl, side by
// side, and prints the speed ratio.
// Usage: http_bench [MiB]   (default 1024; a short run in CI passes a small size)
#include <httplib.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "base/http.h"

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Runs curl with the address as its own argument (no shell); true when it succeeded.
bool curl_download(const std::string& url) {
    // posix_spawnp takes its arguments as char* const[], so each needs writable storage; these
    // strings hold it until the call returns.
    std::string arg0 = "curl", arg1 = "-sSf", arg2 = "-o", arg3 = "/dev/null", arg4 = url;
    char* const args[] = {arg0.data(), arg1.data(), arg2.data(), arg3.data(), arg4.data(), nullptr};
    pid_t pid = 0;
    if (::posix_spawnp(&pid, "curl", nullptr, nullptr, args, environ) != 0) return false;
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A curl killed by a signal fails here too, and -f turns an HTTP error status into a nonzero
    // exit.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

int main(int argc, char** argv) {
    const long mib = argc > 1 ? std::atol(argv[1]) : 1024;
    const std::size_t total = static_cast<std::size_t>(mib) << 20;
    const std::string block(1 << 20, 'x');

    httplib::Server server;
    server.Get("/big", [&](const httplib::Request&, httplib::Response& res) {
        // The body is produced piece by piece as it is sent, so one 1 MiB block serves a download
        // of any size.
        res.set_content_provider(
            total, "application/octet-stream",
            [&](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                // Stops each write at the next block boundary: at offset 1,572,864 the remainder
                // is 524,288, so at most 524,288 bytes go out. Reading from the block's start is
                // right at any offset because every byte is the same.
                const auto n = std::min(length, block.size() - offset % block.size());
                return sink.write(block.data(), n);
            });
    });
    // Binding before the thread starts makes the system-chosen port known for the address.
    const int port = server.bind_to_any_port("127.0.0.1");
    std::jthread runner([&] { server.listen_after_bind(); });
    while (!server.is_running())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/big";

    int failed = 0;
    const base::HttpClient client(base::HttpOptions{.user_agent = "http_bench"});
    std::size_t got = 0;
    auto start = Clock::now();
    const auto ours = client.send(base::HttpRequest{.url = url},
                                  base::BodySink{.on_data = [&](std::string_view piece) {
                                      got += piece.size();
                                      return true;
                                  }});
    const double ours_s = seconds_since(start);
    // The byte count also catches a body that ended early without an error.
    if (!ours || got != total) {
        std::fprintf(stderr, "http_bench: our download failed: %s\n",
                     ours ? "short body" : ours.error().message().c_str());
        failed = 1;
    }

    start = Clock::now();
    // This time includes starting the curl process and waiting for its exit.
    const bool curl_ok = curl_download(url);
    const double curl_s = seconds_since(start);
    if (!curl_ok) {
        std::fprintf(stderr, "http_bench: curl failed\n");
        failed = 1;
    }

    // Stopping must come before the join, since the thread returns only once listening ends.
    // Failures above set a flag instead of returning, because the jthread destructor would join a
    // server still running.
    server.stop();
    runner.join();
    if (failed != 0) return 1;
    // A ratio above 1 means the client was faster: 2 s against curl's 3 s prints 1.50.
    std::printf(
        "http download %ld MiB: base::HttpClient %.3f s (%.0f MiB/s), curl %.3f s "
        "(%.0f MiB/s), ratio curl/ours %.2f\n",
        mib, ours_s, double(mib) / ours_s, curl_s, double(mib) / curl_s, curl_s / ours_s);
    return 0;
}
