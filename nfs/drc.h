// The duplicate-request cache: a client that resends a call after a lost connection gets the
// first answer again instead of a second run, which matters for calls that change state and
// would answer differently the second time (a retried REMOVE would say NOENT).
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <span>
#include <unordered_map>
#include <variant>
#include <vector>

#include "base/guarded.h"
#include "nfs/rpc.h"

namespace tundro::nfs {

struct DrcKey {
    std::uint32_t xid = 0;
    Peer peer;
    std::uint32_t prog = 0;
    std::uint32_t vers = 0;
    std::uint32_t proc = 0;
    std::uint64_t args_hash = 0;
    bool operator==(const DrcKey&) const = default;
};

DrcKey drc_key(const Call& call);

class DuplicateCache {
  public:
    // Receives the reply of a call that was running when its duplicate arrived.
    using Waiter = std::move_only_function<void(std::span<const std::byte> reply)>;

    struct Fresh {};    // first sight: run the call, then finish()
    struct Running {};  // the first is still running; the waiter gets its reply
    struct Done {
        std::vector<std::byte> reply;
    };

    explicit DuplicateCache(std::size_t capacity) : capacity_(capacity) {}

    std::variant<Fresh, Running, Done> begin(const DrcKey& key, Waiter waiter);
    // Keeps the reply (a sealed record) and hands it to the waiters of duplicates.
    void finish(const DrcKey& key, std::span<const std::byte> reply);

  private:
    struct Hash {
        std::size_t operator()(const DrcKey& k) const;
    };
    struct Entry {
        bool done = false;
        std::vector<std::byte> reply;
        std::vector<Waiter> waiters;
    };

    struct State {
        std::unordered_map<DrcKey, Entry, Hash> entries;
        std::deque<DrcKey> done_order;  // finished entries, oldest first, for eviction
    };

    std::size_t capacity_;
    base::Guarded<State> state_;
};

}  // namespace tundro::nfs
