/*
 * Decides where a project's folder may be mounted, and builds the functions that mount it, unmount
 * it and tell its state. mount_point turns a path or a project name into a resolved folder inside
 * the home folder; that is where the place is judged, as the mount function takes its folder as
 * given. system_tools ties the rest together: mounting and unmounting start an outside program
 * through run, which gathers its output under a time limit, while is_mounted reads the kernel's
 * mount table without touching the folder. The one state kept between calls is the set of folders
 * that lost is still asking about.
 */
#include "drive/mounts/tools.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>

#include "base/fd.h"
#include "base/guarded.h"
#include "base/mountinfo.h"
#include "base/spawn.h"

namespace tundro::mounts {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kFusermount = "/usr/bin/fusermount3";
constexpr auto kMountLimit = std::chrono::seconds(60);
constexpr auto kUnmountLimit = std::chrono::seconds(15);
constexpr auto kLookLimit = std::chrono::milliseconds(2000);

// Plain comparisons do not depend on the locale and take the high bytes of UTF-8 text, which may
// be negative as char.
bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// Whether `p` is `base` or lies inside it, component by component.
bool within(const fs::path& p, const fs::path& base) {
    auto a = p.begin();
    for (auto b = base.begin(); b != base.end(); ++b, ++a) {
        if (b->empty()) continue;  // a trailing separator
        // A path shorter than the base is outside it, and so is one that differs in a whole
        // component: "/tmpfiles" is not inside "/tmp".
        if (a == p.end() || *a != *b) return false;
    }
    return true;
}

bool refused_place(const fs::path& p) {
    for (const char* place : {"/tmp", "/media", "/mnt", "/run"}) {
        if (within(p, place)) return true;
    }
    return false;
}

// Each path inside the other means neither has a component more, so they name one folder.
bool same(const fs::path& a, const fs::path& b) {
    return within(a, b) && within(b, a);
}

// Resolves the links of the part that exists; the rest is kept as written.
fs::path resolved(const fs::path& p) {
    std::error_code ec;
    auto r = fs::weakly_canonical(p, ec);
    return ec ? p : r;
}

// Text as UTF-8 with every invalid byte replaced by U+FFFD.
std::string lossy(std::string_view in) {
    std::string out;
    out.reserve(in.size());
    std::size_t i = 0;
    while (i < in.size()) {
        const auto c = static_cast<unsigned char>(in[i]);
        // The top bits of the first byte give the length: 0xE2 >> 4 is 14, so three bytes. A
        // continuation byte with no lead, such as 0x80, fits no case and gets 0.
        std::size_t len = c < 0x80         ? 1
                          : (c >> 5) == 6  ? 2
                          : (c >> 4) == 14 ? 3
                          : (c >> 3) == 30 ? 4
                                           : 0;
        // A sequence cut off by the end of the text is bad as well; testing the length first keeps
        // the loop below inside the text.
        bool good = len > 0 && i + len <= in.size();
        for (std::size_t k = 1; good && k < len; ++k) {
            good = (static_cast<unsigned char>(in[i + k]) >> 6) == 2;
        }
        if (good) {
            out.append(in.substr(i, len));
            i += len;
        } else {
            out.append("\xEF\xBF\xBD");
            // Skips one byte, not the length the lead byte promised, so that good text after a
            // broken sequence is kept: 0xE2 followed by "A" becomes U+FFFD and "A".
            ++i;
        }
    }
    return out;
}

std::string quoted_list(const std::vector<std::string>& args) {
    std::string out = "[";
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (i > 0) out += ", ";
        out += "\"" + args[i] + "\"";
    }
    return out + "]";
}

}  // namespace

// Replaces first and trims afterwards: " ../a:b " becomes " ..-a-b ", then "..-a-b" without the
// blanks, then "-a-b" without the leading dots.
std::string clean_name(std::string_view name) {
    std::string out;
    std::size_t i = 0;
    while (i < name.size()) {
        const auto c = static_cast<unsigned char>(name[i]);
        if (c == '/' || c == ':' || c < 0x20 || c == 0x7f) {
            out += '-';
            ++i;
        } else if (c == 0xc2 && i + 1 < name.size() &&
                   static_cast<unsigned char>(name[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(name[i + 1]) <= 0x9f) {
            out += '-';  // U+0080 to U+009F
            i += 2;
        } else {
            out += static_cast<char>(c);
            ++i;
        }
    }
    std::size_t first = 0;
    std::size_t last = out.size();
    while (first < last && is_space(out[first]))
        ++first;
    while (last > first && is_space(out[last - 1]))
        --last;
    // Leading dots would hide the folder, and a name of "." or ".." would point at another one;
    // such a name ends up empty here and becomes "Project".
    while (first < last && out[first] == '.')
        ++first;
    out = out.substr(first, last - first);
    return out.empty() ? "Project" : out;
}

std::expected<fs::path, std::string> mount_point(const fs::path& home,
                                                 const std::optional<std::string>& at,
                                                 std::string_view name) {
    const fs::path candidate =
        at && !at->empty() ? fs::path(*at) : home / "ORVEL" / clean_name(name);
    const auto refuse = std::unexpected(std::string(kBadPath));
    if (!candidate.is_absolute()) return refuse;
    // Refused before the later checks, since they compare components: "/home/ann/../bob" as
    // written would count as inside "/home/ann".
    for (const auto& part : candidate) {
        if (part == "..") return refuse;
    }
    // Judged as written too, so a link in /tmp that leads back into the home folder is still
    // refused.
    if (refused_place(candidate)) return refuse;
    // A link inside the home folder must not carry the mount elsewhere: judge where it leads.
    const fs::path real = resolved(candidate);
    const fs::path real_home = resolved(home);
    if (refused_place(real) || refused_place(real_home)) return refuse;
    // The home folder itself is refused, as a mount there would cover everything in it.
    if (!within(real, real_home) || same(real, real_home)) return refuse;
    // The resolved path is handed back, so that the folder used is the one that was judged.
    return real;
}

std::string mount_options(std::uint16_t port, const helper::MountOpts& o) {
    // Numbered fields let one value fill two options: port 4000 gives "port=4000,mountport=4000",
    // and rwsize sets both rsize and wsize.
    auto text = fmt::format(
        "vers=3,tcp,port={0},mountport={0},nolocks,locallocks,soft,intr,timeo={1},retrans={2},"
        "deadtimeout={3},rsize={4},wsize={4},readahead={5},actimeo=60,noquota,nonegnamecache",
        port, o.timeo, o.retrans, o.deadtimeout, o.rwsize, o.readahead);
    // Extra options go last and unchanged; the test avoids a dangling comma when there are none.
    if (!o.extra.empty()) text += "," + o.extra;
    return text;
}

std::vector<std::string> mount_points(std::string_view mountinfo) {
    std::vector<std::string> out;
    for (auto& m : base::mountinfo_entries(mountinfo))
        out.push_back(std::move(m.point));
    return out;
}

std::string Ran::status() const {
    return exited ? fmt::format("exit status: {}", code) : fmt::format("signal: {}", code);
}

// Reads both pipes in one poll loop, so a program that fills one of them is not stuck while the
// other is being read, then waits for its exit.
std::expected<Ran, std::string> run(const std::vector<std::string>& argv,
                                    std::chrono::milliseconds limit) {
    std::array<int, 2> out_pipe{-1, -1};
    std::array<int, 2> err_pipe{-1, -1};
    if (::pipe2(out_pipe.data(), O_CLOEXEC) != 0) return std::unexpected(std::strerror(errno));
    base::Fd out_read(out_pipe[0]);
    base::Fd out_write(out_pipe[1]);
    if (::pipe2(err_pipe.data(), O_CLOEXEC) != 0) return std::unexpected(std::strerror(errno));
    base::Fd err_read(err_pipe[0]);
    base::Fd err_write(err_pipe[1]);

    const auto spawned = base::spawn(argv, {-1, out_write.get(), err_write.get()});
    // Our copies of the write ends must go before reading: while they are open the pipes never
    // reach end of file, and the loop would run on to the deadline.
    out_write.reset();
    err_write.reset();
    if (!spawned) return std::unexpected(spawned.error().message());
    const pid_t pid = *spawned;

    Ran ran;
    const auto deadline = Clock::now() + limit;
    bool killed = false;
    std::array<pollfd, 2> fds{pollfd{out_read.get(), POLLIN, 0}, pollfd{err_read.get(), POLLIN, 0}};
    std::array<std::string*, 2> into{&ran.out, &ran.err};
    int open_pipes = 2;
    // Ends when both pipes are at end of file, which comes once no process holds their write ends,
    // so a child the program leaves behind with them counts against the limit too.
    while (open_pipes > 0) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) {
            ::kill(pid, SIGKILL);
            killed = true;
            break;
        }
        // At least 1 ms is left here, so the timeout is never negative, which would mean no
        // timeout at all. With 2500 ms left it waits 1000 ms at most, then works out the rest
        // anew.
        const int n = ::poll(fds.data(), fds.size(), static_cast<int>(std::min<long>(left, 1000)));
        if (n < 0 && errno != EINTR) break;
        for (std::size_t i = 0; i < fds.size(); ++i) {
            // Any event leads to a read, a hang-up included, so output still in the pipe is
            // drained before the read returns 0.
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            std::array<char, 4096> buf{};
            const auto got = ::read(fds[i].fd, buf.data(), buf.size());
            if (got > 0) {
                into[i]->append(buf.data(), static_cast<std::size_t>(got));
            } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
                // poll passes over a negative descriptor and sets its revents to 0; the pipe
                // itself is still closed by its base::Fd.
                fds[i].fd = -1;
                --open_pipes;
            }
        }
    }
    // Comes after every way out of the loop, the kill included, so that the child is not left a
    // zombie.
    const auto ended = base::wait_exit(pid);
    if (killed) {
        return std::unexpected(
            fmt::format("{} took longer than {}s", argv[0],
                        std::chrono::duration_cast<std::chrono::seconds>(limit).count()));
    }
    ran.exited = ended.exited;
    ran.code = ended.code;
    // Done on the whole text, not on each read, as a character may be split between two reads of
    // 4096 bytes.
    ran.out = lossy(ran.out);
    ran.err = lossy(ran.err);
    return ran;
}

fs::path default_mount_program() {
    std::error_code ec;
    const auto self = fs::read_symlink("/proc/self/exe", ec);
    return (ec ? fs::path() : self.parent_path()) / "tundro-mount";
}

bool is_mounted(const fs::path& folder) {
    std::ifstream in("/proc/self/mountinfo");
    if (!in) return true;
    return listed(std::string{std::istreambuf_iterator<char>(in), {}}, folder);
}

bool listed(std::string_view text, const fs::path& folder) {
    // The folder itself is not looked at: asking a stuck mount would hang the caller.
    fs::path want = folder.lexically_normal();
    // The kernel lists real paths, so links in the parent are resolved: with "/home/ann/work" a
    // link to "/data", "/home/ann/work/Dailies" is looked up as "/data/Dailies". If the parent
    // cannot be resolved, the path is compared as written.
    if (want.has_filename() && want.has_parent_path()) {
        std::error_code ec;
        const auto parent = fs::canonical(want.parent_path(), ec);
        if (!ec) want = parent / want.filename();
    }
    if (!want.has_filename() && want.has_parent_path() && want != want.root_path()) {
        want = want.parent_path();  // "/a/b/" is "/a/b"
    }
    for (const auto& point : mount_points(text)) {
        if (point == want.string()) return true;
    }
    return false;
}

bool lost(const fs::path& folder, std::chrono::milliseconds limit) {
    struct Look {
        std::mutex mutex;
        std::condition_variable done_cv;
        std::optional<int> error;
    };
    // Folders with a look still under way (a hung mount): not asked again meanwhile.
    static const auto asking = std::make_shared<base::Guarded<std::set<std::string>>>();
    // A folder already being asked about counts as not lost, so repeated calls on a hung mount do
    // not pile up blocked threads.
    if (!asking->lock()->insert(folder.string()).second) return false;
    // Shared with the thread, which may still write its answer long after this call gave up
    // waiting.
    auto look = std::make_shared<Look>();
    try {
        std::thread([look, folder, asking = asking] {
            // statfs always asks the mount's process; a stat may be answered from the cache.
            struct statvfs st {};
            const int error = ::statvfs(folder.c_str(), &st) == 0 ? 0 : errno;
            // Taken out before the answer is published; otherwise a caller that asks again at once
            // could find the folder still listed and be told false.
            asking->lock()->erase(folder.string());
            {
                const std::scoped_lock lock(look->mutex);
                look->error = error;
            }
            look->done_cv.notify_all();
        }).detach();
    } catch (const std::system_error&) {
        // No thread will take the folder out of the set, so it is done here; left in, the folder
        // would never be asked about again.
        asking->lock()->erase(folder.string());
        return false;
    }
    std::unique_lock lock(look->mutex);
    // The predicate covers an answer given before the wait begins, as well as spurious wake-ups.
    look->done_cv.wait_for(lock, limit, [&] { return look->error.has_value(); });
    // After a timeout the optional is empty and equals no error number, so the result is false, as
    // it is for success or another error such as ENOENT.
    return look->error == ENOTCONN;
}

Tools system_tools(fs::path mount_program) {
    Tools tools;
    tools.is_mounted = [](const fs::path& folder) { return is_mounted(folder); };
    tools.mount = [program = std::move(mount_program)](
                      const fs::path& folder, std::uint16_t port,
                      const helper::MountOpts& opts) -> std::expected<void, std::string> {
        std::error_code ec;
        // A folder that already exists is no error here.
        fs::create_directories(folder, ec);
        if (ec) return std::unexpected(fmt::format("mkdir {}: {}", folder.string(), ec.message()));
        const auto ran =
            run({program.string(), "-o", mount_options(port, opts), "127.0.0.1:/", folder.string()},
                kMountLimit);
        if (!ran) return std::unexpected(fmt::format("tundro-mount: {}", ran.error()));
        if (!ran->ok()) {
            return std::unexpected(
                fmt::format("tundro-mount exit {}: {}{}", ran->status(), ran->err, ran->out));
        }
        return {};
    };
    tools.lost = [](const fs::path& folder) { return lost(folder, kLookLimit); };
    tools.unmount = [](const fs::path& folder, bool force) -> std::expected<void, std::string> {
        if (!is_mounted(folder)) return {};
        std::string failures;
        // The plain try first; only a forced unmount detaches a folder still in use, since
        // whatever a program still writes there is lost with it.
        std::vector<std::vector<std::string>> tries{{"-u"}};
        if (force) tries.push_back({"-u", "-z"});
        for (const auto& extra : tries) {
            std::vector<std::string> argv{std::string(kFusermount)};
            argv.insert(argv.end(), extra.begin(), extra.end());
            argv.push_back(folder.string());
            const auto ran = run(argv, kUnmountLimit);
            // A try that could not start or ran out of time ends the unmount here; only one that
            // ran and failed leads on to the next.
            if (!ran) return std::unexpected(fmt::format("{}: {}", kFusermount, ran.error()));
            if (ran->ok()) return {};
            // Gathers the message of each failed try, so a forced unmount that fails tells why
            // both did.
            failures += fmt::format("{} {}: {}", kFusermount, quoted_list(extra), ran->err);
        }
        return std::unexpected(failures);
    };
    return tools;
}

}  // namespace tundro::mounts
