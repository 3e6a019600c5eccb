/*
 * Drives a reply cache by hand to check how it tells a new call from a repeat. A call enters
 * through begin, which reports it as fresh, running or done, and leaves through finish, which
 * stores the reply and passes it to a waiting repeat. Each test makes its own cache, so nothing
 * carries over between them.
 */
#include "nfs/drc.h"

#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

namespace tundro::nfs {
namespace {

// The fixed peer, program and procedure make two keys equal when xid and args match, so a test can
// vary one part at a time.
DrcKey key(std::uint32_t xid, std::uint64_t args = 1) {
    return {xid, Peer{0x7f000001, 800}, 100003, 3, 12, args};
}

std::vector<std::byte> reply(const std::string& s) {
    std::vector<std::byte> out;
    for (char c : s)
        out.push_back(static_cast<std::byte>(c));
    return out;
}

TEST(DuplicateCache, AnswersRepeatsWithTheFirstReply) {
    DuplicateCache cache(8);
    std::vector<std::string> waited;
    auto waiter = [&](std::span<const std::byte> r) {
        waited.emplace_back(reinterpret_cast<const char*>(r.data()), r.size());
    };
    EXPECT_TRUE(std::holds_alternative<DuplicateCache::Fresh>(cache.begin(key(1), waiter)));
    // A repeat while the first runs waits for its reply.
    EXPECT_TRUE(std::holds_alternative<DuplicateCache::Running>(cache.begin(key(1), waiter)));
    // Both begins passed the waiter, yet one entry is expected: the fresh caller is not called
    // back, only the repeat.
    cache.finish(key(1), reply("first"));
    EXPECT_EQ(waited, std::vector<std::string>{"first"});
    const auto again = cache.begin(key(1), waiter);
    ASSERT_TRUE(std::holds_alternative<DuplicateCache::Done>(again));
    EXPECT_EQ(std::get<DuplicateCache::Done>(again).reply, reply("first"));

    // Same xid with other arguments, another peer or another procedure is another call.
    EXPECT_TRUE(std::holds_alternative<DuplicateCache::Fresh>(cache.begin(key(1, 2), waiter)));
    auto other_peer = key(1);
    other_peer.peer.port = 801;
    EXPECT_TRUE(std::holds_alternative<DuplicateCache::Fresh>(cache.begin(other_peer, waiter)));
    auto other_proc = key(1);
    other_proc.proc = 13;
    EXPECT_TRUE(std::holds_alternative<DuplicateCache::Fresh>(cache.begin(other_proc, waiter)));
}

TEST(DuplicateCache, ForgetsTheOldestFinishedBeyondItsCapacity) {
    DuplicateCache cache(2);
    auto none = [](std::span<const std::byte>) {};
    for (std::uint32_t xid = 1; xid <= 3; ++xid) {
        cache.begin(key(xid), none);
        cache.finish(key(xid), reply("r"));
    }
    // With room for 2, finishing 1, 2 and 3 drops 1. This begin starts 1 again, and 3 must still
    // be remembered afterwards.
    EXPECT_TRUE(std::holds_alternative<DuplicateCache::Fresh>(cache.begin(key(1), none)));
    EXPECT_TRUE(std::holds_alternative<DuplicateCache::Done>(cache.begin(key(3), none)));
}

}  // namespace
}  // namespace tundro::nfs
