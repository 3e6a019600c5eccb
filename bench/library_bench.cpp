// The project library against plain tools: a walk of a project's folder tree (by default
// 100,000 items in 50 folders) page by page through library::FolderPages, against one sequential
// curl making the very same requests (replayed from the stand-in's log) piped to `jq -c`.
// Prints wall time, client CPU time, requests and peak RSS of each side and the time ratios
// (ours / peer).
// The stand-in runs inside this process, so our RSS rise also holds its answers: an upper
// bound of the library's own. Then 200 uncached thumbnails asked at once (each signed, fetched
// and kept in the cache folder) against `curl --parallel --parallel-max 16` making the same
// signing requests and then the same poster downloads: wall time, and p50/p99 per thumbnail
// (for curl, per request of each phase).
// Usage: library_bench [--items N] [--rounds R]
#include <fcntl.h>
#include <fmt/format.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <barrier>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "app/projects/main_window.h"
#include "app/projects/thumbs.h"
#include "engine/library/items.h"
#include "testkit/scratch.h"
#include "testkit/service.h"
#include "testkit/standin.h"

extern char** environ;

namespace {

using namespace tundro;
using Steady = std::chrono::steady_clock;
using json = nlohmann::json;

constexpr int kFolders = 50;
constexpr const char* kProject = "5b0c6a9e-1d2f-4a3b-8c4d-5e6f7a8b9c0d";

std::string uuid(char table, int n) {
    return fmt::format("{}0000000-0000-4000-8000-{:012}", table, n);
}

double seconds_since(Steady::time_point t) {
    return std::chrono::duration<double>(Steady::now() - t).count();
}

double median(std::vector<double> v) {
    std::ranges::sort(v);
    return v.empty() ? 0 : v[v.size() / 2];
}

double percentile(std::vector<double> v, double p) {
    std::ranges::sort(v);
    if (v.empty()) return 0;
    return v[std::min(v.size() - 1, static_cast<std::size_t>(p * double(v.size())))];
}

// A line of /proc/self/status in KiB ("VmRSS", "VmHWM").
long status_kib(std::string_view key) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.starts_with(key) && line.size() > key.size() && line[key.size()] == ':') {
            return std::strtol(line.c_str() + key.size() + 1, nullptr, 10);
        }
    }
    return 0;
}

// CPU seconds of this process, every thread (user and system).
double process_cpu() {
    timespec t{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

// CPU seconds of each live thread of this process but the calling one, by thread id.
std::map<long, double> other_threads_cpu() {
    std::map<long, double> out;
    const long self = ::gettid();
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        const long tid = std::strtol(task.path().filename().c_str(), nullptr, 10);
        if (tid == self) continue;
        // Its first field: nanoseconds on a CPU.
        std::ifstream in(task.path() / "schedstat");
        double ns = 0;
        if (in >> ns) out[tid] = ns / 1e9;
    }
    return out;
}

// The client's CPU seconds over a walk: the process's, less the stand-in's threads'. Those
// threads live as long as the stand-in, so each thread other than the walking one that is alive
// at the end is the stand-in's, and every one that ended was the client's (its reads ahead).
class ClientCpu {
  public:
    ClientCpu() : process_(process_cpu()), threads_(other_threads_cpu()) {}

    double seconds() const {
        double standin = 0;
        for (const auto& [tid, now] : other_threads_cpu()) {
            const auto before = threads_.find(tid);
            standin += now - (before == threads_.end() ? 0 : before->second);
        }
        return process_cpu() - process_ - standin;
    }

  private:
    double process_;
    std::map<long, double> threads_;
};

// CPU seconds of the waited-for children (user and system).
double children_cpu() {
    rusage u{};
    ::getrusage(RUSAGE_CHILDREN, &u);
    const auto sec = [](const timeval& v) { return double(v.tv_sec) + double(v.tv_usec) / 1e6; };
    return sec(u.ru_utime) + sec(u.ru_stime);
}

// Resets the peak so that VmHWM measures from now on.
void reset_peak() {
    std::ofstream("/proc/self/clear_refs") << "5";
}

json seed(int items) {
    json folders = json::array();
    json assets = json::array();
    json versions = json::array();
    for (int f = 1; f <= kFolders; ++f) {
        folders.push_back({{"id", uuid('f', f)},
                           {"project_id", kProject},
                           {"parent_folder_id", nullptr},
                           {"archived_at", nullptr},
                           {"name", fmt::format("Reel {:02}", f)},
                           {"created_at", "2026-03-01T10:00:00Z"}});
    }
    for (int a = 1; a <= items; ++a) {
        assets.push_back({{"id", uuid('a', a)},
                          {"project_id", kProject},
                          {"folder_id", uuid('f', 1 + a % kFolders)},
                          {"archived_at", nullptr},
                          {"stacked_into_id", nullptr},
                          {"position", a},
                          {"name", fmt::format("shot_{:06}.mov", a)},
                          {"kind", "video"},
                          {"created_at", "2026-03-01T10:00:00Z"}});
        versions.push_back({{"asset_id", uuid('a', a)},
                            {"version_number", 1},
                            {"file_url", fmt::format("media/shot_{:06}.mov", a)},
                            {"file_bucket", "review-media"},
                            {"file_type", "video/quicktime"},
                            {"file_size", 1000 + a},
                            {"poster_path", fmt::format("posters/{:06}.jpg", a)},
                            {"media_asset_id", nullptr}});
    }
    return testkit::seed_with({{"projects",
                                {{{"id", kProject},
                                  {"organization_id", testkit::kOrg},
                                  {"title", "Feature"},
                                  {"is_archived", false},
                                  {"updated_at", "2026-03-01T10:00:00Z"}}}},
                               {"project_folders", folders},
                               {"review_assets", assets},
                               {"project_documents", json::array()},
                               {"deliverable_revisions", versions}});
}

// Every page of a folder and of its sub-folders; the items seen, or -1 on a failed page.
long walk(const SendApi& api, const std::optional<std::string>& folder) {
    long seen = 0;
    library::FolderPages pages(api, kProject, folder);
    while (auto page = pages.next()) {
        if (!*page) {
            std::fprintf(stderr, "library_bench: page: %s\n", page->error().message().c_str());
            return -1;
        }
        seen += static_cast<long>((*page)->assets.size() + (*page)->folders.size());
        for (const auto& f : (*page)->folders) {
            const long inner = walk(api, f.id);
            if (inner < 0) return -1;
            seen += inner;
        }
    }
    return seen;
}

// A value for a curl config file, quoted.
std::string config_value(std::string_view text) {
    std::string out = "\"";
    for (const char c : text) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

// The logged requests as a curl config: one group per request, its headers with the real
// credentials in place of the log's fingerprints.
void write_replay(const std::vector<testkit::LogEntry>& requests, const std::string& base,
                  const std::string& file, bool discard = false) {
    std::ofstream out(file);
    bool first = true;
    for (const auto& e : requests) {
        if (!first) out << "next\n";
        first = false;
        out << "globoff\nsilent\nshow-error\n";
        out << "request = " << config_value(e.method) << "\n";
        out << "url = " << config_value(base + e.path + (e.query.empty() ? "" : "?" + e.query))
            << "\n";
        for (const auto& [k, v] : e.headers) {
            std::string name = k;
            std::ranges::transform(name, name.begin(), [](unsigned char c) {
                return static_cast<char>(std::tolower(c));
            });
            if (name == "host" || name == "content-length" || name == "accept-encoding" ||
                name == "connection" || name == "user-agent" || testkit::is_secret_header(name)) {
                continue;
            }
            out << "header = " << config_value(k + ": " + v) << "\n";
        }
        out << "header = " << config_value(fmt::format("apikey: {}", testkit::kPublishableKey))
            << "\n";
        out << "header = " << config_value(fmt::format("Authorization: Bearer {}", testkit::kToken))
            << "\n";
        if (!e.body.empty()) out << "data-binary = " << config_value(e.body) << "\n";
        if (discard) out << "output = \"/dev/null\"\nwrite-out = \"%{time_total}\\n\"\n";
    }
}

pid_t spawn(std::vector<std::string> args, int in, int out) {
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (in >= 0) posix_spawn_file_actions_adddup2(&actions, in, STDIN_FILENO);
    if (out >= 0) {
        posix_spawn_file_actions_adddup2(&actions, out, STDOUT_FILENO);
    } else {
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    }
    pid_t pid = -1;
    if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

bool waited(pid_t pid) {
    int status = 0;
    return pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
           WEXITSTATUS(status) == 0;
}

// curl -K config | jq -c . > /dev/null; false when either fails.
bool run_peer(const std::string& config) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    const pid_t curl = spawn({"curl", "-K", config}, -1, fds[1]);
    const pid_t jq = spawn({"jq", "-c", "."}, fds[0], -1);
    ::close(fds[0]);
    ::close(fds[1]);
    const bool curl_ok = waited(curl);
    return waited(jq) && curl_ok;
}

// curl's standard output in full (its -w lines); none when it failed.
std::optional<std::string> curl_output(std::vector<std::string> args) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
    args.insert(args.begin(), "curl");
    const pid_t pid = spawn(std::move(args), -1, fds[1]);
    ::close(fds[1]);
    std::string out;
    char chunk[4096];
    for (ssize_t n; (n = ::read(fds[0], chunk, sizeof chunk)) > 0;)
        out.append(chunk, static_cast<std::size_t>(n));
    ::close(fds[0]);
    if (!waited(pid)) return std::nullopt;
    return out;
}

std::vector<double> numbers(const std::string& text) {
    std::vector<double> out;
    std::istringstream in(text);
    for (double d; in >> d;)
        out.push_back(d);
    return out;
}

constexpr int kThumbs = 200;

void bench_thumbs(testkit::Standin& s, const SendApi& api, int rounds,
                  const testkit::TempDir& dir) {
    projects::MainLock main;
    std::vector<std::string> keys;
    for (int i = 0; i < kThumbs; ++i) {
        const std::string path = fmt::format("posters/{:03}.jpg", i);
        s.store().put_generated("review-posters/" + path, 40'000 + 97 * i, 100 + i, "image/jpeg");
        const auto key = projects::main_window::thumb_key(path);
        if (!key) {
            std::fprintf(stderr, "library_bench: no SipHash in OpenSSL\n");
            return;
        }
        main.lock()->thumbs[*key] = path;
        keys.push_back(*key);
    }
    const auto client = [&]() -> std::expected<SendApi, std::string> { return api; };

    std::vector<testkit::LogEntry> requests;
    // One round of ours, uncached (a folder of its own); its wall time, or none on a failure.
    const auto ours_round = [&](int r, std::vector<double>& each) -> std::optional<double> {
        const auto data = dir.path() / fmt::format("thumbs{}", r);
        each.assign(kThumbs, 0);
        std::atomic<int> got{0};
        s.log().clear();
        std::barrier start(kThumbs + 1);
        Steady::time_point began;
        {
            std::vector<std::jthread> threads;
            for (int i = 0; i < kThumbs; ++i) {
                threads.emplace_back([&, i] {
                    start.arrive_and_wait();
                    const auto t = Steady::now();
                    if (projects::thumb_bytes(main, data, client,
                                              keys[static_cast<std::size_t>(i)])) {
                        ++got;
                    }
                    each[static_cast<std::size_t>(i)] = seconds_since(t);
                });
            }
            began = Steady::now();
            start.arrive_and_wait();
        }
        const double wall = seconds_since(began);
        if (got != kThumbs) {
            std::fprintf(stderr, "library_bench: %d of %d thumbnails came\n", got.load(), kThumbs);
            return std::nullopt;
        }
        requests = s.log().entries();
        return wall;
    };
    // A first round of each side is left out: it meets a stand-in that has yet to make its
    // connection threads. Ours gives the requests curl makes.
    std::vector<double> each;
    if (!ours_round(0, each)) return;

    // The same requests for curl, signing first, then the downloads.
    std::vector<testkit::LogEntry> signing;
    std::vector<testkit::LogEntry> fetching;
    for (const auto& e : requests)
        (e.method == "GET" ? fetching : signing).push_back(e);
    const std::string sign_config = (dir.path() / "sign.curl").string();
    const std::string fetch_config = (dir.path() / "fetch.curl").string();
    write_replay(signing, s.base_url(), sign_config, true);
    write_replay(fetching, s.base_url(), fetch_config, true);
    std::vector<double> peer_sign;
    std::vector<double> peer_fetch;
    const auto peer_round = [&](bool keep) -> std::optional<double> {
        const std::vector<std::string> common{"--silent", "--no-progress-meter", "--parallel",
                                              "--parallel-max", "16"};
        const auto start = Steady::now();
        auto args = common;
        args.insert(args.end(), {"-K", sign_config});
        const auto signed_out = curl_output(args);
        args = common;
        args.insert(args.end(), {"-K", fetch_config});
        const auto fetched_out = curl_output(args);
        const double wall = seconds_since(start);
        if (!signed_out || !fetched_out) {
            std::fprintf(stderr, "library_bench: curl failed\n");
            return std::nullopt;
        }
        if (keep) {
            const auto a = numbers(*signed_out);
            const auto b = numbers(*fetched_out);
            peer_sign.insert(peer_sign.end(), a.begin(), a.end());
            peer_fetch.insert(peer_fetch.end(), b.begin(), b.end());
        }
        return wall;
    };
    if (!peer_round(false)) return;

    // Timed rounds take turns, so that a change in the machine's load falls on both sides.
    std::vector<double> ours_wall;
    std::vector<double> ours_each;
    std::vector<double> peer_wall;
    for (int r = 1; r <= rounds; ++r) {
        const auto ours = ours_round(r, each);
        if (!ours) return;
        ours_wall.push_back(*ours);
        ours_each.insert(ours_each.end(), each.begin(), each.end());
        const auto peer = peer_round(true);
        if (!peer) return;
        peer_wall.push_back(*peer);
    }
    const double o = median(ours_wall);
    const double p = median(peer_wall);
    std::printf(
        "thumbnails, %d at once    ours %8.3f s (p50 %.3f s, p99 %.3f s; %zu requests)   curl "
        "--parallel-max 16 %8.3f s (signing p50 %.3f p99 %.3f, download p50 %.3f p99 %.3f; %zu "
        "requests)   ratio %.2f\n",
        kThumbs, o, percentile(ours_each, 0.5), percentile(ours_each, 0.99), requests.size(), p,
        percentile(peer_sign, 0.5), percentile(peer_sign, 0.99), percentile(peer_fetch, 0.5),
        percentile(peer_fetch, 0.99), signing.size() + fetching.size(), p > 0 ? o / p : 0.0);
}

}  // namespace

int main(int argc, char** argv) {
    int items = 100'000;
    int rounds = 3;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string_view k = argv[i];
        if (k == "--items") {
            items = std::max(1, std::atoi(argv[i + 1]));
        } else if (k == "--rounds") {
            rounds = std::max(1, std::atoi(argv[i + 1]));
        }
    }
    const testkit::TempDir dir;
    testkit::Options options;
    options.seed = seed(items);
    auto standin = testkit::Standin::start(std::move(options));
    if (!standin) {
        std::fprintf(stderr, "library_bench: stand-in: %s\n", standin.error().message().c_str());
        return 1;
    }
    auto& s = **standin;
    const SendApi api = testkit::api_of(s);

    std::vector<double> ours;
    std::size_t our_requests = 0;
    long our_rise_kib = 0;
    // The stand-in answers in this process on threads of its own: the client's CPU time is the
    // process's less theirs, to set beside curl's and jq's.
    std::vector<double> ours_cpu;
    std::vector<double> peer;
    std::vector<double> peer_cpu;
    std::size_t peer_requests = 0;
    const std::string config = (dir.path() / "replay.curl").string();
    // Rounds take turns, so that a change in the machine's load falls on both sides; curl
    // replays the requests of our first walk.
    for (int r = 0; r < rounds; ++r) {
        s.log().clear();
        const long idle = status_kib("VmRSS");
        reset_peak();
        const auto start = Steady::now();
        const ClientCpu cpu;
        const long seen = walk(api, std::nullopt);
        ours.push_back(seconds_since(start));
        ours_cpu.push_back(cpu.seconds());
        our_rise_kib = std::max(our_rise_kib, status_kib("VmHWM") - idle);
        if (seen != items + kFolders) {
            std::fprintf(stderr, "library_bench: the walk saw %ld items of %d\n", seen,
                         items + kFolders);
            return 1;
        }
        const auto requests = s.log().entries();
        our_requests = requests.size();
        if (r == 0) write_replay(requests, s.base_url(), config);

        s.log().clear();
        const auto peer_start = Steady::now();
        const double peer_cpu_before = children_cpu();
        if (!run_peer(config)) {
            std::fprintf(stderr, "library_bench: curl or jq failed (packages curl, jq)\n");
            return 1;
        }
        peer.push_back(seconds_since(peer_start));
        peer_cpu.push_back(children_cpu() - peer_cpu_before);
        peer_requests = s.log().entries().size();
    }
    rusage children{};
    ::getrusage(RUSAGE_CHILDREN, &children);

    const double o = median(ours);
    const double p = median(peer);
    const double oc = median(ours_cpu);
    const double pc = median(peer_cpu);
    std::printf(
        "folder walk, %d items    ours %8.3f s (CPU %.3f s, %zu requests, RSS +%ld KiB)   curl | "
        "jq -c %8.3f s (CPU %.3f s, %zu requests, peak RSS %ld KiB)   ratio %.2f (CPU %.2f)\n",
        items + kFolders, o, oc, our_requests, our_rise_kib, p, pc, peer_requests,
        children.ru_maxrss, p > 0 ? o / p : 0.0, pc > 0 ? oc / pc : 0.0);
    bench_thumbs(s, api, rounds, dir);
    return 0;
}
