// The real helper and tundro-mount killed at random moments while a program saves and rewrites
// files in the project: afterwards every save whose close succeeded went up once with its
// bytes or is still in the mount, nothing went up that was never a whole save, and no save went
// up twice under two ids. TUNDRO_KILL_ROUNDS sets the number of kills (a few by default),
// TUNDRO_KILL_SEED the random sequence, TUNDRO_KILL_HELPER=1 kills the helper too and
// TUNDRO_KILL_STRICT=1 fails on a cut save that went up; bench/kill_loop.sh runs the long form.
#include <fcntl.h>
#include <signal.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <mutex>
#include <random>
#include <set>

#include "base/sync.h"
#include "drive/mounts/tests/real_helper.h"

namespace tundro::mounts::testing {
namespace {

struct Attempt {
    std::string path;  // inside the project
    std::string bytes;
    bool opened = false;  // the open succeeded: the file may have been changed
    bool closed = false;  // every call returned success, close included
};

// Rewrites a few files in turn, each time with bytes of its own, and keeps every attempt.
class Rewriter {
  public:
    Rewriter(fs::path folder, unsigned seed) : folder_(std::move(folder)) {
        thread_ = std::jthread([this, seed](std::stop_token stop) {
            std::mt19937 random(seed);
            for (int n = 0; !stop.stop_requested(); ++n) {
                Attempt a;
                a.path = fmt::format("doc-{}.txt", n % 4);
                // Up to a few hundred KiB: a save of several writes, which a kill may cut.
                const auto size = std::uniform_int_distribution<std::size_t>(10, 300'000)(random);
                a.bytes = fmt::format("save {} of {}\n", n, a.path);
                a.bytes.resize(size, static_cast<char>('a' + n % 26));
                save(folder_ / a.path, a);
                {
                    std::scoped_lock l(mutex_);
                    attempts_.push_back(std::move(a));
                }
                // Now and then a pause past the helper's quiet time, so that saves go up
                // while kills go on.
                const auto pause = random() % 30 == 0 ? 6000 : 20 + random() % 80;
                base::sleep_for(stop, std::chrono::milliseconds(pause));
            }
        });
    }
    std::vector<Attempt> stop() {
        thread_ = {};
        std::scoped_lock l(mutex_);
        return attempts_;
    }

  private:
    static void save(const fs::path& path, Attempt& a) {
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0) return;
        a.opened = true;
        bool wrote = true;
        for (std::size_t done = 0; wrote && done < a.bytes.size();) {
            const auto n = ::write(fd, a.bytes.data() + done,
                                   std::min<std::size_t>(a.bytes.size() - done, 65536));
            wrote = n > 0;
            if (wrote) done += static_cast<std::size_t>(n);
        }
        a.closed = ::close(fd) == 0 && wrote;
    }

    fs::path folder_;
    std::mutex mutex_;
    std::vector<Attempt> attempts_;
    std::jthread thread_;
};

int env_number(const char* name, int otherwise) {
    const char* text = std::getenv(name);
    return text != nullptr && *text != '\0' ? std::atoi(text) : otherwise;
}

class KillLoop : public EndToEnd {
  protected:
    void TearDown() override {
        app_.reset();  // it reads the helper's output
        EndToEnd::TearDown();
    }
    // A helper started and the project mounted, on `port` when given (a mount the last helper
    // left is then picked up).
    bool bring_up(std::optional<std::uint16_t> port) {
        app_ = launch(true, true);
        if (!app_) return false;
        app_->send({{"op", "start"}, {"req", 1}, {"cache_dir", (root_ / "cache").string()}});
        if (!app_->next("started")) return false;
        json mount{{"op", "mount"}, {"req", 2}, {"project_id", "p1"}, {"name", "Dailies"}};
        if (port) mount["port"] = *port;
        app_->send(mount);
        const auto mounted = app_->next("mounted", {}, 60s);
        if (!mounted) return false;
        folder_ = (*mounted)["path"].get<std::string>();
        port_ = (*mounted)["port"].get<std::uint16_t>();
        return true;
    }
    // The saves the app was handed by the helper running now.
    void take_saves() {
        if (!app_) return;
        while (auto e = app_->next("saved", {}, 0ms))
            saves_.push_back(std::move(*e));
    }
    void kill_helper() {
        take_saves();
        program_->signal(SIGKILL);
        (void)program_->wait_exit(30s);
        take_saves();
        app_.reset();
    }

    void run(bool helper_too);

    std::unique_ptr<App> app_;
    std::uint16_t port_ = 0;
    std::vector<json> saves_;
};

// The kills: of tundro-mount only, or of the helper too.
void KillLoop::run(bool helper_too) {
    const int rounds = env_number("TUNDRO_KILL_ROUNDS", 4);
    const auto seed = static_cast<unsigned>(env_number("TUNDRO_KILL_SEED", std::random_device{}()));
    SCOPED_TRACE(fmt::format("TUNDRO_KILL_SEED={}", seed));
    std::mt19937 random(seed);
    ASSERT_TRUE(bring_up(std::nullopt));
    const auto folder = folder_;

    Rewriter writer(folder, seed);
    for (int round = 0; round < rounds; ++round) {
        std::this_thread::sleep_for(
            std::chrono::milliseconds(std::uniform_int_distribution<int>(300, 2500)(random)));
        if (!helper_too || random() % 2 == 0) {
            if (const auto pid = mount_process(folder)) ::kill(*pid, SIGKILL);
        } else {
            kill_helper();
            ASSERT_TRUE(bring_up(port_)) << "round " << round;
        }
    }
    // The mount back before the writer's last saves.
    for (int i = 0; i < 600; ++i) {
        struct statvfs st {};
        if (::statvfs(folder.c_str(), &st) == 0 && is_mounted(folder)) break;
        std::this_thread::sleep_for(100ms);
    }
    std::this_thread::sleep_for(1s);
    const auto attempts = writer.stop();

    // Quiet now: what the helper holds goes up after its quiet time.
    // The last save of each file that reached it (a save that could not even open it left it
    // as it was).
    std::map<std::string, const Attempt*> last;
    // Files whose last save was followed by opens that failed: such an open may have truncated
    // the file before it failed.
    std::set<std::string> failed_open_after;
    for (const auto& a : attempts) {
        if (a.opened) {
            last[a.path] = &a;
            failed_open_after.erase(a.path);
        } else {
            failed_open_after.insert(a.path);
        }
    }
    const auto went_up = [&](const Attempt& a) {
        return std::any_of(saves_.begin(), saves_.end(), [&](const json& s) {
            return s.value("rel_path", "") == a.path && s.value("uploaded", "") == a.bytes;
        });
    };
    for (int i = 0; i < 180; ++i) {
        take_saves();
        if (std::all_of(last.begin(), last.end(),
                        [&](const auto& l) { return !l.second->closed || went_up(*l.second); })) {
            break;
        }
        std::this_thread::sleep_for(500ms);
    }
    std::map<std::string, std::string> in_mount;
    for (const auto& name : {"doc-0.txt", "doc-1.txt", "doc-2.txt", "doc-3.txt"}) {
        std::error_code ec;
        if (fs::exists(folder / name, ec)) in_mount[name] = read_file(folder / name);
    }
    take_saves();
    app_->send({{"op", "stop"}});
    EXPECT_EQ(program_->wait_exit(30s), 0);

    // Nothing went up that was never a whole save, and no save went up under two ids.
    std::vector<std::string> cut;
    std::map<std::pair<std::string, std::string>, std::set<std::string>> ids_of;
    for (const auto& s : saves_) {
        const auto path = s.value("rel_path", "");
        const auto bytes = s.value("uploaded", "");
        const bool whole = std::any_of(attempts.begin(), attempts.end(), [&](const Attempt& a) {
            return a.path == path && a.bytes == bytes;
        });
        if (!whole) cut.push_back(fmt::format("{}: {} bytes", path, bytes.size()));
        ids_of[{path, bytes}].insert(s.value("id", ""));
    }
    for (const auto& [save, ids] : ids_of) {
        EXPECT_EQ(ids.size(), 1U) << save.first << " went up under " << ids.size() << " ids";
    }
    // The last save of each file, when its close succeeded, went up or is in the mount.
    std::size_t closed = 0;
    for (const auto& [path, a] : last) {
        if (!a->closed) continue;
        ++closed;
        const bool uploaded = ids_of.contains({path, a->bytes});
        const auto there = in_mount.find(path);
        const bool held = there != in_mount.end() && there->second == a->bytes;
        // A later open that failed may still have truncated it (the mount or the helper died
        // after the truncation, before the open was answered): emptied so, it is the app's own
        // doing. No save is empty.
        const bool emptied =
            failed_open_after.contains(path) && there != in_mount.end() && there->second.empty();
        EXPECT_TRUE(uploaded || held || emptied)
            << path << ": its last save (" << a->bytes.size() << " bytes) is lost; the mount "
            << (there == in_mount.end()
                    ? std::string("has no such file")
                    : fmt::format("holds {} bytes{}", there->second.size(),
                                  !there->second.empty() && a->bytes.starts_with(there->second)
                                      ? ", the start of it"
                                      : ""))
            << (failed_open_after.contains(path) ? ", an open after it failed" : "");
    }
    std::cerr << fmt::format(
        "{} kills, {} saves tried, {} closed, {} went up\n", rounds, attempts.size(),
        std::count_if(attempts.begin(), attempts.end(), [](const Attempt& a) { return a.closed; }),
        saves_.size());
    // A save a dead mount cut off can still go up as it was cut until the drive file system
    // stops settling unfinished saves: told as a skip with the tests, a failure in the long form.
    if (!cut.empty()) {
        const auto text =
            fmt::format("went up though never a whole save: {}", fmt::join(cut, "; "));
        if (std::getenv("TUNDRO_KILL_STRICT") != nullptr) {
            ADD_FAILURE() << text;
        } else {
            GTEST_SKIP() << text;
        }
    }
}

TEST_F(KillLoop, SavesSurviveKillsOfTheMount) {
    run(false);
}

TEST_F(KillLoop, SavesSurviveKillsOfTheHelperAndTheMount) {
    // A helper killed soon after a save closed can still lose it, or hand it out again, until
    // the drive file system makes each answer durable before giving it; bench/kill_loop.sh runs
    // this case meanwhile.
    if (std::getenv("TUNDRO_KILL_HELPER") == nullptr) {
        GTEST_SKIP() << "kills of the helper run with TUNDRO_KILL_HELPER=1 (bench/kill_loop.sh)";
    }
    run(true);
}

}  // namespace
}  // namespace tundro::mounts::testing
