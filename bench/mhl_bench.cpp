// mhl_bench ROOT: hashes every regular file under ROOT with streamed MD5, as the download
// engine's read-back does, writes one generation into ROOT/ascmhl, and times that beside
// md5sum over the same files in the same run. Prints both times and their ratio.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "base/hash.h"
#include "base/time.h"
#include "engine/hashlists/mhl.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

struct File {
    fs::path path;
    std::string relative;  // segments joined with "/"
    std::uint64_t size = 0;
};

std::vector<File> files_under(const fs::path& root) {
    std::vector<File> files;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::end(it);
         it.increment(ec)) {
        const fs::path relative = it->path().lexically_relative(root);
        if (it.depth() == 0 && relative == tundro::mhl::folder_name) {
            it.disable_recursion_pending();
            continue;
        }
        if (!it->is_symlink() && it->is_regular_file()) {
            files.push_back({it->path(), relative.generic_string(), it->file_size()});
        }
    }
    std::ranges::sort(files, {}, &File::relative);
    return files;
}

// Streamed MD5 of one file, in the read size the download engine uses for its read-back.
bool md5_of(const fs::path& path, std::vector<char>& buffer, std::string& hex) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    base::Md5 md5;
    bool ok = true;
    for (;;) {
        const ssize_t got = ::read(fd, buffer.data(), buffer.size());
        if (got == 0) break;
        if (got < 0) {
            if (errno == EINTR) continue;
            ok = false;
            break;
        }
        md5.update(std::string_view(buffer.data(), static_cast<std::size_t>(got)));
    }
    ::close(fd);
    const auto digest = md5.finish();
    hex = base::hex(digest);
    return ok;
}

std::string host_name() {
    std::array<char, 256> name{};
    if (::gethostname(name.data(), name.size() - 1) != 0) return {};
    return name.data();
}

base::SysTime now() {
    return std::chrono::floor<std::chrono::microseconds>(std::chrono::system_clock::now());
}

// Ours: hash every file, then write the generation into `target`/ascmhl. Returns seconds, or a
// negative on failure.
double run_ours(const fs::path& target, const std::vector<File>& files, fs::path& written) {
    const auto start = Clock::now();
    std::vector<char> buffer(1 << 20);
    std::vector<tundro::mhl::MhlEntry> entries;
    entries.reserve(files.size());
    for (const File& file : files) {
        std::string hex;
        if (!md5_of(file.path, buffer, hex)) {
            std::fprintf(stderr, "mhl_bench: cannot read %s\n", file.path.c_str());
            return -1;
        }
        entries.push_back({file.relative, std::move(hex), base::format_rfc3339(now()), file.size});
    }
    const auto time = now();
    const auto result = tundro::mhl::write_generation(
        target, entries, time, tundro::mhl::Creator::tundro(host_name(), time, 0));
    if (!result || !result->has_value()) {
        std::fprintf(stderr, "mhl_bench: no generation written%s%s\n", result ? "" : ": ",
                     result ? "" : result.error().message().c_str());
        return -1;
    }
    written = (*result)->path;
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// md5sum over the same files, in batches that fit a command line. Returns seconds or < 0.
double run_md5sum(const std::vector<File>& files) {
    const auto start = Clock::now();
    std::size_t next = 0;
    while (next < files.size()) {
        std::vector<std::string> args = {"md5sum", "--"};
        std::size_t bytes = 0;
        while (next < files.size() && args.size() < 2000 && bytes < (1u << 20)) {
            args.push_back(files[next].path.native());
            bytes += args.back().size() + 1;
            ++next;
        }
        std::vector<char*> argv;
        for (auto& arg : args)
            argv.push_back(arg.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        pid_t pid = 0;
        const int spawned = ::posix_spawnp(&pid, "md5sum", &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        int status = 0;
        if (spawned != 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) ||
            WEXITSTATUS(status) != 0) {
            std::fprintf(stderr, "mhl_bench: md5sum failed\n");
            return -1;
        }
    }
    return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: mhl_bench ROOT\n");
        return 2;
    }
    const fs::path root = argv[1];
    const std::vector<File> files = files_under(root);
    if (files.empty()) {
        std::fprintf(stderr, "mhl_bench: no regular files under %s\n", root.c_str());
        return 2;
    }
    std::uint64_t total = 0;
    for (const File& file : files)
        total += file.size;

    // Both sides read from a warm page cache: one untimed md5sum pass first, then the best of
    // alternating rounds. Earlier rounds write their generation into a scratch folder of the
    // same name, so that ROOT gets exactly one new generation, from the last round.
    if (run_md5sum(files) < 0) return 1;
    const fs::path scratch =
        fs::temp_directory_path() / ("mhl_bench-" + std::to_string(::getpid()));
    fs::path named = fs::absolute(root).lexically_normal();
    if (!named.has_filename()) named = named.parent_path();
    const fs::path scratch_root = scratch / (named.has_filename() ? named.filename() : "root");
    constexpr int rounds = 3;
    double ours = 0;
    double peer = 0;
    fs::path written;
    for (int round = 0; round < rounds; ++round) {
        const bool last = round == rounds - 1;
        std::error_code ec;
        fs::remove_all(scratch, ec);
        if (!last) fs::create_directories(scratch_root, ec);
        const double p = run_md5sum(files);
        const double o = run_ours(last ? root : scratch_root, files, written);
        if (p < 0 || o < 0) return 1;
        peer = round == 0 ? p : std::min(peer, p);
        ours = round == 0 ? o : std::min(ours, o);
    }
    std::error_code ec;
    fs::remove_all(scratch, ec);
    const double mib = static_cast<double>(total) / (1024.0 * 1024.0);
    std::printf("files: %zu, %.1f MiB\n", files.size(), mib);
    std::printf("mhl (md5 + generation): %.3f s (%.0f MiB/s)\n", ours, mib / ours);
    std::printf("md5sum:                 %.3f s (%.0f MiB/s)\n", peer, mib / peer);
    std::printf("ratio mhl/md5sum: %.3f\n", ours / peer);
    std::printf("generation: %s\n", written.c_str());
    return 0;
}
