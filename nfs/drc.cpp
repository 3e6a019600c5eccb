/*
 * Decides whether a call offered to begin() runs, waits for a first run, or gets a kept reply. The
 * first begin() with a key makes an unfinished entry, later ones add waiters to it, and finish()
 * stores the reply and marks the entry done. One lock covers entries and done_order together.
 */
#include "nfs/drc.h"

#include <string_view>

namespace tundro::nfs {

namespace {

std::size_t mix(std::size_t seed, std::uint64_t v) {
    return seed ^
           (std::hash<std::uint64_t>{}(v) + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2));
}

}  // namespace

DrcKey drc_key(const Call& call) {
    const auto& h = call.header;
    const std::string_view args(reinterpret_cast<const char*>(h.args.data()), h.args.size());
    return {h.xid, call.peer, h.prog, h.vers, h.proc, std::hash<std::string_view>{}(args)};
}

std::size_t DuplicateCache::Hash::operator()(const DrcKey& k) const {
    std::size_t seed = k.xid;
    seed = mix(seed, (std::uint64_t{k.peer.address} << 16) | k.peer.port);
    seed = mix(seed, (std::uint64_t{k.prog} << 32) | k.proc);
    seed = mix(seed, k.vers);
    return mix(seed, k.args_hash);
}

std::variant<DuplicateCache::Fresh, DuplicateCache::Running, DuplicateCache::Done>
DuplicateCache::begin(const DrcKey& key, Waiter waiter) {
    auto state = state_.lock();
    // Look-up and insert are one step under the lock, so of two equal calls arriving together just
    // one gets Fresh.
    auto [it, inserted] = state->entries.try_emplace(key);
    if (inserted) return Fresh{};
    if (it->second.done) return Done{it->second.reply};
    it->second.waiters.push_back(std::move(waiter));
    return Running{};
}

void DuplicateCache::finish(const DrcKey& key, std::span<const std::byte> reply) {
    std::vector<Waiter> waiters;
    {
        auto state = state_.lock();
        auto it = state->entries.find(key);
        if (it == state->entries.end()) return;
        it->second.done = true;
        it->second.reply.assign(reply.begin(), reply.end());
        waiters = std::move(it->second.waiters);
        state->done_order.push_back(key);
        // Only finished entries are evicted, oldest first; a running one keeps its waiters.
        while (state->done_order.size() > capacity_) {
            state->entries.erase(state->done_order.front());
            state->done_order.pop_front();
        }
    }
    // Run outside the lock, since a waiter may write to a socket.
    for (auto& w : waiters)
        w(reply);
}

}  // namespace tundro::nfs
