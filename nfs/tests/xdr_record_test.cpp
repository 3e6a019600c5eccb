/*
 * Checks the XDR codec by reading back what the writer wrote and by decoding malformed bytes, and
 * the record assembler by feeding it streams cut up in different ways. The record tests offer
 * bytes to feed(), drop as many as it says it used, and call take() once ready() is true. The last
 * two tests also write fragment bodies straight into the assembler through fragment_space() and
 * commit().
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "nfs/record.h"
#include "nfs/xdr.h"

namespace tundro::nfs {
namespace {

std::vector<std::byte> bytes(std::initializer_list<int> values) {
    std::vector<std::byte> out;
    for (int v : values)
        out.push_back(static_cast<std::byte>(v));
    return out;
}

TEST(Xdr, RoundTripsEveryKind) {
    std::vector<std::byte> buf;
    XdrWriter w(buf);
    w.u32(0xdeadbeef);
    w.i32(-2);
    w.u64(0x0102030405060708ULL);
    w.boolean(true);
    w.string("abcde");
    w.opaque({});
    EXPECT_EQ(buf.size() % 4, 0U);

    XdrReader r(buf);
    EXPECT_EQ(r.u32(), 0xdeadbeefU);
    EXPECT_EQ(r.i32(), -2);
    EXPECT_EQ(r.u64(), 0x0102030405060708ULL);
    EXPECT_TRUE(r.boolean());
    EXPECT_EQ(r.string(16), "abcde");
    EXPECT_TRUE(r.opaque(0).empty());
    EXPECT_TRUE(r.done());
}

TEST(Xdr, MalformedInputFailsTheReader) {
    struct Case {
        const char* what;
        std::vector<std::byte> data;
        void (*decode)(XdrReader&);
    };
    // The nine-byte opaque carries its full padding, so the cap of 8 alone rejects it. The length
    // 0xfffffffe pads to 2^32 in a 64-bit size_t, far above the 4 bytes left, and the cap of
    // SIZE_MAX leaves it to that bounds check. A one-byte string needs 4 bytes with its padding
    // but finds 1.
    const Case cases[] = {
        {"short word", bytes({0, 0, 1}), [](XdrReader& r) { r.u32(); }},
        {"short u64", bytes({0, 0, 0, 1, 0, 0}), [](XdrReader& r) { r.u64(); }},
        {"boolean 2", bytes({0, 0, 0, 2}), [](XdrReader& r) { r.boolean(); }},
        {"opaque over its cap", bytes({0, 0, 0, 9, 1, 2, 3, 4, 5, 6, 7, 8, 9, 0, 0, 0}),
         [](XdrReader& r) { r.opaque(8); }},
        {"opaque longer than the data", bytes({0, 0, 0, 8, 1, 2, 3, 4}),
         [](XdrReader& r) { r.opaque(64); }},
        {"length near 2^32", bytes({0xff, 0xff, 0xff, 0xfe, 1, 2, 3, 4}),
         [](XdrReader& r) { r.opaque(SIZE_MAX); }},
        {"padding missing", bytes({0, 0, 0, 1, 7}), [](XdrReader& r) { r.string(4); }},
    };
    for (const auto& c : cases) {
        XdrReader r(c.data);
        c.decode(r);
        EXPECT_FALSE(r.ok()) << c.what;
        // The over-cap case still has unread bytes here, so its zero comes from the failed state
        // and not from running out of data.
        EXPECT_EQ(r.u32(), 0U) << c.what << ": a failed reader yields zeros";
    }
}

// Splits payload into fragments of at most the given size, which must not be 0 or the loop would
// not advance. An empty payload gives no bytes at all, not even a header.
std::vector<std::byte> framed(const std::string& payload, std::size_t fragment) {
    std::vector<std::byte> wire;
    XdrWriter w(wire);
    for (std::size_t at = 0; at < payload.size(); at += fragment) {
        const auto n = std::min(fragment, payload.size() - at);
        // The top bit marks the last fragment and the low 31 bits hold the length. 32 bytes cut by
        // 11 give lengths 11, 11 and 10, the last header being 0x8000000a.
        w.u32((at + n >= payload.size() ? 0x8000'0000U : 0) | static_cast<std::uint32_t>(n));
        for (std::size_t i = 0; i < n; ++i)
            wire.push_back(static_cast<std::byte>(payload[at + i]));
    }
    return wire;
}

std::string text(const std::vector<std::byte>& b) {
    return {reinterpret_cast<const char*>(b.data()), b.size()};
}

TEST(Records, AssemblesFragmentsFedInAnyPieces) {
    const std::string one = "first record, in three fragments";
    const std::string two = "second";
    auto wire = framed(one, 11);
    const auto more = framed(two, 100);
    wire.insert(wire.end(), more.begin(), more.end());
    // Every split point of the stream, fed byte by byte and in two halves.
    for (std::size_t piece : {std::size_t{1}, std::size_t{3}, wire.size() / 2, wire.size()}) {
        RecordAssembler a(1024);
        std::vector<std::string> got;
        std::span<const std::byte> rest(wire);
        while (!rest.empty()) {
            auto chunk = rest.first(std::min(piece, rest.size()));
            // One chunk can hold the end of a record and the start of the next, so what feed()
            // leaves over is offered again after the finished record is taken.
            while (!chunk.empty()) {
                const auto used = a.feed(chunk);
                ASSERT_TRUE(used.has_value());
                chunk = chunk.subspan(*used);
                if (a.ready()) got.push_back(text(a.take()));
            }
            rest = rest.subspan(std::min(piece, rest.size()));
        }
        EXPECT_EQ(got, (std::vector<std::string>{one, two})) << "pieces of " << piece;
    }
}

TEST(Records, RefusesRecordsOverTheCap) {
    // One fragment over the cap, and fragments that add up past it.
    for (std::size_t fragment : {std::size_t{200}, std::size_t{40}}) {
        // The 150 bytes pass the cap of 100 in a single header, or at the third fragment of 40,
        // when the sum reaches 120.
        RecordAssembler a(100);
        const auto wire = framed(std::string(150, 'x'), fragment);
        std::span<const std::byte> rest(wire);
        bool refused = false;
        while (!rest.empty() && !refused) {
            const auto used = a.feed(rest);
            if (!used) {
                refused = true;
                break;
            }
            rest = rest.subspan(*used);
        }
        EXPECT_TRUE(refused) << "fragments of " << fragment;
    }
    // A header claiming 2^31-1 bytes is refused before anything is allocated.
    RecordAssembler a(1 << 20);
    EXPECT_FALSE(a.feed(bytes({0xff, 0xff, 0xff, 0xff})).has_value());
}

TEST(Records, FillsLargeFragmentsInPlace) {
    const std::string payload(5000, 'w');
    const auto wire = framed(payload, 3000);
    RecordAssembler a(10000);
    std::span<const std::byte> rest(wire);
    // Header of the first fragment, then its body straight into the record in two writes.
    rest = rest.subspan(*a.feed(rest.first(4)));
    ASSERT_EQ(a.fragment_left(), 3000U);
    auto space = a.fragment_space();
    std::memcpy(space.data(), rest.data(), 1000);
    a.commit(1000);
    rest = rest.subspan(1000);
    // The space is asked for again after a commit, as it now starts behind the committed bytes:
    // 3000 - 1000 leaves 2000.
    space = a.fragment_space();
    ASSERT_EQ(space.size(), 2000U);
    std::memcpy(space.data(), rest.data(), 2000);
    a.commit(2000);
    rest = rest.subspan(2000);
    EXPECT_FALSE(a.ready());
    rest = rest.subspan(*a.feed(rest));
    ASSERT_TRUE(a.ready());
    EXPECT_EQ(text(a.take()), payload);
    EXPECT_TRUE(rest.empty());
}

// A record of many tiny fragments must not copy what it holds once per fragment: the record's
// storage moves a few times, not once per fragment.
TEST(Records, ManyTinyFragmentsMoveTheRecordRarely) {
    constexpr std::size_t kFragments = 20000;
    RecordAssembler a(1 << 20);
    const std::byte* storage = nullptr;
    std::size_t moves = 0;
    for (std::size_t i = 0; i < kFragments; ++i) {
        const bool last = i + 1 == kFragments;
        ASSERT_EQ(a.feed(bytes({last ? 0x80 : 0, 0, 0, 1})), 4U);
        const auto space = a.fragment_space();
        ASSERT_EQ(space.size(), 1U);
        space[0] = static_cast<std::byte>('a' + i % 26);
        // The space begins where byte i goes, so i bytes back is the start of the record, and a
        // new address means the storage moved. The first pass counts as a move too, as storage
        // starts out null.
        const auto* start = space.data() - i;
        if (start != storage) ++moves;
        storage = start;
        a.commit(1);
    }
    ASSERT_TRUE(a.ready());
    const auto record = a.take();
    ASSERT_EQ(record.size(), kFragments);
    EXPECT_EQ(record[kFragments - 1], static_cast<std::byte>('a' + (kFragments - 1) % 26));
    // Doubling from 1 byte passes 20000 after 15 moves, well under 64, while growing for each
    // fragment could take thousands.
    EXPECT_LT(moves, 64U);
}

}  // namespace
}  // namespace tundro::nfs
