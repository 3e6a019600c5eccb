#include "common/watch/writers.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unicode/utf8.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <thread>
#include <unordered_map>

#include "base/fd.h"
#include "base/sync.h"

extern char** environ;

namespace tundro::watch {
namespace {

using base::Fd;

struct DirCloser {
    void operator()(DIR* d) const { ::closedir(d); }
};
using Dir = std::unique_ptr<DIR, DirCloser>;

std::string canonical(const std::string& path) {
    char buf[PATH_MAX];
    if (::realpath(path.c_str(), buf) == nullptr) return path;
    return buf;
}

// A path, its canonical form, each leading to the paths that were passed in.
using Lookup = std::unordered_map<std::string, std::vector<std::string>>;

Lookup lookup_of(std::span<const std::string> paths) {
    Lookup out;
    for (const std::string& p : paths) {
        out[p].push_back(p);
        if (std::string c = canonical(p); c != p) out[c].push_back(p);
    }
    for (auto& [_, v] : out) {
        std::ranges::sort(v);
        const auto dup = std::ranges::unique(v);
        v.erase(dup.begin(), dup.end());
    }
    return out;
}

void add_found(const Lookup& lookup, const std::string& name, std::set<std::string>& out) {
    auto it = lookup.find(name);
    if (it == lookup.end()) it = lookup.find(canonical(name));
    if (it != lookup.end()) out.insert(it->second.begin(), it->second.end());
}

bool all_digits(const char* s) {
    if (*s == '\0') return false;
    for (; *s != '\0'; ++s) {
        if (*s < '0' || *s > '9') return false;
    }
    return true;
}

// The open mode from "flags:" of /proc/<pid>/fdinfo/<fd>: write-only or read-write.
bool fdinfo_writes(int proc_dir, const std::string& pid, const char* fd) {
    const std::string rel = pid + "/fdinfo/" + fd;
    const Fd f(::openat(proc_dir, rel.c_str(), O_RDONLY | O_CLOEXEC));
    if (f.get() < 0) return false;
    char buf[512];
    const ssize_t n = ::read(f.get(), buf, sizeof buf - 1);
    if (n <= 0) return false;
    buf[n] = '\0';
    const char* flags = std::strstr(buf, "flags:");
    if (flags == nullptr) return false;
    const unsigned long v = std::strtoul(flags + 6, nullptr, 8);
    const unsigned long mode = v & O_ACCMODE;
    return mode == O_WRONLY || mode == O_RDWR;
}

// One run of lsof on at most `batch` paths: its output when it exited with 0 or 1 in time.
std::optional<std::string> run_lsof(std::span<const std::string> paths, const WriterCheck& how) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
    Fd read_end(fds[0]);
    Fd write_end(fds[1]);

    std::vector<std::string> args = {how.lsof, "-w", "-F", "pan", "--"};
    args.insert(args.end(), paths.begin(), paths.end());
    std::vector<char*> argv;
    argv.reserve(args.size() + 1);
    for (std::string& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, write_end.get(), 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    const int spawned = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    { const Fd closed(write_end.release()); }
    if (spawned != 0) return std::nullopt;

    // The reader is abandoned when lsof is killed; it ends when the pipe closes.
    auto text = std::make_shared<base::Oneshot<std::string>>();
    std::thread([text, fd = read_end.release()] {
        const Fd in(fd);
        std::string out;
        char buf[65536];
        for (;;) {
            const ssize_t n = ::read(in.get(), buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            out.append(buf, static_cast<std::size_t>(n));
        }
        text->set(std::move(out));
    }).detach();

    const auto deadline = std::chrono::steady_clock::now() + how.limit;
    int status = 0;
    for (;;) {
        const pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid) break;
        if (done < 0 && errno == EINTR) continue;
        if (done < 0 || std::chrono::steady_clock::now() >= deadline) {
            ::kill(pid, SIGKILL);
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
            return std::nullopt;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (!WIFEXITED(status) || (WEXITSTATUS(status) != 0 && WEXITSTATUS(status) != 1)) {
        return std::nullopt;
    }
    return text->wait(std::stop_token{});
}

bool valid_utf8(std::string_view s) {
    const auto n = static_cast<int32_t>(s.size());
    for (int32_t i = 0; i < n;) {
        UChar32 c = 0;
        U8_NEXT(s.data(), i, n, c);
        if (c < 0) return false;
    }
    return true;
}

std::string_view base_name(std::string_view path) {
    const auto slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// The open files of every process this user may see, matched against `paths`; none when /proc
// cannot be read, for then only lsof can answer. Only an open file whose base name is one of the
// paths' is compared in full, so the paths are made canonical only for those: a folder of
// thousands costs no realpath each.
std::optional<std::set<std::string>> scan_proc(std::span<const std::string> paths) {
    std::set<std::string> out;
    if (paths.empty()) return out;
    const Fd proc(::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (proc.get() < 0) return std::nullopt;
    const Dir procs(::fdopendir(::dup(proc.get())));
    if (!procs) return std::nullopt;
    // A path that is itself a link is also known by its target's name.
    std::vector<std::string> link_targets;
    link_targets.reserve(paths.size());
    std::unordered_map<std::string_view, std::vector<const std::string*>> by_name;
    for (const std::string& p : paths) {
        by_name[base_name(p)].push_back(&p);
        struct stat st {};
        if (::lstat(p.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
            link_targets.push_back(canonical(p));
            by_name[base_name(link_targets.back())].push_back(&p);
        }
    }
    // Open files that may be one of the paths: target -> whether it is open for writing.
    std::unordered_map<std::string, bool> open;
    bool own = false;
    const std::string self = std::to_string(::getpid());
    char target[PATH_MAX];
    while (const dirent* p = ::readdir(procs.get())) {
        if (!all_digits(p->d_name)) continue;
        const std::string pid = p->d_name;
        // Processes of other users refuse this: they are not ours to see.
        const int fd_dir =
            ::openat(proc.get(), (pid + "/fd").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd_dir < 0) continue;
        const Dir fds(::fdopendir(fd_dir));
        if (!fds) {
            ::close(fd_dir);
            continue;
        }
        own = own || pid == self;
        while (const dirent* f = ::readdir(fds.get())) {
            if (!all_digits(f->d_name)) continue;
            const ssize_t n = ::readlinkat(::dirfd(fds.get()), f->d_name, target, sizeof target);
            if (n <= 0 || target[0] != '/') continue;  // sockets, pipes, anonymous files
            const std::string_view name(target, static_cast<std::size_t>(n));
            if (!by_name.contains(base_name(name))) continue;
            const auto it = open.try_emplace(std::string(name), false).first;
            if (!it->second && fdinfo_writes(proc.get(), pid, f->d_name)) it->second = true;
        }
    }
    // Without its own entry the scan saw nothing it can vouch for.
    if (!own) return std::nullopt;
    for (const auto& [name, writing] : open) {
        if (!writing) continue;
        for (const std::string* p : by_name.at(base_name(name))) {
            if (*p == name || canonical(*p) == name) out.insert(*p);
        }
    }
    return out;
}

}  // namespace

bool locked(const std::string& path) {
    const Fd f(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (f.get() < 0) return false;
    if (::flock(f.get(), LOCK_SH | LOCK_NB) == 0) {
        ::flock(f.get(), LOCK_UN);
        return false;
    }
    return errno == EWOULDBLOCK;  // 11 on Linux
}

std::vector<std::string> lsof_writers(std::string_view fields) {
    std::vector<std::string> out;
    // An absent field and an empty one differ; plain strings with flags keep GCC's
    // maybe-uninitialized analysis quiet where optional strings do not.
    std::string mode;
    std::string name;
    bool has_mode = false;
    bool has_name = false;
    const auto finish = [&] {
        if (has_mode && has_name && mode.find_first_of("wu") != std::string::npos) {
            out.push_back(std::move(name));
        }
        has_mode = has_name = false;
    };
    while (!fields.empty()) {
        const auto eol = fields.find('\n');
        std::string_view line = fields.substr(0, eol);
        fields.remove_prefix(eol == std::string_view::npos ? fields.size() : eol + 1);
        if (line.ends_with('\r')) line.remove_suffix(1);
        if (line.empty()) continue;
        switch (line.front()) {
            case 'p':
            case 'f':
                finish();
                break;
            case 'a':
                mode.assign(line.substr(1));
                has_mode = true;
                break;
            case 'n':
                name.assign(line.substr(1));
                has_name = true;
                break;
            default:
                break;
        }
    }
    finish();
    return out;
}

std::set<std::string> proc_writers(std::span<const std::string> paths) {
    return scan_proc(paths).value_or(std::set<std::string>{});
}

std::set<std::string> open_for_writing(std::span<const std::string> paths, const WriterCheck& how) {
    std::set<std::string> out;
    for (const std::string& p : paths) {
        if (locked(p)) out.insert(p);
    }
    // The scan of /proc answers when it can: it starts no tool, reads the exact open mode and
    // matches names that lsof would print escaped. lsof reads the same /proc entries, so it could
    // add nothing and costs many times more; it answers only when the scan cannot run.
    if (how.scan_proc) {
        if (auto seen = scan_proc(paths)) {
            out.merge(*seen);
            return out;
        }
    }
    std::vector<std::string> rest;
    for (const std::string& p : paths) {
        if (!out.contains(p)) rest.push_back(p);
    }
    const std::size_t batch = std::max<std::size_t>(how.batch, 1);
    for (std::size_t at = 0; at < rest.size(); at += batch) {
        const std::span<const std::string> run(rest.data() + at, std::min(batch, rest.size() - at));
        const auto text = run_lsof(run, how);
        if (!text || !valid_utf8(*text)) continue;
        const Lookup lookup = lookup_of(run);
        for (const std::string& name : lsof_writers(*text))
            add_found(lookup, name, out);
    }
    return out;
}

}  // namespace tundro::watch
