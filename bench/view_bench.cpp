// view_bench [--quick]: how much the View costs beyond writing JSON of its size, and how the
// emitter paces itself under a storm of wake-ups.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

#include "app/core/core.h"
#include "app/view/build.h"
#include "app/view/emitter.h"
#include "testkit/service.h"
#include "testkit/standin.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using nlohmann::ordered_json;
using namespace tundro;

// Stands in for the app's shell and records what the emitter delivers: how many views came, and
// the notice text of the latest one. Once the storm is over, main compares that text with the last
// notice it set, which shows whether the final change got through.
class CountingShell final : public core::Shell {
  public:
    void view_changed(const ordered_json& view) override {
        ++builds;
        // A const lookup can't add a missing key, so every view must carry "notice", with null
        // when there is none. Null becomes an empty string here, which never equals a storm text
        // such as "n1".
        const auto& n = view["notice"];
        last = n.is_null() ? std::string() : n["text"].get<std::string>();
    }
    void notify(std::string_view, std::string_view) override {}
    void show(const std::optional<nlohmann::json>&) override {}
    void library_done(std::string_view) override {}
    void awake(bool) override {}
    void exit(int) override {}

    // Counted on the thread that delivers the views and loaded from main, hence atomic.
    std::atomic<int> builds{0};
    std::string last;  // written by the emitter's thread only, read after it stopped
};

double seconds(Clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

// The same rows as the View carries, built straight into nlohmann's document.
ordered_json direct_document(int transfers, int files, int listed) {
    // Made an array explicitly, because a default-constructed value is null and would dump as null
    // rather than [] if no row were added.
    ordered_json rows = ordered_json::array();
    for (int t = 0; t < transfers; ++t) {
        ordered_json list = ordered_json::array();
        for (int f = 0; f < listed; ++f) {
            // nlohmann reads a braced list of key and value pairs as one object, so each call
            // appends one file row.
            list.push_back({{"path", fmt::format("day{:02}/clip{:05}.mov", t, f)},
                            {"size", 1000},
                            {"bytes_done", 0},
                            {"state", "queued"},
                            {"error", nullptr}});
        }
        // files_total keeps the whole count while "files" holds only the listed rows: in a full
        // run that is 10,000 against 200 for the capped document. The ids are 16 hex digits, so
        // transfer 10 gets 000000000000000a.
        rows.push_back({{"id", fmt::format("{:016x}", t)},
                        {"kind", "upload"},
                        {"title", "clip.mov and 9999 more"},
                        {"destination", "Feature"},
                        {"state", "queued"},
                        {"waiting_reason", nullptr},
                        {"bytes_done", 0},
                        {"bytes_total", 10'000'000},
                        {"rate_bps", 0},
                        {"eta_seconds", nullptr},
                        {"files_total", files},
                        {"files_done", 0},
                        {"files_verified", 0},
                        {"files_unchecked", 0},
                        {"files_failed", 0},
                        {"mhl_path", nullptr},
                        {"error", nullptr},
                        {"started_at", 1'800'000'000},
                        {"finished_at", nullptr},
                        {"files", std::move(list)},
                        {"link_title", nullptr},
                        {"project_name", "Feature"},
                        {"to", nullptr},
                        {"members_only", false}});
    }
    // ordered_json keeps keys in the order they are written here, so the dumped text has a fixed
    // layout and its size can be set beside that of the View.
    return {{"account", nullptr},
            {"signing_in", nullptr},
            {"links", ordered_json::array()},
            {"transfers", std::move(rows)},
            {"watch_folders", ordered_json::array()},
            {"settings",
             {{"launch_at_login", false},
              {"launch_at_login_asked", false},
              {"default_folder", nullptr}}},
            {"notice", nullptr},
            {"workspace_id", nullptr},
            {"offline", false},
            {"projects", nullptr},
            {"projects_error", nullptr},
            {"live", nullptr},
            {"drive", nullptr}};
}

}  // namespace

int main(int argc, char** argv) {
    const bool quick = argc > 1 && std::strcmp(argv[1], "--quick") == 0;
    const int transfers = 50;
    // A full run makes 50 × 10,000 = 500,000 file rows and a quick one 50,000. The capped document
    // has 50 × 200 = 10,000 rows in both.
    const int files = quick ? 1'000 : 10'000;
    const int rounds = quick ? 5 : 20;
    const auto storm = quick ? 3s : 10s;

    testkit::Options options;
    options.seed = testkit::seed_with();
    auto started = testkit::Standin::start(std::move(options));
    if (!started) {
        fmt::print(stderr, "view_bench: the stand-in didn't start: {}\n",
                   started.error().message());
        return 1;
    }
    const auto standin = std::move(*started);
    // The ledger of the generated sends goes to a scratch folder removed at the end.
    std::string pattern = (std::filesystem::temp_directory_path() / "view-bench-XXXXXX").string();
    // mkdtemp replaces the X's in place, so pattern holds the real folder name from here on. That
    // is why it is a writable string and why dir is made from it only afterwards.
    if (::mkdtemp(pattern.data()) == nullptr) return 1;
    // Removes the folder on every return from main after this point. The error_code overload keeps
    // a failed removal from throwing out of the destructor. Locals go in reverse order, so the
    // core declared further down is released before its data folder is deleted.
    struct Scratch {
        std::filesystem::path root;
        ~Scratch() {
            std::error_code ec;
            std::filesystem::remove_all(root, ec);
        }
        const std::filesystem::path& path() const { return root; }
    } const dir{pattern};
    const auto shell = std::make_shared<CountingShell>();
    core::Config config;
    // main keeps its own reference to the shell, since config is moved into the core and the
    // counts are read at the very end.
    config.shell = shell;
    config.data_dir = dir.path() / "data";
    std::filesystem::create_directories(config.data_dir);
    config.endpoints = testkit::endpoints_of(*standin);
    const auto core = core::Core::create(std::move(config));

    fmt::print("view_bench: {} uploads of {} files each\n", transfers, files);
    for (int t = 0; t < transfers; ++t) {
        std::vector<send::Planned> planned;
        planned.reserve(static_cast<std::size_t>(files));
        for (int f = 0; f < files; ++f) {
            const auto rel = fmt::format("day{:02}/clip{:05}.mov", t, f);
            // Nothing here creates these files: the plan only names paths under the scratch folder
            // and states a size of 1,000 bytes for each.
            planned.push_back({.local_path = dir.path() / rel,
                               .rel_path = rel,
                               .name = fmt::format("clip{:05}.mov", f),
                               .size = 1000});
        }
        auto made = send::SendJob::create_library(
            testkit::api_of(*standin),
            send::LibraryOptions{.ledger_dir = dir.path() / "data",
                                 .org_id = testkit::kOrg,
                                 .project_id = "5a6b2c1e-8d3a-4e7f-a9b0-1c2d3e4f5a6b",
                                 .project_name = "Feature"},
            planned);
        if (!made) {
            fmt::print(stderr, "view_bench: {}\n", made.error().message());
            return 1;
        }
        // The finished job goes straight into the core's list of transfers, which is the state
        // view::build is timed on below.
        core->st()->transfers.push_back(
            core::TransferEntry{core::Job(std::move(*made)), {}, std::nullopt, std::nullopt});
    }

    // Best of the rounds for each side, so that a busy moment of the machine counts less.
    auto ours = Clock::duration::max();
    std::size_t ours_bytes = 0;
    for (int r = 0; r < rounds; ++r) {
        const auto start = Clock::now();
        // The document is a temporary that dies at the end of this statement, so freeing it is
        // part of the measured time. The peers use the same form, which keeps the comparison even.
        const auto text = view::build(*core).dump();
        ours = std::min(ours, Clock::now() - start);
        ours_bytes = text.size();
    }
    // Two peers: the document the View writes (200 file rows a transfer), and one holding
    // every file row, which is what the View reads before it caps the lists.
    const auto peer_of = [&](int listed, std::size_t& bytes) {
        // Starts at the largest duration so that the first round always replaces it.
        auto best = Clock::duration::max();
        for (int r = 0; r < rounds; ++r) {
            const auto start = Clock::now();
            const auto text = direct_document(transfers, files, listed).dump();
            best = std::min(best, Clock::now() - start);
            bytes = text.size();
        }
        return best;
    };
    std::size_t capped_bytes = 0;
    std::size_t full_bytes = 0;
    // Both run sizes exceed 200 files, so this peer always lists 200 rows a transfer.
    const auto capped = peer_of(std::min(files, 200), capped_bytes);
    const auto full = peer_of(files, full_bytes);
    // Above 1 means the View is slower than plain nlohmann: 30 ms against 20 ms gives 1.5, which
    // still passes. Only this ratio counts for the exit code; the one for the full document is
    // just printed.
    const double ratio_capped = seconds(ours) / seconds(capped);
    const double ratio_full = seconds(ours) / seconds(full);
    fmt::print("build+dump  ours {:.2f} ms ({} bytes)\n", seconds(ours) * 1e3, ours_bytes);
    fmt::print(
        "  nlohmann, the View's output built directly: {:.2f} ms ({} bytes)  ratio {:.2f} "
        "(want <= 1.5)\n",
        seconds(capped) * 1e3, capped_bytes, ratio_capped);
    fmt::print("  nlohmann, every file row built directly:    {:.2f} ms ({} bytes)  ratio {:.2f}\n",
               seconds(full) * 1e3, full_bytes, ratio_full);

    // The storm: 1,000 wake-ups a second, each after a change of the notice.
    int last = 0;
    Clock::duration took{};
    {
        // Lives only in this block. Its end stops the emitter before shell->last is read below, as
        // that string has no lock of its own.
        const view::Emitter emitter(core, shell, {});
        const auto start = Clock::now();
        auto next = start;
        while (Clock::now() - start < storm) {
            core->set_notice(core::Notice{"info", fmt::format("n{}", ++last), std::nullopt});
            // The next wake-up is set from the previous target, not from the current time. A late
            // one is followed by shorter sleeps, so the average stays at one per millisecond.
            next += 1ms;
            std::this_thread::sleep_until(next);
        }
        // Taken before the rest below, so it covers the storm alone.
        took = Clock::now() - start;
        // Whatever arrived last must be the last change, once the emitter caught up.
        std::this_thread::sleep_for(1s);
    }
    // Views delivered during the one-second rest are in the count, so that second is added to the
    // time. After a 10 s storm, 44 builds over 11 s give 4.0 a second, just within the limit.
    const double per_second = shell->builds.load() / seconds(took + 1s);
    const bool last_delivered = shell->last == fmt::format("n{}", last);
    fmt::print(
        "emitter  {} wake-ups in {:.1f} s  {} builds  {:.2f} builds/s (want <= 4)  "
        "last change delivered: {}\n",
        last, seconds(took), shell->builds.load(), per_second, last_delivered ? "yes" : "no");
    // Exit code 2 means a target was missed, while 1 is kept for a setup that failed. All three
    // conditions must hold for 0.
    return ratio_capped <= 1.5 && per_second <= 4.0 && last_delivered ? 0 : 2;
}
