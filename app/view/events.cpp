/*
 * Rewrites the file lists in a View as differences from those of the last event. A first pass over
 * the transfers settles the short differences and collects the lists that must go whole; a second
 * spends the entry budget on these, longest waiting first. Both record in a new map what the page
 * will hold, the base for the next call.
 */
#include "app/view/events.h"

#include <algorithm>
#include <vector>

namespace tundro::view {

using nlohmann::ordered_json;

ordered_json ViewEvents::next(ordered_json view) {
    const std::uint64_t seq = ++seq_;
    std::map<std::string, ordered_json, std::less<>> sent;
    std::map<std::string, std::uint64_t, std::less<>> waiting;
    // Lists to go whole: the transfer's files, its id, and since when it waits.
    struct Whole {
        ordered_json* files;
        std::string id;
        std::uint64_t since;
    };
    std::vector<Whole> wholes;
    if (auto transfers = view.find("transfers"); transfers != view.end() && transfers->is_array()) {
        for (auto& t : *transfers) {
            const auto id = t.find("id");
            const auto files = t.find("files");
            if (id == t.end() || !id->is_string() || files == t.end() || !files->is_array())
                continue;
            const auto& key = id->get_ref<const std::string&>();
            const auto before = files_.find(key);
            if (before != files_.end() && before->second.size() == files->size()) {
                ordered_json changed = ordered_json::array();
                // Entries are compared by position: with 3 of 200 changed, 3 pairs go out; with
                // 101 changed, the whole list does.
                for (std::size_t i = 0; i < files->size(); ++i) {
                    if ((*files)[i] != before->second[i])
                        changed.push_back(ordered_json::array({i, (*files)[i]}));
                }
                // Past half the list the whole list is shorter.
                if (changed.size() * 2 <= files->size()) {
                    // The full list must be saved as the next base before its place in the View is
                    // overwritten.
                    sent.emplace(key, std::move(*files));
                    *files = ordered_json{{"changed", std::move(changed)}};
                    continue;
                }
            }
            const auto w = waiting_.find(key);
            wholes.push_back({&*files, key, w != waiting_.end() ? w->second : seq});
        }
    }
    std::ranges::stable_sort(wholes, {}, &Whole::since);
    std::size_t budget = kWholeFiles;
    bool any = false;
    for (auto& w : wholes) {
        const auto size = w.files->size();
        if (!any || size <= budget) {
            any = true;
            // The first list may exceed the budget; min keeps the unsigned subtraction from
            // wrapping.
            budget -= std::min(budget, size);
            sent.emplace(w.id, *w.files);
            continue;
        }
        // The page still holds the list it was last sent, if any: that stays the base.
        if (const auto before = files_.find(w.id); before != files_.end()) {
            *w.files = ordered_json{{"changed", ordered_json::array()}};
            sent.emplace(w.id, std::move(before->second));
        } else {
            *w.files = ordered_json{{"later", true}};
        }
        waiting.emplace(w.id, w.since);
    }
    // Replacing both maps forgets transfers that have left the View.
    files_ = std::move(sent);
    waiting_ = std::move(waiting);
    view["event_seq"] = seq;
    return view;
}

}  // namespace tundro::view
