// A project served read-only through a real NFS client: handles, attributes, listings and
// reads of originals through the cache.
#include <fcntl.h>

#include "drive/drivefs/tests/fixture.h"

namespace tundro::drivefs::testing {
namespace {

using nfs::nfsstat3;

struct stat_result {
    int rc;
    nfs_stat_64 st;
};

// Tests that call drive_ directly need only build(); those that go through ctx() or nfs_ must also
// call serve() first, so that the client has a server to talk to.
class Serve : public DriveTest {
  protected:
    // The return code is handed back rather than checked here, so a test can name the path and the
    // client's error when it fails. The result starts zeroed.
    stat_result stat(const std::string& path) {
        stat_result r{};
        r.rc = nfs_stat64(ctx(), path.c_str(), &r.st);
        return r;
    }
    // Names of a folder as the client lists it (READDIRPLUS, as many replies as it takes).
    std::vector<std::string> names(const std::string& path) {
        // Names keep the order the client gives, and the root listing below is compared in that
        // order.
        std::vector<std::string> out;
        for (auto& n : nfs_->list(path)) {
            if (n != "." && n != "..") out.push_back(n);
        }
        return out;
    }
};

TEST_F(Serve, HandlesRoundTripAndGoStale) {
    build({.sizes = {10}});
    const auto fh = drive_->id_to_fh(kRoot);
    ASSERT_EQ(fh.size, 16u);
    const auto sid = server_id_of("p1");
    // The server id is stored lowest byte first, whatever the host's byte order: an id of 0x0102
    // would give 02, 01 and then six zeros.
    for (std::size_t i = 0; i < 8; ++i) {
        EXPECT_EQ(fh.data[i], static_cast<std::byte>((sid >> (8 * i)) & 0xff));
    }
    EXPECT_EQ(fh.data[8], std::byte{1});
    EXPECT_EQ(drive_->fh_to_id(fh.bytes()), kRoot);

    // One byte either side of 16 is a malformed handle. A handle of the right length that carries
    // another project's server id is well formed, so it gets STALE instead.
    const std::vector<std::byte> short_fh(15), long_fh(17);
    EXPECT_EQ(drive_->fh_to_id(short_fh).error(), nfsstat3::NFS3ERR_BADHANDLE);
    EXPECT_EQ(drive_->fh_to_id(long_fh).error(), nfsstat3::NFS3ERR_BADHANDLE);
    const auto other = nfs::pack_handle(server_id_of("p2"), kRoot);
    EXPECT_EQ(drive_->fh_to_id(other.bytes()).error(), nfsstat3::NFS3ERR_STALE);

    serve();
    ASSERT_EQ(put("/folder/new.txt", "hello"), 0);
    nfsfh* open = nullptr;
    ASSERT_EQ(nfs_open(ctx(), "/folder/new.txt", O_RDONLY, &open), 0);
    const auto id = id_of("folder/new.txt");
    // The handle is taken while the file still exists. After the unlink the same bytes must be
    // refused, and so must a read through the file the client opened earlier.
    const auto handle = drive_->id_to_fh(id);
    ASSERT_EQ(nfs_unlink(ctx(), "/folder/new.txt"), 0);
    EXPECT_EQ(drive_->fh_to_id(handle.bytes()).error(), nfsstat3::NFS3ERR_STALE);
    char buf[8];
    EXPECT_LT(nfs_pread(ctx(), open, 0, sizeof buf, buf), 0);  // the client sees STALE
    nfs_close(ctx(), open);
}

TEST_F(Serve, AttributesPerKind) {
    // This size does not fit in 32 bits: cut down to them it would read 1,410,065,408, so the case
    // below also shows that sizes stay 64 bits wide all the way to the client.
    build({.sizes = {10'000'000'000ULL}});
    serve();
    ASSERT_EQ(put("/folder/saved.txt", "0123456789"), 0);
    ASSERT_EQ(put("/._side", ""), 0);
    struct Case {
        std::string path;
        std::uint32_t mode;
        std::uint64_t size;
        std::uint32_t nlink;
    };
    // Originals are read-only (0444), while files written through the mount and the marker are
    // 0644. Folders report a fixed size of 4096 and two links, whatever they hold.
    const std::vector<Case> cases = {
        {"/", S_IFDIR | 0755, 4096, 2},
        {"/folder", S_IFDIR | 0755, 4096, 2},
        {"/folder/f0.mov", S_IFREG | 0444, 10'000'000'000ULL, 1},
        {"/.metadata_never_index", S_IFREG | 0644, 0, 1},
        {"/folder/saved.txt", S_IFREG | 0644, 10, 1},
        {"/._side", S_IFREG | 0644, 0, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        const auto r = stat(c.path);
        ASSERT_EQ(r.rc, 0) << nfs_->error();
        EXPECT_EQ(r.st.nfs_mode, c.mode);
        EXPECT_EQ(r.st.nfs_size, c.size);
        EXPECT_EQ(r.st.nfs_nlink, c.nlink);
        EXPECT_EQ(r.st.nfs_uid, ::getuid());
    }
    EXPECT_TRUE(app_->asked().empty());  // the big original was never read

    // Hidden from listings, found by lookup; a save whose spool went reports size 0.
    EXPECT_EQ(names("/"), (std::vector<std::string>{".metadata_never_index", "folder"}));
    // The spool file is removed behind the drive's back. The name must still resolve, with size 0
    // instead of the 10 bytes reported before.
    std::filesystem::remove(drive_->shared()->spool(save_at("folder/saved.txt")->spool));
    const auto gone = stat("/folder/saved.txt");
    ASSERT_EQ(gone.rc, 0);
    EXPECT_EQ(gone.st.nfs_size, 0u);
}

TEST_F(Serve, ListingsResumeByCookieAcrossReplies) {
    std::vector<std::uint64_t> sizes(1500, 1);
    build({.sizes = sizes, .folders = {"empty"}});
    serve();
    auto listed = names("/folder");
    EXPECT_EQ(listed.size(), 1500u);
    std::ranges::sort(listed);
    // The count alone would miss a resume that repeats one name and skips another. With no
    // duplicates among 1500 names, each was listed exactly once.
    EXPECT_EQ(std::ranges::unique(listed).begin(), listed.end());
    EXPECT_TRUE(names("/empty").empty());

    // Five children, two at a time: the cookie is the last entry's id.
    const auto folder = id_of("folder");
    auto page = drive_->readdir(folder, 0, 2).value();
    EXPECT_EQ(page.entries.size(), 2u);
    EXPECT_FALSE(page.end);
    // Resuming after the second entry leaves 1500 - 2 = 1498, exactly the limit asked for. The
    // page must report the end even though it is full, or a client would ask once more for
    // nothing.
    page = drive_->readdir(folder, page.entries.back().fileid, 1498).value();
    EXPECT_EQ(page.entries.size(), 1498u);
    EXPECT_TRUE(page.end);
    // A cookie that matches no child is an error, not a restart from the beginning, which is what
    // cookie 0 means.
    EXPECT_EQ(drive_->readdir(folder, 999'999, 2).error(), nfsstat3::NFS3ERR_BAD_COOKIE);
    const auto empty = drive_->readdir(id_of("empty"), 0, 10).value();
    EXPECT_TRUE(empty.entries.empty());
    EXPECT_TRUE(empty.end);
}

TEST_F(Serve, LookupRules) {
    build({.sizes = {5}});
    // The root is its own parent, so ".." cannot climb out of the project.
    EXPECT_EQ(drive_->lookup(kRoot, ".."), kRoot);
    EXPECT_EQ(drive_->lookup(kRoot, "."), kRoot);
    EXPECT_EQ(drive_->lookup(id_of("folder/f0.mov"), "x").error(), nfsstat3::NFS3ERR_NOTDIR);
    // Names match by exact case. A byte that is not valid UTF-8 is refused as INVAL, not reported
    // as a missing name, and an unknown parent id is STALE, as with handles.
    EXPECT_EQ(drive_->lookup(kRoot, "Folder").error(), nfsstat3::NFS3ERR_NOENT);
    EXPECT_EQ(drive_->lookup(kRoot, "\xff").error(), nfsstat3::NFS3ERR_INVAL);
    EXPECT_EQ(drive_->lookup(12345, "x").error(), nfsstat3::NFS3ERR_STALE);
}

TEST_F(Serve, FsinfoValues) {
    build({});
    serve();
    nfs_stat_64 st{};
    ASSERT_EQ(nfs_stat64(ctx(), "/", &st), 0);
    const auto info = drive_->fsinfo(kRoot).value();
    EXPECT_TRUE(info.obj_attributes.has_value());
    // The limits are 1 MiB for reads and writes, 64 KiB as the preferred listing size, 4 TiB
    // (2^42) as the largest file and 1 ms as the time step.
    EXPECT_EQ(info.rtmax, 1048576u);
    EXPECT_EQ(info.wtmax, 1048576u);
    EXPECT_EQ(info.dtpref, 65536u);
    EXPECT_EQ(info.maxfilesize, 4398046511104ULL);
    EXPECT_EQ(info.time_delta.nseconds, 1'000'000u);
    // 0x18 is 0x08 (the same pathconf values for every file) plus 0x10 (times can be set). The
    // bits for hard links (0x01) and symbolic links (0x02) stay clear.
    EXPECT_EQ(info.properties, 0x18u);
    EXPECT_EQ(nfs_get_readmax(ctx()), 1048576u);
    // An unknown id does not make the call fail; only the attributes are left out.
    EXPECT_FALSE(drive_->fsinfo(99).value().obj_attributes.has_value());
}

TEST_F(Serve, ReadsOfOriginalsThroughTheCache) {
    // Three full blocks and a short fourth, so the whole read crosses block boundaries and ends
    // inside a block.
    const std::uint64_t size = 3 * cache::kBlock + 123;
    build({.sizes = {size}});
    serve();
    const auto whole = nfs_->read_file("/folder/f0.mov");
    ASSERT_TRUE(whole);
    EXPECT_EQ(*whole, expected(0, 0, size));

    // End of file: count 0 and offset = size give no bytes.
    std::array<std::byte, 16> buf{};
    const auto id = id_of("folder/f0.mov");
    // A zero count at offset 5 is not the end of the file, so eof depends on the offset and not on
    // getting no bytes.
    const auto none = drive_->read(id, 5, std::span(buf).first(0)).value();
    EXPECT_EQ(none.count, 0u);
    EXPECT_FALSE(none.eof);
    const auto at_end = drive_->read(id, size, buf).value();
    EXPECT_EQ(at_end.count, 0u);
    EXPECT_TRUE(at_end.eof);
    // Only 10 bytes remain for a 16-byte buffer: the short count and eof come in the same reply.
    const auto tail = drive_->read(id, size - 10, buf).value();
    EXPECT_EQ(tail.count, 10u);
    EXPECT_TRUE(tail.eof);
    EXPECT_EQ(drive_->read(id_of("folder"), 0, buf).error(), nfsstat3::NFS3ERR_ISDIR);
    const auto marker = drive_->read(id_of(".metadata_never_index"), 0, buf).value();
    EXPECT_EQ(marker.count, 0u);
    EXPECT_TRUE(marker.eof);
}

TEST_F(Serve, OfflineReadsOfCachedBlocksOnly) {
    build({.sizes = {100 * cache::kBlock}});
    serve();
    std::array<std::byte, 100> buf{};
    const auto id = id_of("folder/f0.mov");
    ASSERT_TRUE(drive_->read(id, 0, buf));  // block 0 now cached
    sched_->went(cache::Health::offline, "test");
    // Counted after the read that filled block 0, so that its own fetch is not taken for one
    // started offline.
    const auto before = app_->asked().size();
    const auto cached = drive_->read(id, 10, buf);
    ASSERT_TRUE(cached);
    EXPECT_EQ(cached->count, 100u);
    const auto fails = stats_->fast_fails.load();
    // Block 90 was never read. The miss must fail at once with an I/O error and add one to
    // fast_fails, instead of waiting for the app to come back.
    EXPECT_EQ(drive_->read(id, 90 * cache::kBlock + 5, buf).error(), nfsstat3::NFS3ERR_IO);
    EXPECT_EQ(stats_->fast_fails.load(), fails + 1);
    EXPECT_EQ(app_->asked().size(), before);  // no fetch was started
}

}  // namespace
}  // namespace tundro::drivefs::testing
