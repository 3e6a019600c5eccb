// ledger_bench --dir DIR [--quick]
//
// The ledger's two hot writes, range bookkeeping of downloads (one add_ranges per flush of 64
// finished ranges and the partial one after them) and part bookkeeping of sends (one
// add_send_part per part), through the ledger's prepared, cached statements and through the
// sqlite3 shell running the same statements with the same pragmas on a ledger file of the same
// schema. Prints transactions per second for both and the ratio ours / shell. The ledger file
// stays in DIR, the shell's in DIR/shell.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/ledger/ledger.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::uint64_t ranges_per_flush = 64;
constexpr std::uint64_t range_bytes = 8 << 20;

struct Work {
    std::string transfer_id;
    std::string send_id;
    std::uint64_t flushes = 0;
    std::uint64_t parts = 0;
};

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Our side: one connection, the ledger's own operations.
bool run_ours(tundro::Ledger& ledger, const Work& work, double& ranges_s, double& parts_s) {
    std::vector<std::uint64_t> finished(ranges_per_flush);
    auto start = Clock::now();
    for (std::uint64_t flush = 0; flush < work.flushes; ++flush) {
        const std::uint64_t first = flush * ranges_per_flush;
        for (std::uint64_t i = 0; i < ranges_per_flush; ++i)
            finished[i] = first + i;
        const std::pair<std::uint64_t, std::uint64_t> partial[] = {
            {first + ranges_per_flush, range_bytes / 2}};
        if (auto done = ledger.add_ranges(work.transfer_id, "f0", finished, partial); !done) {
            std::fprintf(stderr, "ledger_bench: add_ranges: %s\n", done.error().message().c_str());
            return false;
        }
    }
    ranges_s = seconds_since(start);

    start = Clock::now();
    for (std::uint64_t part = 1; part <= work.parts; ++part) {
        if (auto done =
                ledger.add_send_part(work.send_id, "f0", part, "\"0123456789abcdef\"", range_bytes);
            !done) {
            std::fprintf(stderr, "ledger_bench: add_send_part: %s\n",
                         done.error().message().c_str());
            return false;
        }
    }
    parts_s = seconds_since(start);
    return true;
}

const char* pragmas =
    ".bail on\n"
    "PRAGMA busy_timeout = 5000;\n"
    "PRAGMA journal_mode = WAL;\n"
    "PRAGMA synchronous = NORMAL;\n";

// The same statements with their values written out, as a script for the shell.
std::string ranges_script(const Work& work) {
    const std::string& t = work.transfer_id;
    std::string script = pragmas;
    char line[512];
    for (std::uint64_t flush = 0; flush < work.flushes; ++flush) {
        const std::uint64_t first = flush * ranges_per_flush;
        script += "BEGIN DEFERRED;\n";
        std::snprintf(line, sizeof line,
                      "INSERT INTO partial_ranges (transfer_id, file_key, idx, bytes) VALUES "
                      "('%s', 'f0', %llu, %llu) ON CONFLICT(transfer_id, file_key, idx) DO "
                      "UPDATE SET bytes = max(bytes, excluded.bytes);\n",
                      t.c_str(), static_cast<unsigned long long>(first + ranges_per_flush),
                      static_cast<unsigned long long>(range_bytes / 2));
        script += line;
        for (std::uint64_t idx = first; idx < first + ranges_per_flush; ++idx) {
            std::snprintf(line, sizeof line,
                          "INSERT OR IGNORE INTO ranges (transfer_id, file_key, idx) VALUES "
                          "('%s', 'f0', %llu);\n"
                          "DELETE FROM partial_ranges WHERE transfer_id = '%s' AND file_key = "
                          "'f0' AND idx = %llu;\n",
                          t.c_str(), static_cast<unsigned long long>(idx), t.c_str(),
                          static_cast<unsigned long long>(idx));
            script += line;
        }
        script += "COMMIT;\n";
    }
    return script;
}

std::string parts_script(const Work& work) {
    std::string script = pragmas;
    char line[512];
    for (std::uint64_t part = 1; part <= work.parts; ++part) {
        std::snprintf(line, sizeof line,
                      "INSERT OR REPLACE INTO send_parts (send_id, file_key, part, etag, size) "
                      "VALUES ('%s', 'f0', %llu, '\"0123456789abcdef\"', %llu);\n",
                      work.send_id.c_str(), static_cast<unsigned long long>(part),
                      static_cast<unsigned long long>(range_bytes));
        script += line;
    }
    return script;
}

// Runs `sqlite3 DB < script` and returns its wall time, or a negative value on failure.
double run_shell(const std::filesystem::path& db, const std::filesystem::path& script_path,
                 const std::string& script) {
    {
        std::ofstream out(script_path, std::ios::binary);
        out << script;
        if (!out) return -1;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, script_path.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    std::string db_arg = db.string();
    char program[] = "sqlite3";
    char* argv[] = {program, db_arg.data(), nullptr};
    pid_t pid = 0;
    const auto start = Clock::now();
    const int spawned = posix_spawnp(&pid, "sqlite3", &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
        std::fprintf(stderr, "ledger_bench: cannot run sqlite3 (package sqlite3)\n");
        return -1;
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
    }
    const double elapsed = seconds_since(start);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "ledger_bench: sqlite3 failed on %s\n", script_path.c_str());
        return -1;
    }
    return elapsed;
}

void report(const char* what, std::uint64_t transactions, double ours_s, double shell_s) {
    const double ours = static_cast<double>(transactions) / ours_s;
    const double shell = static_cast<double>(transactions) / shell_s;
    std::printf("%-44s ours %10.0f tx/s   sqlite3 shell %10.0f tx/s   ratio %.2f\n", what, ours,
                shell, ours / shell);
}

}  // namespace

int main(int argc, char** argv) {
    std::filesystem::path dir;
    bool quick = false;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--dir" && i + 1 < argc) {
            dir = argv[++i];
        } else if (arg == "--quick") {
            quick = true;
        } else {
            std::fprintf(stderr, "usage: ledger_bench --dir DIR [--quick]\n");
            return 2;
        }
    }
    if (dir.empty()) {
        std::fprintf(stderr, "usage: ledger_bench --dir DIR [--quick]\n");
        return 2;
    }

    auto ledger = tundro::Ledger::open(dir);
    if (!ledger) {
        std::fprintf(stderr, "ledger_bench: %s\n", ledger.error().message().c_str());
        return 1;
    }
    // The shell works on its own ledger file, created with the same schema and pragmas.
    const std::filesystem::path shell_dir = dir / "shell";
    if (auto shell_ledger = tundro::Ledger::open(shell_dir); !shell_ledger) {
        std::fprintf(stderr, "ledger_bench: %s\n", shell_ledger.error().message().c_str());
        return 1;
    }
    const auto shell_db = shell_dir / tundro::ledger::file_name;

    // Rounds alternate between the two sides; the best round of each counts, which keeps
    // disk and scheduler noise out of the ratio.
    const int rounds = quick ? 1 : 3;
    const std::uint64_t flushes = quick ? 200 : 2000;
    const std::uint64_t parts = quick ? 1000 : 10000;
    double best[4] = {1e300, 1e300, 1e300,
                      1e300};  // ours ranges, shell ranges, ours parts, shell parts
    for (int round = 0; round < rounds; ++round) {
        // A fresh transfer and send each round, so earlier rounds and runs leave nothing to skip.
        const auto stamp =
            std::to_string(std::chrono::system_clock::now().time_since_epoch().count());
        const Work work{.transfer_id = "bench-t-" + stamp,
                        .send_id = "bench-s-" + stamp,
                        .flushes = flushes,
                        .parts = parts};
        double ours_ranges = 0;
        double ours_parts = 0;
        if (!run_ours(*ledger, work, ours_ranges, ours_parts)) return 1;
        const double shell_ranges =
            run_shell(shell_db, shell_dir / "ranges.sql", ranges_script(work));
        const double shell_parts = run_shell(shell_db, shell_dir / "parts.sql", parts_script(work));
        if (shell_ranges < 0 || shell_parts < 0) return 1;
        const double times[4] = {ours_ranges, shell_ranges, ours_parts, shell_parts};
        for (int i = 0; i < 4; ++i)
            best[i] = std::min(best[i], times[i]);
    }
    std::filesystem::remove(shell_dir / "ranges.sql");
    std::filesystem::remove(shell_dir / "parts.sql");

    std::printf(
        "ledger_bench: %llu flushes of %llu ranges, %llu parts, best of %d rounds (WAL, "
        "synchronous NORMAL)\n",
        static_cast<unsigned long long>(flushes), static_cast<unsigned long long>(ranges_per_flush),
        static_cast<unsigned long long>(parts), rounds);
    report("add_ranges (64 finished + 1 partial)", flushes, best[0], best[1]);
    report("add_send_part (one per part)", parts, best[2], best[3]);
    return 0;
}
