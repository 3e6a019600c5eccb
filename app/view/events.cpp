#include "app/view/events.h"

namespace tundro::view {

using nlohmann::ordered_json;

ordered_json ViewEvents::next(ordered_json view) {
    std::map<std::string, ordered_json, std::less<>> sent;
    if (auto transfers = view.find("transfers"); transfers != view.end() && transfers->is_array()) {
        for (auto& t : *transfers) {
            const auto id = t.find("id");
            const auto files = t.find("files");
            if (id == t.end() || !id->is_string() || files == t.end() || !files->is_array())
                continue;
            const auto& key = id->get_ref<const std::string&>();
            ordered_json list = std::move(*files);
            const auto before = files_.find(key);
            if (before != files_.end() && before->second.size() == list.size()) {
                ordered_json changed = ordered_json::array();
                for (std::size_t i = 0; i < list.size(); ++i) {
                    if (list[i] != before->second[i])
                        changed.push_back(ordered_json::array({i, list[i]}));
                }
                // Past half the list the whole list is shorter.
                if (changed.size() * 2 <= list.size())
                    *files = ordered_json{{"changed", std::move(changed)}};
                else
                    *files = list;
            } else {
                *files = list;
            }
            sent.emplace(key, std::move(list));
        }
    }
    files_ = std::move(sent);
    view["event_seq"] = ++seq_;
    return view;
}

}  // namespace tundro::view
