/*
 * Answers lock questions from a guarded in-memory table and asks the lock server only when the
 * table cannot decide. A change goes through a table lookup, a per-file mutex, a second lookup and
 * a bounded take, whose outcome is written back to the table. Polling replaces the other users'
 * locks, while the tick renews or gives back held ones. The table's guard is let go before each
 * call to the server, so lookups need not wait for it.
 */
#include "drive/drivefs/locks.h"

#include <algorithm>
#include <chrono>

namespace tundro::drivefs {

namespace {

std::int64_t system_unix_now() {
    const auto s = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
    return s < 0 ? 0 : s;
}

}  // namespace

std::shared_ptr<Locks> Locks::create(std::shared_ptr<LockServer> server, helper::LockTimings times,
                                     LockClocks clocks) {
    // An empty std::function throws when called, and `expired` calls this one without checking.
    if (!clocks.unix_now) clocks.unix_now = system_unix_now;
    return std::make_shared<Locks>(Key{}, std::move(server), times, std::move(clocks));
}

Locks::Locks(Key, std::shared_ptr<LockServer> server, helper::LockTimings times, LockClocks clocks)
    : server_(std::move(server)), times_(times), clocks_(std::move(clocks)) {}

bool Locks::expired(const Lock& lock) const {
    // 0 means the lock has no end. The end itself counts as expired: a lock with expires_at 100
    // still holds at 99 and is over at 100.
    return lock.expires_at != 0 && clocks_.unix_now() >= lock.expires_at;
}

Locks::FastAnswer Locks::fast(const std::string& file_id) {
    FastAnswer answer;
    {
        auto t = table_.lock();
        // Another user's live lock outranks a held entry for the same file; an expired one is
        // passed over, so the held entry can still grant. A grant also stamps last_use, from which
        // `tick` measures idleness.
        if (const auto o = t->others.find(file_id); o != t->others.end() && !expired(o->second)) {
            answer = {Fast::held_by_other, o->second.user_name};
        } else if (const auto h = t->held.find(file_id); h != t->held.end()) {
            h->second.last_use = clocks_.now();
            answer = {Fast::granted, {}};
        }
    }
    if (answer.kind == Fast::held_by_other) wake_.notify();
    return answer;
}

std::shared_ptr<std::mutex> Locks::turn_of(const std::string& file_id) {
    auto turns = turns_.lock();
    // Entries stay in the map once made, so callers for the same file meet on the same mutex.
    auto& turn = (*turns)[file_id];
    if (!turn) turn = std::make_shared<std::mutex>();
    return turn;
}

Taken Locks::take_within(const std::string& file_id, std::chrono::nanoseconds limit,
                         std::stop_token stop) {
    // The server's wait ends at the limit: a take abandoned there leaves no request behind.
    const auto deadline = clocks_.clock->after(limit, std::move(stop));
    return server_->take(file_id, deadline.token());
}

std::expected<void, Refusal> Locks::before_change(const std::string& file_id) {
    const auto answer_of = [](const FastAnswer& a) -> std::optional<std::expected<void, Refusal>> {
        if (a.kind == Fast::granted) return std::expected<void, Refusal>{};
        if (a.kind == Fast::held_by_other) return std::unexpected(Refusal{a.by});
        return std::nullopt;
    };
    if (auto a = answer_of(fast(file_id))) return *a;
    const auto turn = turn_of(file_id);
    const std::scoped_lock hold(*turn);
    // The table may have changed while this call waited its turn. Of two first changes to one
    // file, the second finds the entry left by the first here and sends no request.
    if (auto a = answer_of(fast(file_id))) return *a;

    const auto taken = take_within(file_id, times_.gate_limit, {});
    if (taken.kind == Taken::Kind::held_by_other) {
        {
            auto t = table_.lock();
            t->others[file_id] = taken.lock;
            ++t->version;
        }
        wake_.notify();
        return std::unexpected(Refusal{taken.lock.user_name});
    }
    auto t = table_.lock();
    // An undecided take also lets the change through, but is held as unconfirmed; a later `tick`
    // can confirm it or hand the file to the other user.
    t->held[file_id] = Held{clocks_.now(), taken.kind == Taken::Kind::granted};
    if (t->others.erase(file_id) > 0) ++t->version;
    return {};
}

std::vector<Lock> Locks::others() const {
    std::vector<Lock> out;
    {
        const auto t = table_.lock();
        for (const auto& [_, lock] : t->others) {
            if (!expired(lock)) out.push_back(lock);
        }
    }
    // Sorted on the copy, after the guard is released.
    std::ranges::stable_sort(out, [](const Lock& a, const Lock& b) {
        if (a.since != b.since) return a.since < b.since;
        return a.entry_id < b.entry_id;
    });
    return out;
}

void Locks::release_all() {
    std::vector<std::string> ids;
    {
        auto t = table_.lock();
        for (const auto& [id, _] : t->held)
            ids.push_back(id);
        // Cleared before the server is told, so the table stops granting these files first.
        t->held.clear();
    }
    if (!ids.empty()) server_->release(ids);
}

void Locks::poll(std::stop_token stop) {
    const auto list = server_->list(std::move(stop));
    // No list is not an empty list: the locks already known stay in force.
    if (!list) return;
    std::map<std::string, Lock> fresh;
    for (const auto& lock : *list) {
        if (lock.mine || expired(lock)) continue;
        fresh[lock.entry_id] = lock;
    }
    auto t = table_.lock();
    // An equal list leaves the version alone, so watchers of the number see no false change.
    if (fresh != t->others) {
        t->others = std::move(fresh);
        ++t->version;
    }
}

void Locks::tick(const std::set<std::string>& busy, std::stop_token stop) {
    std::vector<std::string> keep;
    std::vector<std::string> give_back;
    {
        const auto t = table_.lock();
        const auto now = clocks_.now();
        for (const auto& [id, h] : t->held) {
            // Busy files are kept whatever their age. With an idle_release of 60s, a file last
            // used 59s ago is renewed and one at exactly 60s is given back.
            if (busy.contains(id) || now - h.last_use < times_.idle_release) {
                keep.push_back(id);
            } else {
                give_back.push_back(id);
            }
        }
    }
    if (!give_back.empty()) {
        {
            auto t = table_.lock();
            for (const auto& id : give_back)
                t->held.erase(id);
        }
        server_->release(give_back);
    }
    for (const auto& id : keep) {
        if (stop.stop_requested()) return;
        const auto taken = take_within(id, times_.renew_limit, stop);
        auto t = table_.lock();
        if (taken.kind == Taken::Kind::granted) {
            // The entry may have been released during the take, so it is looked up again and not
            // recreated. An undecided renewal leaves the entry as it was.
            if (const auto h = t->held.find(id); h != t->held.end()) h->second.confirmed = true;
        } else if (taken.kind == Taken::Kind::held_by_other) {
            t->held.erase(id);
            t->others[id] = taken.lock;
            ++t->version;
        }
    }
}

std::uint64_t Locks::version() const {
    return table_.lock()->version;
}

std::map<std::string, bool> Locks::held() const {
    std::map<std::string, bool> out;
    const auto t = table_.lock();
    for (const auto& [id, h] : t->held)
        out[id] = h.confirmed;
    return out;
}

PathGate::PathGate(std::map<std::string, std::string> file_ids, std::shared_ptr<Locks> locks)
    : file_ids_(std::move(file_ids)), locks_(std::move(locks)) {}

std::expected<void, Refusal> PathGate::before_change(const std::string& path) {
    const auto it = file_ids_.find(path);
    // A path without a file id has no lock to ask for, so its change passes.
    if (it == file_ids_.end()) return {};
    return locks_->before_change(it->second);
}

std::set<std::string> PathGate::entries(const std::set<std::string>& paths) const {
    std::set<std::string> out;
    for (const auto& p : paths) {
        if (const auto it = file_ids_.find(p); it != file_ids_.end()) out.insert(it->second);
    }
    return out;
}

}  // namespace tundro::drivefs
