// The files of mounted projects that other people have open, gathered from every project's
// last status, oldest first.
#include <algorithm>
#include <ranges>

#include "app/live/drive.h"

namespace tundro::live {

std::vector<drive::OpenByOther> open_by_others(const projects::MainState& main) {
    std::vector<drive::OpenByOther> out;
    for (const auto& status : main.drive.statuses | std::views::values) {
        out.insert(out.end(), status.open_by_others.begin(), status.open_by_others.end());
    }
    std::ranges::stable_sort(out, [](const auto& a, const auto& b) {
        if (a.since != b.since) return a.since < b.since;
        return a.path < b.path;  // byte order: a prefix sorts first
    });
    return out;
}

}  // namespace tundro::live
