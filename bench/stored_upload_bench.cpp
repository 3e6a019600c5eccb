// Uploads one file in parts with put_stored_file to the stand-in, and the same parts with one
// `curl -T` each to the same sink, side by side; prints both rates and their ratio.
// Usage: stored_upload_bench [MiB] [part MiB]   (default 2048 and 64; CI passes small sizes)
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "engine/drive/stored_upload.h"
#include "testkit/support.h"

namespace {

using Clock = std::chrono::steady_clock;
using json = nlohmann::json;

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// One curl per part, with the file and address as its own arguments (no shell).
bool curl_put(const std::string& file, const std::string& url) {
    // The -f flag makes curl exit non-zero on an HTTP error status, which the exit check at the
    // end relies on. -sS hides the progress meter but still lets errors through to stderr.
    std::vector<std::string> args = {"curl", "-sSf", "-o", "/dev/null", "-T", file, url};
    // These pointers lead into the strings of args, so args must stay alive and unchanged until
    // the spawn call has returned.
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (::posix_spawnp(&pid, "curl", nullptr, nullptr, argv.data(), environ) != 0) return false;
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A curl that was killed by a signal counts as failed too, not only one with a non-zero exit
    // code.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

struct FixedToken : tundro::AccessToken {
    std::expected<std::string, tundro::SendError> token() override { return "tok"; }
    void refused(std::string_view) override {}
};

}  // namespace

int main(int argc, char** argv) {
    const std::uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 2048;
    const std::uint64_t part_mib = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 64;
    const std::uint64_t size = mib << 20;
    // At least 1 MiB, so a part size of 0 can't lead to a division by zero below.
    const std::uint64_t part = std::max<std::uint64_t>(1, part_mib) << 20;
    // Rounds up so that a short last part is counted: 100 MiB in parts of 64 MiB gives 2 parts,
    // the second of 36 MiB.
    const std::uint64_t parts = (size + part - 1) / part;

    testkit::TempDir dir;
    const auto whole = dir / "whole.bin";
    {
        // The same bytes in one file and in one file per part, written before either timing.
        std::string block(1 << 20, '\0');
        for (std::size_t i = 0; i < block.size(); ++i)
            block[i] = static_cast<char>(i * 131 % 251);
        // Closed at the end of this block, which flushes the last bytes to the file before the
        // upload reads it.
        std::ofstream all(whole, std::ios::binary);
        for (std::uint64_t k = 0; k < parts; ++k) {
            std::ofstream one(dir / ("part" + std::to_string(k + 1)), std::ios::binary);
            // Part k covers the bytes from k * part up to the next part or the end of the file.
            // With 64 MiB parts, k = 1 starts at 64 MiB and goes to the file named part2.
            for (std::uint64_t at = k * part; at < std::min(size, (k + 1) * part);
                 at += block.size()) {
                const auto n = std::min<std::uint64_t>(block.size(), size - at);
                all.write(block.data(), static_cast<std::streamsize>(n));
                one.write(block.data(), static_cast<std::streamsize>(n));
            }
        }
    }

    testkit::Options options;
    // part_size is the same value the part files were cut with, so both sides are set up for equal
    // parts.
    options.seed = {
        {"tokens", {{{"token", "tok"}, {"user_id", "u1"}, {"expires_in", 86400}}}},
        {"free",
         {{"stored_files",
           {{"single_max", 0}, {"part_size", part}, {"initial_parts", 100}, {"sink", true}}}}}};
    auto standin = testkit::Standin::start(options);
    if (!standin) {
        std::fprintf(stderr, "stand-in: %s\n", standin.error().message().c_str());
        return 1;
    }
    const auto base = (*standin)->base_url();
    const tundro::SendApi api(tundro::Endpoints{base, "sb_publishable_standin", true},
                              std::make_shared<FixedToken>());
    // Built before the clock starts, so its construction is not in our time.
    const base::HttpClient http(tundro::SendApi::http_options());

    auto start = Clock::now();
    const auto ours = tundro::drive::livedrive::put_stored_file(
        api, http, {"bench.bin", whole, size, "application/octet-stream"});
    const double ours_s = seconds_since(start);
    if (!ours) {
        std::fprintf(stderr, "put_stored_file: %s\n", ours.error().message().c_str());
        return 1;
    }

    // The parts go one after another, and the time includes starting a curl process for each.
    // Numbers run from 1, as in the file names written above.
    start = Clock::now();
    for (std::uint64_t k = 1; k <= parts; ++k) {
        if (!curl_put((dir / ("part" + std::to_string(k))).string(),
                      base + "/sink/curl/" + std::to_string(k))) {
            std::fprintf(stderr, "curl failed on part %llu\n", static_cast<unsigned long long>(k));
            return 1;
        }
    }
    const double curl_s = seconds_since(start);

    // Rates use MB of 10^6 bytes while the arguments are MiB: 2048 MiB is about 2147.5 MB.
    const double mb = static_cast<double>(size) / 1e6;
    std::printf("stored upload of %llu MiB in %llu parts of %llu MiB\n",
                static_cast<unsigned long long>(mib), static_cast<unsigned long long>(parts),
                static_cast<unsigned long long>(part >> 20));
    std::printf("put_stored_file: %.1f MB/s\n", mb / ours_s);
    std::printf("curl -T per part: %.1f MB/s\n", mb / curl_s);
    // Both sides move the same bytes, so the ratio of the rates is the inverse ratio of the times:
    // 2 s for ours and 3 s for curl print 1.50, and above 1 ours is faster.
    std::printf("ratio (ours / curl): %.2f\n", curl_s / ours_s);
    return 0;
}
