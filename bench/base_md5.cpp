// Hashes one file with base::Md5 and with md5sum, side by side, and prints the speed ratio.
// Usage: bench_base_md5 [MiB]   (default 512; a short run in CI passes a small size)
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "base/hash.h"

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

std::string md5_of_file(const std::string& path) {
    // An empty string stands for a file that could not be opened.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {};
    std::vector<std::byte> buf(1 << 20);
    base::Md5 h;
    for (;;) {
        const ssize_t n = ::read(fd, buf.data(), buf.size());
        if (n <= 0) break;
        // A read may return fewer bytes than the buffer holds, so the span is cut to the n bytes
        // just filled. Old bytes from an earlier round stay out of the digest.
        h.update(std::span(buf).first(static_cast<std::size_t>(n)));
    }
    ::close(fd);
    return base::hex(h.finish());
}

// Runs md5sum with the path as its own argument (no shell) and reads the digest it prints.
std::string md5sum_of_file(const std::string& path) {
    int fds[2];
    // Both ends close when md5sum is executed. The dup2 action below gives it a standard output
    // without that flag.
    if (::pipe2(fds, O_CLOEXEC) != 0) return {};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    std::string arg0 = "md5sum";
    std::string arg1 = path;
    char* const args[] = {arg0.data(), arg1.data(), nullptr};
    pid_t pid = 0;
    const int spawned = ::posix_spawnp(&pid, "md5sum", &actions, nullptr, args, environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    // md5sum prints 32 hex digits and then the file name. Reading stops at 32, and the loop is
    // needed because a pipe may deliver them in pieces.
    std::string out(32, '\0');
    std::size_t got = 0;
    while (spawned == 0 && got < out.size()) {
        const ssize_t n = ::read(fds[0], out.data() + got, out.size() - got);
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    ::close(fds[0]);
    // Reaps the child. A failed spawn left none to wait for, and the result is then empty.
    if (spawned == 0) ::waitpid(pid, nullptr, 0);
    out.resize(got);
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    const long mib = argc > 1 ? std::atol(argv[1]) : 512;
    const std::string path =
        (std::filesystem::temp_directory_path() / ("bench_md5_" + std::to_string(::getpid())))
            .string();
    {
        // One random MiB is written mib times, so the file's size is exact and preparing it needs
        // little memory.
        const auto data = base::random_bytes(std::size_t{1} << 20);
        if (!data) return 1;
        FILE* f = std::fopen(path.c_str(), "wb");
        if (f == nullptr) return 1;
        for (long i = 0; i < mib; ++i)
            std::fwrite(data->data(), 1, data->size(), f);
        std::fclose(f);
    }
    // Warm the page cache so both read from memory.
    md5sum_of_file(path);

    auto start = Clock::now();
    const std::string ours = md5_of_file(path);
    const double ours_s = seconds_since(start);
    start = Clock::now();
    const std::string theirs = md5sum_of_file(path);
    const double theirs_s = seconds_since(start);
    std::filesystem::remove(path);

    if (ours != theirs) {
        std::printf("digests differ: %s vs %s\n", ours.c_str(), theirs.c_str());
        return 1;
    }
    // A ratio above 1 means base::Md5 was faster: 1.0 s against 1.5 s prints 1.50.
    std::printf("md5 of %ld MiB: base::Md5 %.3f s, md5sum %.3f s, ratio (md5sum / ours) %.2f\n",
                mib, ours_s, theirs_s, theirs_s / ours_s);
    return 0;
}
