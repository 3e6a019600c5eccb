// plan_bench ROOT [--quick]
//
// Plans a drop of ROOT/tree, a generated tree of 10 folders of 100 folders of 199 empty files
// (about 200,000 entries; made once and kept), and runs `find ROOT/tree -printf '%p %s\n' |
// LC_ALL=C sort` on it in the same run. Planning does more than find: it reads every entry's
// metadata without following links, cleans folder names, sorts the files and checks the bounds.
// Prints the best of three runs of each and the ratio ours / find. --quick uses a tenth of it.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "engine/send/plan.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

bool make_tree(const fs::path& tree, int tops, int subs, int files) {
    const fs::path done = tree / ".complete";
    if (fs::exists(done)) return true;
    std::error_code ec;
    fs::remove_all(tree, ec);
    for (int t = 0; t < tops; ++t) {
        for (int s = 0; s < subs; ++s) {
            const fs::path dir = tree / ("top" + std::to_string(t)) / ("sub" + std::to_string(s));
            fs::create_directories(dir, ec);
            if (ec) return false;
            for (int f = 0; f < files; ++f) {
                const std::string name = dir / ("clip" + std::to_string(f) + ".mov");
                const int fd = ::open(name.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
                if (fd < 0) return false;
                ::close(fd);
            }
        }
    }
    // A hidden marker: planning leaves it out.
    const int fd = ::open(done.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    if (fd >= 0) ::close(fd);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: plan_bench ROOT [--quick]\n");
        return 2;
    }
    const bool quick = argc > 2 && std::string_view(argv[2]) == "--quick";
    const fs::path tree = fs::path(argv[1]) / (quick ? "tree-quick" : "tree");
    const int subs = quick ? 10 : 100;
    if (!make_tree(tree, 10, subs, 199)) {
        std::fprintf(stderr, "plan_bench: cannot make the tree under %s\n", argv[1]);
        return 1;
    }

    double ours = 1e9;
    double theirs = 1e9;
    std::size_t files = 0;
    const std::string find =
        "find '" + tree.string() + "' -printf '%p %s\\n' | LC_ALL=C sort > /dev/null";
    for (int round = 0; round < 3; ++round) {
        auto start = Clock::now();
        const fs::path paths[] = {tree};
        const auto plan = tundro::send::plan_drop(paths);
        ours = std::min(ours, seconds_since(start));
        if (!plan) {
            std::fprintf(stderr, "plan_bench: %s\n", plan.error().message().c_str());
            return 1;
        }
        files = plan->files.size();

        start = Clock::now();
        if (std::system(find.c_str()) != 0) {
            std::fprintf(stderr, "plan_bench: find failed\n");
            return 1;
        }
        theirs = std::min(theirs, seconds_since(start));
    }
    std::printf("plan_bench: %zu files in %d folders\n", files, 10 + 10 * subs);
    std::printf("  plan_drop            %8.3f s\n", ours);
    std::printf("  find | LC_ALL=C sort %8.3f s\n", theirs);
    std::printf("  ratio ours/find      %8.2f\n", ours / theirs);
    return 0;
}
