#include "drive/cache/open_files.h"

#include <vector>

namespace tundro::cache {

void OpenFiles::used(const Member* key, const std::weak_ptr<Member>& member) {
    std::vector<Entry> victims;
    {
        auto s = state_.lock();
        if (const auto it = s->where.find(key); it != s->where.end()) {
            s->order.splice(s->order.begin(), s->order, it->second);
        } else {
            s->order.push_front(Entry{key, member});
            s->where[key] = s->order.begin();
        }
        // `key` is first, so it is never its own victim.
        while (s->order.size() > most_) {
            victims.push_back(std::move(s->order.back()));
            s->where.erase(victims.back().key);
            s->order.pop_back();
        }
    }
    // Closing may flush and sync: never under the lock every file's use takes.
    for (auto& v : victims) {
        const auto m = v.member.lock();
        if (!m || m->close_idle()) continue;
        // In use: it stays open and counted, as the most recent.
        auto s = state_.lock();
        if (!s->where.contains(v.key)) {
            s->order.push_front(std::move(v));
            s->where[s->order.front().key] = s->order.begin();
        }
    }
}

void OpenFiles::gone(const Member* key) {
    auto s = state_.lock();
    if (const auto it = s->where.find(key); it != s->where.end()) {
        s->order.erase(it->second);
        s->where.erase(it);
    }
}

std::size_t OpenFiles::open() const {
    return state_.lock()->order.size();
}

}  // namespace tundro::cache
