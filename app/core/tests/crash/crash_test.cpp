// Crashes at any moment lose nothing: the driver (a real Core in its own process) downloads a
// large file, sends a large file and runs a watch folder against the stand-in, and is killed
// with SIGKILL at points picked by progress. Each relaunch on the same data folder starts the
// unfinished downloads before the sends, leaves the paused job and the watch folder's send
// alone, and the work ends byte-exact at both ends with no part sent twice and nothing shown
// done before it was.
#include <fcntl.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <tuple>

#include "app/core/tests/core_fixture.h"
#include "base/hash.h"
#include "testkit/support.h"

extern char** environ;

namespace tundro::core::testing {
namespace {

constexpr const char* kDownloadToken = "Crash_download_01";
constexpr const char* kPausedToken = "Crash_paused_0001";
constexpr const char* kSendLink = "c1c1c1c1-8d3a-4e7f-a9b0-1c2d3e4f5a6b";
constexpr std::uint64_t kMiB = 1ull << 20;
// Large, so that the user's pause always comes before its end.
constexpr std::uint64_t kPausedSize = 256 * kMiB;
constexpr std::uint64_t kBigSeed = 77;
constexpr std::uint64_t kWatchSeed = 78;
constexpr int kKills = 20;

// The size of the large download and the large send: at 1 GiB the 21 launches take many
// minutes on a busy two-core machine (most of it hashing and copying through the loopback),
// so the default is 16 MiB (about 40 s); TUNDRO_CRASH_MIB=1024 runs the full size.
std::uint64_t big_size() {
    if (const char* mib = std::getenv("TUNDRO_CRASH_MIB"); mib != nullptr && *mib != '\0') {
        return std::strtoull(mib, nullptr, 10) * kMiB;
    }
    return 16 * kMiB;
}
std::uint64_t watch_size() {
    return std::max<std::uint64_t>(big_size() / 4, 8 * kMiB);
}

std::string md5_of_generated(std::uint64_t seed, std::uint64_t size) {
    base::Md5 h;
    std::string chunk;
    for (std::uint64_t at = 0; at < size; at += chunk.size()) {
        chunk.assign(std::min<std::uint64_t>(size - at, kMiB), '\0');
        testkit::generate(seed, at, chunk);
        h.update(chunk);
    }
    return base::hex(h.finish());
}

void write_generated(const std::filesystem::path& path, std::uint64_t seed, std::uint64_t size) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary);
    std::string chunk;
    for (std::uint64_t at = 0; at < size; at += chunk.size()) {
        chunk.assign(std::min<std::uint64_t>(size - at, kMiB), '\0');
        testkit::generate(seed, at, chunk);
        out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    }
}

std::string md5_of_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return "missing";
    base::Md5 h;
    std::string chunk(kMiB, '\0');
    while (in.read(chunk.data(), static_cast<std::streamsize>(chunk.size())) || in.gcount() > 0) {
        h.update(std::string_view(chunk.data(), static_cast<std::size_t>(in.gcount())));
    }
    return base::hex(h.finish());
}

struct Row {
    std::string kind;
    std::string state;
    std::uint64_t done = 0;
    std::uint64_t total = 0;
    bool watch = false;
};

// One run of the driver: its standard output read line by line, its standard error in a file.
class Driver {
  public:
    Driver(const std::vector<std::string>& args, const std::filesystem::path& errors) {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) return;
        const int err = ::open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
        posix_spawn_file_actions_adddup2(&actions, err, STDERR_FILENO);
        std::vector<char*> argv;
        for (const auto& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        if (::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(fds[1]);
        ::close(err);
        out_ = fds[0];
    }
    ~Driver() {
        kill();
        if (out_ >= 0) ::close(out_);
    }
    Driver(const Driver&) = delete;
    Driver& operator=(const Driver&) = delete;

    bool started() const { return pid_ > 0; }

    // The next line; none when the driver ended or `wait` passed.
    std::optional<std::string> line(std::chrono::milliseconds wait) {
        const auto until = std::chrono::steady_clock::now() + wait;
        for (;;) {
            if (const auto nl = buffer_.find('\n'); nl != std::string::npos) {
                std::string l = buffer_.substr(0, nl);
                buffer_.erase(0, nl + 1);
                return l;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                until - std::chrono::steady_clock::now());
            if (left.count() <= 0 || ended_) return std::nullopt;
            pollfd p{out_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 200))) <= 0) {
                continue;
            }
            char chunk[4096];
            const auto n = ::read(out_, chunk, sizeof chunk);
            if (n <= 0) {
                ended_ = true;
                continue;
            }
            buffer_.append(chunk, static_cast<std::size_t>(n));
        }
    }

    // False once the driver has ended.
    bool alive() {
        if (pid_ <= 0) return false;
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) != pid_) return true;
        pid_ = -1;
        return false;
    }

    void kill() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
    }

  private:
    pid_t pid_ = -1;
    int out_ = -1;
    std::string buffer_;
    bool ended_ = false;
};

class CrashTest : public ::testing::Test {
  protected:
    void SetUp() override {
        const std::uint64_t size = big_size();
        json links = json::array({link_seed(kDownloadToken, json::object(), {size}),
                                  link_seed(kPausedToken, {{"name", "Held"}}, {kPausedSize})});
        links.push_back({{"id", kSendLink}, {"project_id", kProject}, {"name", "Cut 1"}});
        json files = objects_of(kDownloadToken, {size});
        files.push_back(objects_of(kPausedToken, {kPausedSize})[0]);
        json tables{{"review_links", links},
                    {"files", files},
                    {"projects",
                     {{{"id", kProject},
                       {"title", "Feature"},
                       {"organization_id", testkit::kOrg},
                       {"is_archived", false},
                       {"updated_at", "2026-12-01T00:00:00Z"}}}},
                    {"send_status",
                     {{{"organization_id", testkit::kOrg}, {"remaining_bytes", 1ull << 40}}}},
                    {"organizations",
                     {{{"id", testkit::kOrg}, {"name", "Studio"}, {"outside_allowed", true}}}},
                    {"organization_members",
                     {{{"organization_id", testkit::kOrg},
                       {"user_id", testkit::kUser},
                       {"is_active", true}}}},
                    {"users",
                     {{{"id", testkit::kUser},
                       {"email", "ana@example.com"},
                       {"first_name", "Ana"},
                       {"last_name", "Lind"}}}}};
        standin_ = testkit::start_standin(testkit::seed_with(std::move(tables)));
        ASSERT_NE(standin_, nullptr);
        standin_->state().write([&](json& m) {
            m["free"]["part_size"] = 2 * kMiB;
            m["free"]["workos"] = {{"user",
                                    {{"id", testkit::kUser},
                                     {"email", "ana@example.com"},
                                     {"first_name", "Ana"},
                                     {"last_name", "Lind"}}},
                                   {"refresh_tokens", json::array()}};
        });
        write_generated(work() / "big.bin", kBigSeed, size);
        write_generated(work() / "watched" / "shot.mov", kWatchSeed, watch_size());
        std::filesystem::create_directories(work() / "dl");
        std::filesystem::create_directories(dir_.path() / "data");
    }

    std::filesystem::path work() const { return dir_.path() / "work"; }

    // Starts launch n of the driver with a refresh token WorkOS knows.
    std::unique_ptr<Driver> launch(int n) {
        const std::string token = fmt::format("rt_crash_{}", n);
        standin_->state().write([&](json& m) {
            m["free"]["workos"]["refresh_tokens"].push_back(
                {{"token", token}, {"user", m["free"]["workos"]["user"]}});
        });
        std::vector<std::string> args{TUNDRO_CRASH_DRIVER,
                                      "--base",
                                      standin_->base_url(),
                                      "--data",
                                      (dir_.path() / "data").string(),
                                      "--work",
                                      work().string(),
                                      "--refresh",
                                      token};
        if (n == 0) args.emplace_back("--setup");
        return std::make_unique<Driver>(args, errors(n));
    }
    std::filesystem::path errors(int n) const {
        return dir_.path() / fmt::format("driver{}.log", n);
    }

    // The completed uploads whose object has this MD5.
    std::size_t completed_with(const std::string& md5) {
        std::size_t n = 0;
        for (const auto& u : standin_->state().rows("send_uploads")) {
            if (u.value("completed", false) &&
                standin_->store().md5(u.value("key", "")).value_or("") == md5) {
                ++n;
            }
        }
        return n;
    }

    testkit::TempDir dir_;
    std::unique_ptr<testkit::Standin> standin_;
};

TEST_F(CrashTest, KilledAtAnyPointEveryTransferResumesAndEndsByteExact) {
    const std::uint64_t size = big_size();
    const std::string big_md5 = md5_of_generated(kBigSeed, size);
    const std::string download_md5 = md5_of_generated(1, size);
    const std::string watch_md5 = md5_of_generated(kWatchSeed, watch_size());
    const auto downloaded = work() / "dl" / "Dailies" / "clip000.mov";

    // Kill points by progress of the download and the send together: one in each twentieth,
    // placed at random within it; the last kill falls in the watch folder's send.
    const auto seed = std::random_device{}();
    RecordProperty("kill_seed", std::to_string(seed));
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> jitter(-0.015, 0.015);
    std::vector<double> points;
    for (int i = 1; i < kKills; ++i)
        points.push_back(i / double(kKills) + jitter(rng));

    std::map<std::string, Row> rows;  // every job seen, by id
    std::optional<std::string> big_download, big_send, held, watch_send;
    std::set<std::string> seen_done;
    std::optional<std::uint64_t> held_done;  // the paused download's bytes, once paused
    int kills = 0;
    std::vector<double> launched_ms;  // when each launch started, on the stand-in's log clock

    const auto classify = [&](const std::string& id, const Row& r) {
        if (r.total == 0) return;  // not planned yet
        if (r.watch) {
            watch_send = id;
        } else if (r.kind == "download" && r.total == kPausedSize) {
            held = id;
        } else if (r.kind == "download") {
            big_download = id;
        } else if (r.kind == "send") {
            big_send = id;
        }
    };
    // What a row that reads "done" must already hold.
    const auto check_done = [&](const std::string& id) {
        if (!seen_done.insert(id).second) return;
        if (id == big_download) {
            EXPECT_EQ(md5_of_file(downloaded), download_md5) << "download shown done early";
        } else if (id == big_send) {
            EXPECT_EQ(completed_with(big_md5), 1u) << "send shown done early";
        } else if (id == watch_send) {
            EXPECT_EQ(completed_with(watch_md5), 1u) << "watch folder's send shown done early";
        } else if (id == held) {
            ADD_FAILURE() << "the paused download ran to its end";
        }
    };
    const auto fraction = [&] {
        if (!big_download || !big_send) return 0.0;
        const auto& d = rows[*big_download];
        const auto& s = rows[*big_send];
        return double(d.done + s.done) / double(std::max<std::uint64_t>(d.total + s.total, 1));
    };
    const auto all_done = [&] {
        return big_download && big_send && watch_send && rows[*big_download].state == "done" &&
               rows[*big_send].state == "done" && rows[*watch_send].state == "done";
    };

    for (int n = 0;; ++n) {
        ASSERT_LE(n, kKills + 1) << "more launches than kill points";
        SCOPED_TRACE(fmt::format("launch {} (kill seed {})", n, seed));
        const auto before = rows;
        launched_ms.push_back(standin_->log().since_start_ms());
        auto driver = launch(n);
        ASSERT_TRUE(driver->started());
        std::vector<std::string> started;   // the jobs boot started, in order
        std::set<std::string> started_any;  // every job started in this launch
        bool booted = false;
        bool set_up = n != 0;
        bool killed = false;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(10);
        while (!killed) {
            ASSERT_LT(std::chrono::steady_clock::now(), deadline)
                << "no progress to a kill point, or an unfinished job not started again\n"
                << read_file(errors(n));
            const auto line = driver->line(std::chrono::seconds(1));
            if (!line) {
                ASSERT_TRUE(driver->alive()) << "the driver ended\n" << read_file(errors(n));
                continue;
            }
            std::istringstream in(*line);
            std::string what;
            in >> what;
            if (what == "started") {
                std::string id;
                in >> id;
                if (!booted) started.push_back(id);
                started_any.insert(id);
                continue;
            }
            if (what == "setup") {
                set_up = true;
                continue;
            }
            ASSERT_EQ(what, "row") << *line;
            std::string id, watch;
            Row r;
            in >> id >> r.kind >> r.state >> r.done >> r.total >> watch;
            r.watch = watch == "watch";
            if (!booted && n > 0) {
                booted = true;
                // Downloads start before sends; the paused job and a watch folder's send are
                // never started by boot; an unfinished job is started or already done.
                bool send_seen = false;
                for (const auto& s : started) {
                    ASSERT_TRUE(before.contains(s)) << "started an unknown job " << s;
                    const auto& b = before.at(s);
                    if (b.kind == "send") send_seen = true;
                    EXPECT_FALSE(b.kind == "download" && send_seen)
                        << "a download started after a send: " << fmt::format("{}", started);
                    EXPECT_NE(s, held) << "the user's paused download started again";
                    EXPECT_FALSE(b.watch) << "boot started a watch folder's send";
                    EXPECT_FALSE(seen_done.contains(s)) << "a finished job started again";
                }
            }

            rows[id] = r;
            classify(id, r);
            if (r.state == "done") check_done(id);
            if (id == held && n > 0) {
                // Paused by the user: it stays so, and not a byte moves.
                EXPECT_EQ(r.state, "paused");
                if (!held_done) held_done = r.done;
                EXPECT_EQ(r.done, *held_done);
            }
            if (!set_up) continue;
            // Every unfinished job is started again (boot's sends may wait for the session)
            // before this launch may be killed.
            const auto resumed = [&] {
                for (const auto& j : {big_download, big_send}) {
                    if (j && before.contains(*j) && rows[*j].state != "done" &&
                        !started_any.contains(*j)) {
                        return false;
                    }
                }
                return true;
            };
            const bool at_point =
                resumed() &&
                (n < kKills - 1 ? fraction() >= points[static_cast<std::size_t>(n)]
                                : (n == kKills - 1 && watch_send && rows[*watch_send].done > 0 &&
                                   rows[*watch_send].state != "done"));
            if (at_point) {
                driver->kill();
                killed = true;
                ++kills;
            } else if (all_done()) {
                killed = true;  // the last launch: everything ended
            }
        }
        if (all_done()) break;
    }
    RecordProperty("kills", kills);
    EXPECT_GE(kills, kKills - 1);

    // Byte-exact at both ends.
    EXPECT_EQ(md5_of_file(downloaded), download_md5);
    EXPECT_EQ(completed_with(big_md5), 1u);
    EXPECT_EQ(completed_with(watch_md5), 1u);
    // No launch sent a part twice. A part whose body the stand-in had whole when the sender was
    // killed, but which the sender had not yet recorded, is rightly sent again by the next
    // launch; that the recorded parts are never sent again is the send engine's crash test.
    std::map<std::tuple<std::size_t, std::string, std::uint32_t>, int> puts;
    for (const auto& e : standin_->log().find("PUT", "/u1/*")) {
        const auto token = e.path.substr(e.path.rfind('/') + 1);
        const auto address = standin_->store().resolve(token);
        ASSERT_TRUE(address.has_value()) << e.path;
        const auto launch = static_cast<std::size_t>(std::ranges::upper_bound(launched_ms, e.ms) -
                                                     launched_ms.begin());
        ++puts[{launch, address->key, address->part}];
    }
    EXPECT_FALSE(puts.empty());
    for (const auto& [part, count] : puts) {
        EXPECT_EQ(count, 1) << "launch " << std::get<0>(part) << " upload " << std::get<1>(part)
                            << " part " << std::get<2>(part);
    }
    // The paused download stayed paused throughout.
    ASSERT_TRUE(held.has_value());
    EXPECT_EQ(rows[*held].state, "paused");
}

}  // namespace
}  // namespace tundro::core::testing
