// Calls decoded and dispatched as the server does, without sockets: RPC outcomes, portmap,
// mount and the NFS procedures' statuses and listings.
#include "nfs/rpc.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <deque>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "nfs/mount.h"
#include "nfs/nfs3.h"
#include "nfs/portmap.h"
#include "nfs/testing/memory_fs.h"

namespace tundro::nfs {
namespace {

constexpr std::uint32_t kNfs = 100003;
constexpr std::uint32_t kMnt = 100005;
constexpr std::uint32_t kPmap = 100000;

// The defaults form a valid NULL procedure call to NFS version 3 with AUTH_SYS credentials. A test
// names only the fields it changes, so each case departs from a good call in known places.
struct CallShape {
    std::uint32_t rpcvers = 2;
    std::uint32_t prog = kNfs;
    std::uint32_t vers = 3;
    std::uint32_t proc = 0;
    std::uint32_t cred_flavor = 1;
    // Has an effect only while cred_flavor is 1, because other flavors are sent with an empty
    // body.
    bool bad_cred_body = false;
    std::uint32_t verf_flavor = 0;
};

// Runs calls through the real decoder and dispatcher against a file system in memory. Members are
// initialized in the order they are declared, so fs must stay above mount and nfs, which are built
// from it. The programs array points at members, so a copied harness would still dispatch to the
// original.
struct Harness {
    explicit Harness(Capabilities caps = Capabilities::read_write)
        : fs(std::make_shared<testing::MemoryFs>(caps)), mount(fs), nfs(fs, 1 << 20, 7) {}

    // The reply after its record mark and xid.
    std::vector<std::byte> call(const CallShape& shape, const std::vector<std::byte>& args = {}) {
        std::vector<std::byte> record;
        XdrWriter w(record);
        // The xid, then message type 0 for a call. The value 99 does not matter to the tests, as
        // the xid is cut off the reply.
        w.u32(99);
        w.u32(0);
        w.u32(shape.rpcvers);
        w.u32(shape.prog);
        w.u32(shape.vers);
        w.u32(shape.proc);
        w.u32(shape.cred_flavor);
        std::vector<std::byte> cred;
        if (shape.cred_flavor == 1) {
            XdrWriter c(cred);
            // An AUTH_SYS body in order: stamp, machine name, user id, group id and the number of
            // further groups. No group ids follow the count.
            c.u32(0);
            c.string("host");
            c.u32(::geteuid());
            c.u32(0);
            c.u32(shape.bad_cred_body ? 17 : 0);  // more groups than AUTH_SYS allows
        }
        // The body is built separately because XDR puts its length in front of it.
        w.opaque(cred);
        w.u32(shape.verf_flavor);
        w.u32(0);
        // The arguments are appended as they are, so a test can send too few or malformed ones.
        record.insert(record.end(), args.begin(), args.end());
        const auto header = decode_call(record);
        EXPECT_TRUE(header.has_value());
        const auto reply = dispatch(programs, Call{*header, Peer{0x7f000001, 700}});
        // Skips 4 bytes of record mark and 4 of xid. The bulk data a reply may hold apart from its
        // head is joined on, so readers see the bytes as they would arrive.
        std::vector<std::byte> out(reply.head.begin() + 8, reply.head.end());
        out.insert(out.end(), reply.payload.get(), reply.payload.get() + reply.payload_size);
        return out;
    }

    // The results of a successful accepted reply; the harness keeps the bytes they point into.
    XdrReader results(std::vector<std::byte> reply) {
        // A deque leaves its elements in place when it grows at the end, so readers returned
        // earlier stay valid while more calls are made. The bytes live as long as the harness.
        const auto& kept = kept_.emplace_back(std::move(reply));
        XdrReader r(kept);
        // The words read here are 1 for a reply, 0 for accepted, the verifier's flavor and body,
        // and accept_stat 0 for success. The reader returned then stands at the procedure's own
        // results.
        EXPECT_EQ(r.u32(), 1U);
        EXPECT_EQ(r.u32(), 0U);
        r.u32();
        r.opaque(400);
        EXPECT_EQ(r.u32(), 0U) << "accept_stat";
        return r;
    }

    // Encodes the handle as a call argument: its length, its bytes and padding to a multiple of
    // four.
    std::vector<std::byte> fh(fileid3 id) {
        std::vector<std::byte> out;
        XdrWriter w(out);
        w.opaque(fs->id_to_fh(id).bytes());
        return out;
    }

    std::shared_ptr<testing::MemoryFs> fs;
    Portmap portmap{2049, {{kMountProgram, 3}, {kNfsProgram, 3}}};
    Mount mount;
    Nfs3 nfs;
    // The version and procedure checks of all three programs are reached through this one list, as
    // dispatch picks the program by the number in the call.
    std::array<Program*, 3> programs{&portmap, &mount, &nfs};
    std::deque<std::vector<std::byte>> kept_;
};

// Takes the first part by value and appends to that copy, so calls can be nested to build
// arguments from left to right.
std::vector<std::byte> cat(std::vector<std::byte> a, const std::vector<std::byte>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Each value becomes one XDR word of four bytes, highest byte first. A 64-bit argument therefore
// takes two values, the high half first.
std::vector<std::byte> words(std::initializer_list<std::uint32_t> values) {
    std::vector<std::byte> out;
    XdrWriter w(out);
    for (auto v : values)
        w.u32(v);
    return out;
}

std::vector<std::byte> str(std::string_view s) {
    std::vector<std::byte> out;
    XdrWriter w(out);
    w.string(s);
    return out;
}

TEST(Rpc, AnswersEachFailureWithItsReply) {
    struct Case {
        const char* what;
        CallShape shape;
        std::vector<std::uint32_t> expect;  // reply words after the xid
    };
    // An accepted reply reads 1, 0, two words of empty verifier, then accept_stat: NFS version 2
    // gives 1, 0, 0, 0, 2 for a version mismatch, then 3, 3 as the lowest and highest version
    // served. A denied reply starts 1, 1, followed by 0 and the RPC version range, or by 1 and the
    // reason: 1 for bad credentials, 3 for a bad verifier.
    const Case cases[] = {
        {"NULL", {.proc = 0}, {1, 0, 0, 0, 0}},
        {"AUTH_NONE", {.proc = 0, .cred_flavor = 0}, {1, 0, 0, 0, 0}},
        {"RPC version 3", {.rpcvers = 3}, {1, 1, 0, 2, 2}},
        {"unknown program", {.prog = 123456}, {1, 0, 0, 0, 1}},
        {"NFS version 2", {.vers = 2}, {1, 0, 0, 0, 2, 3, 3}},
        {"MOUNT version 1", {.prog = kMnt, .vers = 1}, {1, 0, 0, 0, 2, 3, 3}},
        {"portmap version 3", {.prog = kPmap, .vers = 3}, {1, 0, 0, 0, 2, 2, 2}},
        {"NFS procedure 22", {.proc = 22}, {1, 0, 0, 0, 3}},
        {"MOUNT procedure 6", {.prog = kMnt, .proc = 6}, {1, 0, 0, 0, 3}},
        {"GETATTR without a handle", {.proc = 1}, {1, 0, 0, 0, 4}},
        {"RPCSEC_GSS", {.cred_flavor = 6}, {1, 1, 1, 1}},
        {"AUTH_SYS with 17 groups", {.bad_cred_body = true}, {1, 1, 1, 1}},
        {"verifier of AUTH_SYS", {.verf_flavor = 1}, {1, 1, 1, 3}},
    };
    Harness h;
    for (const auto& c : cases) {
        const auto reply = h.call(c.shape);
        XdrReader r(reply);
        std::vector<std::uint32_t> got;
        // Reads to the end, so surplus words fail the comparison just as missing ones do.
        while (r.remaining() > 0)
            got.push_back(r.u32());
        EXPECT_EQ(got, c.expect) << c.what;
    }
}

TEST(Rpc, HeaderThatCannotBeReadIsNoCall) {
    // The record ends after the program number, in the middle of the fixed header.
    const auto short_record = words({1, 0, 2, kNfs});
    EXPECT_EQ(decode_call(short_record).error(), HeaderFault::unreadable);
    const auto reply_message = words({1, 1, 0, 0});
    EXPECT_EQ(decode_call(reply_message).error(), HeaderFault::not_call);
    // The last word claims 401 bytes of credentials, one more than the 400 RPC allows. The 404
    // bytes added below are 401 rounded up to a multiple of four.
    auto oversized_cred = words({1, 0, 2, kNfs, 3, 0, 1, 401});
    oversized_cred.resize(oversized_cred.size() + 404);
    EXPECT_EQ(decode_call(oversized_cred).error(), HeaderFault::unreadable);
}

TEST(Portmap, AnswersItsOwnPortForMountAndNfsOnTcp) {
    Harness h;
    struct Case {
        std::uint32_t prog, vers, prot, port;
    };
    // Protocol 6 is TCP and 17 is UDP. Port 0 is the portmapper's answer for something not
    // registered, so UDP, NFS version 4 and a foreign program all get it without an error.
    for (const auto& c : {Case{kNfs, 3, 6, 2049}, Case{kMnt, 3, 6, 2049}, Case{kNfs, 3, 17, 0},
                          Case{kNfs, 4, 6, 0}, Case{100021, 4, 6, 0}}) {
        auto r = h.results(
            h.call({.prog = kPmap, .vers = 2, .proc = 3}, words({c.prog, c.vers, c.prot, 0})));
        EXPECT_EQ(r.u32(), c.port) << c.prog << " v" << c.vers << " proto " << c.prot;
    }
    auto dump = h.results(h.call({.prog = kPmap, .vers = 2, .proc = 4}));
    std::set<std::uint32_t> progs;
    // The list is a chain in which a true word comes before each entry and a false one ends it. An
    // entry holds program, version, protocol and port.
    while (dump.boolean()) {
        progs.insert(dump.u32());
        dump.u32();
        EXPECT_EQ(dump.u32(), 6U);
        EXPECT_EQ(dump.u32(), 2049U);
    }
    // The portmapper lists itself too, although the harness registers only mount and NFS with it.
    EXPECT_EQ(progs, (std::set<std::uint32_t>{kPmap, kMnt, kNfs}));
}

TEST(Mount, MountsTheRootAndFoldersBelowIt) {
    Harness h;
    auto mnt = h.results(h.call({.prog = kMnt, .proc = 1}, str("/")));
    EXPECT_EQ(mnt.u32(), 0U);
    const auto handle = mnt.opaque(64);
    // The root folder has id 1 in the memory file system, which the handles built with h.fh(1)
    // rely on.
    EXPECT_EQ(h.fs->fh_to_id(handle).value(), 1U);
    // The number of authentication flavors, which the next two reads take in order.
    EXPECT_EQ(mnt.u32(), 2U);
    EXPECT_EQ(mnt.u32(), 0U) << "AUTH_NONE";
    EXPECT_EQ(mnt.u32(), 1U) << "AUTH_SYS";

    auto dump = h.results(h.call({.prog = kMnt, .proc = 2}));
    EXPECT_TRUE(dump.boolean());
    EXPECT_EQ(dump.string(64), "127.0.0.1");
    EXPECT_EQ(dump.string(64), "/");
    EXPECT_FALSE(dump.boolean());

    // The result is not needed, but results still checks that the call was accepted.
    h.results(h.call({.prog = kMnt, .proc = 4}));  // UMNTALL
    auto empty = h.results(h.call({.prog = kMnt, .proc = 2}));
    EXPECT_FALSE(empty.boolean());

    const auto sub = h.fs->add_dir(h.fs->add_dir(1, "a"), "b");
    h.fs->add_file(1, "f", "");
    struct Case {
        const char* path;
        std::uint32_t status;
        fileid3 dir;
    };
    // The path is walked piece by piece: in //a/./b/ the empty pieces and the dot are skipped,
    // which leaves a and b. /a/../.. climbs above the root and is refused with 13, a file in place
    // of a folder gives 20, and an empty path means the root.
    for (const auto& c : {Case{"/elsewhere", 2, 0}, Case{"/f", 20, 0}, Case{"/a/../..", 13, 0},
                          Case{"relative", 2, 0}, Case{"//a/./b/", 0, sub}, Case{"", 0, 1}}) {
        auto r = h.results(h.call({.prog = kMnt, .proc = 1}, str(c.path)));
        EXPECT_EQ(r.u32(), c.status) << c.path;
        // A handle follows the status only on success; reading one after an error would run past
        // the reply.
        if (c.status == 0) {
            EXPECT_EQ(h.fs->fh_to_id(r.opaque(64)).value(), c.dir) << c.path;
        }
    }

    auto exports = h.results(h.call({.prog = kMnt, .proc = 5}));
    EXPECT_TRUE(exports.boolean());
    EXPECT_EQ(exports.string(64), "/");
}

TEST(Nfs3, ReportsFileSystemAndLayerStatuses) {
    Harness h;
    const auto file = h.fs->add_file(1, "a.txt", "hello");
    std::vector<std::byte> short_handle;
    // 15 bytes is a legal length for XDR, so the arguments decode and the refusal has to come from
    // the check of the handle itself.
    XdrWriter(short_handle).opaque(std::vector<std::byte>(15));
    std::vector<std::byte> foreign;
    {
        // The second argument sets this file system apart from the harness's. Its root handle is
        // well formed and also stands for id 1, yet must not be taken for ours. The bytes are
        // copied into foreign before the block ends.
        testing::MemoryFs other(Capabilities::read_write, 0xbad);
        XdrWriter(foreign).opaque(other.id_to_fh(1).bytes());
    }
    struct Case {
        const char* what;
        std::uint32_t proc;
        std::vector<std::byte> args;
        nfsstat3 status;
    };
    const std::string long_name(300, 'n');
    // In the readdir rows the words are cookie, verifier and byte count, the first two taking two
    // words each. The row with verifier 1, 2 uses a's real id as cookie, so only the verifier is
    // at fault; the row with 12345 has the cookie at fault instead.
    const Case cases[] = {
        {"15-byte handle", 1, short_handle, nfsstat3::NFS3ERR_BADHANDLE},
        {"handle of another file system", 1, foreign, nfsstat3::NFS3ERR_STALE},
        {"lookup of a missing name", 3, cat(h.fh(1), str("nope")), nfsstat3::NFS3ERR_NOENT},
        {"lookup in a file", 3, cat(h.fh(file), str("x")), nfsstat3::NFS3ERR_NOTDIR},
        {"name of 300 bytes", 3, cat(h.fh(1), str(long_name)), nfsstat3::NFS3ERR_NAMETOOLONG},
        {"readlink", 5, h.fh(file), nfsstat3::NFS3ERR_NOTSUPP},
        {"mknod", 11, cat(h.fh(1), cat(str("dev"), words({3, 0, 0, 0, 0, 0, 0, 0, 0, 0}))),
         nfsstat3::NFS3ERR_NOTSUPP},
        {"link", 15, cat(h.fh(file), cat(h.fh(1), str("b"))), nfsstat3::NFS3ERR_NOTSUPP},
        {"symlink", 10, cat(h.fh(1), cat(str("l"), cat(words({0, 0, 0, 0, 0, 0}), str("a.txt")))),
         nfsstat3::NFS3ERR_NOTSUPP},
        {"readdir with a cookie of another server", 16,
         cat(h.fh(1), words({0, static_cast<std::uint32_t>(file), 1, 2, 4096})),
         nfsstat3::NFS3ERR_BAD_COOKIE},
        {"readdir of a cookie not in the folder", 16, cat(h.fh(1), words({0, 12345, 0, 0, 4096})),
         nfsstat3::NFS3ERR_BAD_COOKIE},
        {"readdir with no room for one entry", 16, cat(h.fh(1), words({0, 0, 0, 0, 120})),
         nfsstat3::NFS3ERR_TOOSMALL},
        {"remove of a missing name", 12, cat(h.fh(1), str("nope")), nfsstat3::NFS3ERR_NOENT},
        {"exclusive create of an existing name", 8,
         cat(h.fh(1), cat(str("a.txt"), words({2, 1, 2}))), nfsstat3::NFS3ERR_EXIST},
        // The file is made, but without the size asked: the client must hear it.
        {"guarded create whose attributes cannot be set", 8,
         cat(h.fh(1), cat(str("g.txt"), words({1, 0, 0, 0, 1, 0, 100, 0, 0}))),
         nfsstat3::NFS3ERR_FBIG},
    };
    // The guarded create asks for a size of 100, encoded as 1, 0, 100 after the three unset
    // fields, and that exceeds this limit. The limit leaves the 5 bytes of a.txt valid.
    h.fs->max_file_size = 10;
    for (const auto& c : cases) {
        auto r = h.results(h.call({.proc = c.proc}, c.args));
        // Only the status is read, since what follows it differs from one procedure to the next.
        EXPECT_EQ(r.u32(), static_cast<std::uint32_t>(c.status)) << c.what;
    }
}

TEST(Nfs3, ReadOnlyFileSystemRefusesChangesUnasked) {
    Harness h(Capabilities::read_only);
    const auto file = h.fs->add_file(1, "a.txt", "hello");
    // The arguments are complete, so decoding succeeds and the refusal comes from the capability.
    // RMDIR, procedure 13, is aimed at a file on purpose: the read-only status must win over the
    // complaint that it is no folder.
    const std::vector<std::pair<std::uint32_t, std::vector<std::byte>>> calls = {
        {2, cat(h.fh(file), words({0, 0, 0, 1, 0, 0, 0, 0, 0}))},  // SETATTR size 0
        {7, cat(h.fh(file), cat(words({0, 0, 1, 2}), str("x")))},  // WRITE
        {8, cat(h.fh(1), cat(str("n"), words({0, 0, 0, 0, 0, 0, 0})))},
        {9, cat(h.fh(1), cat(str("d"), words({0, 0, 0, 0, 0, 0})))},
        {12, cat(h.fh(1), str("a.txt"))},
        {13, cat(h.fh(1), str("a.txt"))},
        {14, cat(cat(h.fh(1), str("a.txt")), cat(h.fh(1), str("b.txt")))},
    };
    for (const auto& [proc, args] : calls) {
        auto r = h.results(h.call({.proc = proc}, args));
        EXPECT_EQ(r.u32(), static_cast<std::uint32_t>(nfsstat3::NFS3ERR_ROFS)) << "proc " << proc;
    }
    // The statuses alone would not show whether a change reached the file system first, so its
    // counter and the file's contents are checked as well.
    EXPECT_EQ(h.fs->changes.load(), 0);
    EXPECT_EQ(h.fs->contents("a.txt"), "hello");
    // ACCESS leaves out the changing bits.
    auto access = h.results(h.call({.proc = 4}, cat(h.fh(file), words({0x3f}))));
    EXPECT_EQ(access.u32(), 0U);
    // The attributes are optional; when present they take 84 bytes and must be skipped to reach
    // the access bits.
    if (access.boolean()) access.fixed(84);
    EXPECT_EQ(access.u32(), ACCESS3_READ);
}

// Pages through a folder as a client does and checks every reply against its byte budget.
std::vector<std::string> list_all(Harness& h, bool plus, std::uint32_t budget) {
    std::vector<std::string> names;
    std::uint64_t cookie = 0;
    std::vector<std::byte> verf(8);
    // A cookie that fails to advance would repeat pages forever, so the loop has a limit. Even one
    // entry per reply needs only 300 calls for the folder listed below.
    for (int calls = 0; calls < 1000; ++calls) {
        auto args = cat(h.fh(1), words({static_cast<std::uint32_t>(cookie >> 32),
                                        static_cast<std::uint32_t>(cookie)}));
        args.insert(args.end(), verf.begin(), verf.end());
        // READDIRPLUS takes two limits, one for the names and cookies and one for the whole reply.
        // Both get the same budget, so the checks below hold for either procedure.
        args = cat(args, plus ? words({budget, budget}) : words({budget}));
        const auto reply = h.call({.proc = plus ? 17U : 16U}, args);
        auto r = h.results(reply);
        // Measured before anything is read, so it covers the results from the status word to the
        // end but not the RPC header.
        const auto results_size = r.remaining();
        EXPECT_LE(results_size, budget);
        EXPECT_EQ(r.u32(), 0U);
        if (r.boolean()) r.fixed(84);
        const auto v = r.fixed(8);
        // The verifier must go back unchanged with the next cookie. It is copied because the next
        // call replaces the reply it was read from.
        verf.assign(v.begin(), v.end());
        while (r.boolean()) {
            const auto id = r.u64();
            names.emplace_back(r.string(255));
            // The last entry's cookie remains after the loop and becomes the start of the next
            // call.
            cookie = r.u64();
            EXPECT_EQ(cookie, id);
            if (plus) {
                EXPECT_TRUE(r.boolean());
                EXPECT_EQ(r.u32(), 1U) << "regular file";
                // The type word was read just above, so 80 of the 84 attribute bytes are left.
                r.fixed(80);
                EXPECT_TRUE(r.boolean());
                EXPECT_EQ(h.fs->fh_to_id(r.opaque(64)).value(), id);
            }
        }
        const bool eof = r.boolean();
        // Bytes left over here would mean that the reply's layout and this reader disagree.
        EXPECT_TRUE(r.done());
        if (eof) return names;
    }
    ADD_FAILURE() << "listing never ended";
    return names;
}

// The names must come back in the order they were added, each once, whatever the page size: an
// entry lost or repeated between two pages changes the list.
TEST(Nfs3, ListingsFitTheBudgetAndResumeAfterTheCookie) {
    Harness h;
    std::vector<std::string> expected;
    for (int i = 0; i < 300; ++i) {
        expected.push_back("file-with-a-longer-name-" + std::to_string(i));
        h.fs->add_file(1, expected.back(), "x");
    }
    for (const bool plus : {false, true}) {
        // Each READDIR entry here takes 52 bytes and the rest of a reply 108, so a budget of 512
        // holds at most 7 entries and needs 43 calls or more. At 65536 all 300 entries, 15708
        // bytes, fit in one reply.
        for (const std::uint32_t budget : {512U, 4096U, 65536U}) {
            EXPECT_EQ(list_all(h, plus, budget), expected)
                << (plus ? "READDIRPLUS " : "READDIR ") << budget;
        }
    }
}

}  // namespace
}  // namespace tundro::nfs
