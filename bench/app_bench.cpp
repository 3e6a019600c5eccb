// The application core against plain tools: (a) Core::send_targets for a workspace of 200
// projects against `xargs -P8 curl` making the same calls to the stand-in (wall time, and the
// most link lists in flight at once, which must stay at 8 or fewer); (b) Core::load_saved over
// a ledger of 10,000 download rows against the sqlite3 shell running the same SELECTs.
// Usage: app_bench [--rounds R]
#include <fcntl.h>
#include <fmt/format.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "app/core/core.h"
#include "base/hash.h"
#include "engine/ledger/ledger.h"
#include "testkit/scratch.h"
#include "testkit/service.h"
#include "testkit/standin.h"

extern char** environ;

namespace {

using namespace tundro;
using Steady = std::chrono::steady_clock;
using json = nlohmann::json;

// The curl query for projects has its own literal limit=200, which has to follow this number for
// both sides to do the same work.
constexpr int kProjects = 200;
constexpr int kRows = 10'000;
constexpr const char* kSessionToken = "at_app_bench_user";

double seconds_since(Steady::time_point t) {
    return std::chrono::duration<double>(Steady::now() - t).count();
}

// Takes a copy because sorting reorders it. Five rounds give the third value, an even count the
// upper of the two middle ones, and no rounds give 0.
double median(std::vector<double> v) {
    std::ranges::sort(v);
    return v.empty() ? 0 : v[v.size() / 2];
}

// Runs argv (no shell) with stdin from `input` (or /dev/null) and stdout to /dev/null.
bool run(std::vector<std::string> args, const std::string& input = "/dev/null") {
    // These pointers lead into the strings of args, so args must stay unchanged until the spawn.
    // The list has to end with a null pointer.
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, input.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    // Looks the program up in PATH. Stderr is not redirected, so the tools' own messages stay
    // visible.
    const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return false;
    int status = 0;
    // Waiting puts the child's whole run inside the caller's timing and reaps it. Death by a
    // signal counts as failure, as does a nonzero exit code.
    if (::waitpid(pid, &status, 0) != pid) return false;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::string project_id(int i) {
    return fmt::format("{:08x}-8d3a-4e7f-a9b0-1c2d3e4f5a6b", 0x20000000 + i);
}

// Answers the core's callbacks by doing nothing, so no user interface work enters the timings.
class NoShell final : public core::Shell {
  public:
    void view_changed(const nlohmann::ordered_json&) override {}
    void notify(std::string_view, std::string_view) override {}
    void show(const std::optional<json>&) override {}
    void library_done(std::string_view) override {}
    void awake(bool) override {}
    void exit(int) override {}
};

// Builds a core that talks to the given server and needs no sign-in step: session and account are
// written straight into it.
std::shared_ptr<core::Core> make_core(const testkit::Standin& standin,
                                      const std::filesystem::path& data) {
    core::Config c;
    c.shell = std::make_shared<NoShell>();
    c.data_dir = data;
    c.endpoints = testkit::endpoints_of(standin);
    c.link_sessions = std::make_shared<KeychainSessions>(std::make_shared<MemoryKeychain>());
    c.session = {{standin.base_url(), "client_standin", "io.orvel.tundro://auth/callback"},
                 std::make_shared<MemoryKeychain>(),
                 {}};
    c.transfer_ui = true;
    auto core = core::Core::create(std::move(c));
    // The exp claim of 4000000000 seconds falls in the year 2096. bench_targets builds the same
    // token for the seed, so both places have to change together.
    const std::string token = "eyJhbGciOiJub25lIn0." +
                              base::base64url(std::string_view(R"({"exp":4000000000})")) + ".sig";
    core->session()->session = Session::with_access(
        Stored{"rt", {testkit::kUser, "ana@example.com", "Ana", {}}, Flow::Browser, 1, 0}, token);
    core->st()->account = core::Account{"Ana", "ana@example.com", {{testkit::kOrg, "Studio"}}};
    return core;
}

void bench_targets(int rounds, const testkit::TempDir& dir) {
    json projects = json::array();
    json links = json::array();
    // Each project gets one link. The day in updated_at cycles through 01 to 28 (project 27 gets
    // 28, project 28 gets 01), so the dates stay valid.
    for (int i = 0; i < kProjects; ++i) {
        projects.push_back({{"id", project_id(i)},
                            {"title", fmt::format("Project {}", i)},
                            {"organization_id", testkit::kOrg},
                            {"is_archived", false},
                            {"updated_at", fmt::format("2026-11-{:02}T00:00:00Z", 1 + i % 28)}});
        links.push_back({{"id", fmt::format("{:08x}-0000-4e7f-a9b0-1c2d3e4f5a6b", i)},
                         {"project_id", project_id(i)},
                         {"name", "Cut"}});
    }
    json seed = testkit::seed_with({{"projects", projects}, {"review_links", links}});
    const std::string token = "eyJhbGciOiJub25lIn0." +
                              base::base64url(std::string_view(R"({"exp":4000000000})")) + ".sig";
    // Two tokens for the same user: this one matches the session made in make_core, the next is
    // the one curl sends.
    seed["tokens"].push_back(
        {{"token", token}, {"user_id", testkit::kUser}, {"expires_in", 86400}});
    seed["tokens"].push_back(
        {{"token", kSessionToken}, {"user_id", testkit::kUser}, {"expires_in", 86400}});
    testkit::Options options;
    options.seed = seed;
    auto standin = testkit::Standin::start(std::move(options));
    if (!standin) {
        std::fprintf(stderr, "app_bench: stand-in: %s\n", standin.error().message().c_str());
        return;
    }
    auto& s = **standin;
    std::filesystem::create_directories(dir.path() / "targets");
    // Declared after the server, so this reference to the core is dropped before the server is
    // destroyed.
    auto core = make_core(s, dir.path() / "targets");

    const std::string route = "POST /rest/v1/rpc/list_project_review_links";
    std::vector<double> ours;
    std::uint64_t peak_ours = 0;
    for (int r = 0; r < rounds; ++r) {
        s.log().reset_in_flight();
        const auto start = Steady::now();
        const auto answer = core->send_targets(testkit::kOrg);
        // The clock stops before the answer is checked. The size check keeps an incomplete answer
        // from passing as a fast one.
        ours.push_back(seconds_since(start));
        if (!answer || answer->projects.size() != kProjects) {
            std::fprintf(stderr, "app_bench: send_targets failed\n");
            return;
        }
        peak_ours = std::max(peak_ours, s.log().max_in_flight(route));
    }

    // The same calls with curl: the projects query, then the link lists, 8 at a time.
    const std::string base = s.base_url();
    const std::string lines = (dir.path() / "calls.txt").string();
    {
        std::ofstream out(lines);
        for (int i = 0; i < kProjects; ++i) {
            // One line holds the arguments of one curl. xargs does its own quote handling: it
            // strips the single quotes and leaves the double quotes of the JSON in place.
            out << "--data '{\"p_project_id\":\"" << project_id(i) << "\"}' " << base
                << "/rest/v1/rpc/list_project_review_links\n";
        }
    }
    const std::vector<std::string> headers{
        "-H", fmt::format("apikey: {}", testkit::kPublishableKey),
        "-H", fmt::format("Authorization: Bearer {}", kSessionToken),
        "-H", "Content-Type: application/json",
        "-H", "X-Orvel-Client: transfer-mac/0.1.0"};
    std::vector<double> peer;
    std::uint64_t peak_peer = 0;
    for (int r = 0; r < rounds; ++r) {
        s.log().reset_in_flight();
        // -f makes curl exit nonzero on an HTTP error status, which run reports as failure; xargs
        // also exits nonzero when one of its curls does.
        std::vector<std::string> select{"curl", "-sSf", "-o", "/dev/null"};
        select.insert(select.end(), headers.begin(), headers.end());
        select.push_back(fmt::format(
            "{}/rest/v1/projects?select=id,title,organization_id,is_archived&organization_id=eq.{}"
            "&is_archived=eq.false&order=updated_at.desc&limit=200",
            base, testkit::kOrg));
        // -L1 starts one curl per input line and appends that line's arguments after the headers;
        // -P8 lets eight run at once.
        std::vector<std::string> fan{"xargs", "-P8",       "-L1", "curl", "-sSf",
                                     "-o",    "/dev/null", "-X",  "POST"};
        fan.insert(fan.end(), headers.begin(), headers.end());
        const auto start = Steady::now();
        // The link lists start only after the projects query has finished. The time includes
        // starting a curl process for each of the 201 calls.
        if (!run(select) || !run(fan, lines)) {
            std::fprintf(stderr, "app_bench: curl or xargs failed (packages curl, findutils)\n");
            return;
        }
        peer.push_back(seconds_since(start));
        peak_peer = std::max(peak_peer, s.log().max_in_flight(route));
    }
    const double o = median(ours);
    const double p = median(peer);
    std::printf(
        "send_targets, %d projects    ours %8.3f s (peak %llu in flight)   xargs -P8 curl "
        "%8.3f s (peak %llu)   ratio %.2f\n",
        kProjects, o, static_cast<unsigned long long>(peak_ours), p,
        static_cast<unsigned long long>(peak_peer), p > 0 ? o / p : 0.0);
    core->stop_for_quit(std::chrono::seconds(5));
}

void bench_load_saved(int rounds, const testkit::TempDir& dir) {
    const auto data = dir.path() / "ledger";
    std::filesystem::create_directories(data);
    {
        // The inner block destroys this ledger before the core is created on the same directory.
        auto ledger = Ledger::open(data);
        if (!ledger) {
            std::fprintf(stderr, "app_bench: ledger: %s\n", ledger.error().message().c_str());
            return;
        }
        for (int i = 0; i < kRows; ++i) {
            TransferRow row;
            row.id = fmt::format("t{:05}", i);
            row.link_id = fmt::format("{:016x}", i);  // links that did not come back
            row.folder = (dir.path() / "dl").string();
            row.title = fmt::format("Download {}", i);
            // Distinct start times leave no ties for the ORDER BY below. Every third row, starting
            // with row 0, is done: 3,334 of the 10,000.
            row.started_at = 1'800'000'000 + i;
            row.state = i % 3 == 0 ? "done" : "running";
            (void)ledger->put_transfer(row);
        }
    }
    // No service settings: sends and watch folders are not read, as the SELECTs below.
    core::Config c;
    c.shell = std::make_shared<NoShell>();
    c.data_dir = data;
    c.link_sessions = std::make_shared<KeychainSessions>(std::make_shared<MemoryKeychain>());
    c.session = {{"https://api.workos.com", "client", "io.orvel.tundro://auth/callback"},
                 std::make_shared<MemoryKeychain>(),
                 {}};
    auto core = core::Core::create(std::move(c));

    std::vector<double> ours;
    for (int r = 0; r < rounds; ++r) {
        // Creating the core stays outside the timing, while each sqlite3 round includes starting
        // the shell and opening the database.
        const auto start = Steady::now();
        (void)core->load_saved();
        ours.push_back(seconds_since(start));
    }
    const std::string script = (dir.path() / "load.sql").string();
    // The temporary stream is destroyed at the end of this statement, so the script is flushed and
    // closed before sqlite3 reads it.
    std::ofstream(script) << "SELECT id, link_id, folder, title, started_at, finished_at, state, "
                             "mhl_path FROM transfers ORDER BY started_at DESC;\n";
    std::string db;
    // Finds the database by extension instead of a fixed name. A side file such as x.db-wal has
    // the extension .db-wal and does not match.
    for (const auto& e : std::filesystem::directory_iterator(data)) {
        if (e.path().extension() == ".db" || e.path().extension() == ".sqlite") db = e.path();
    }
    std::vector<double> peer;
    // With no database found the loop is skipped, and the peer time and ratio print as 0.
    for (int r = 0; r < rounds && !db.empty(); ++r) {
        const auto start = Steady::now();
        if (!run({"sqlite3", db}, script)) {
            std::fprintf(stderr, "app_bench: sqlite3 failed (package sqlite3)\n");
            return;
        }
        peer.push_back(seconds_since(start));
    }
    const double o = median(ours);
    const double p = median(peer);
    std::printf("load_saved, %d rows          ours %8.3f s   sqlite3 shell %8.3f s   ratio %.2f\n",
                kRows, o, p, p > 0 ? o / p : 0.0);
}

}  // namespace

int main(int argc, char** argv) {
    int rounds = 5;
    for (int i = 1; i < argc; ++i) {
        // --rounds as the last argument has no value and is ignored, leaving 5. Text that is not a
        // number gives 0 rounds, and the times then print as zeros.
        if (std::strcmp(argv[i], "--rounds") == 0 && i + 1 < argc) rounds = std::atoi(argv[++i]);
    }
    const testkit::TempDir dir;
    // Both benchmarks share the directory but give their cores separate subdirectories, targets
    // and ledger, so the search for a database file looks only at the second one's data.
    bench_targets(rounds, dir);
    bench_load_saved(rounds, dir);
    return 0;
}
