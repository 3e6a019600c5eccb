/*
 * Holds the XDR building blocks that the call and result codecs share: attributes, times and
 * handles. An optional value is one boolean word, followed by the value only if that word is true.
 * The get functions return what they read without a verdict; a failure stays in the XdrReader, and
 * the caller must check it before using the values.
 */
#include "nfs/nfs3_xdr.h"

namespace tundro::nfs {

namespace {

void put_time(XdrWriter& w, const nfstime3& t) {
    w.u32(t.seconds);
    w.u32(t.nseconds);
}

// Only SET_TO_CLIENT_TIME is followed by a time. An unknown value reads well as a number, so the
// reader has to be failed by hand.
set_time get_set_time(XdrReader& r) {
    set_time t;
    const auto how = r.u32();
    if (how == static_cast<std::uint32_t>(time_how::SET_TO_CLIENT_TIME)) {
        t.how = time_how::SET_TO_CLIENT_TIME;
        t.time = get_time(r);
    } else if (how == static_cast<std::uint32_t>(time_how::SET_TO_SERVER_TIME)) {
        t.how = time_how::SET_TO_SERVER_TIME;
    } else if (how != static_cast<std::uint32_t>(time_how::DONT_CHANGE)) {
        r.fail();
    }
    return t;
}

}  // namespace

// Always 84 bytes, the figure Nfs3::readdir counts for attributes: 20 up to gid, 40 up to fileid,
// 24 for the three times.
void put_fattr3(XdrWriter& w, const fattr3& a) {
    w.u32(static_cast<std::uint32_t>(a.type));
    w.u32(a.mode);
    w.u32(a.nlink);
    w.u32(a.uid);
    w.u32(a.gid);
    w.u64(a.size);
    w.u64(a.used);
    w.u32(a.rdev.specdata1);
    w.u32(a.rdev.specdata2);
    w.u64(a.fsid);
    w.u64(a.fileid);
    put_time(w, a.atime);
    put_time(w, a.mtime);
    put_time(w, a.ctime);
}

void put_post_op_attr(XdrWriter& w, const std::optional<fattr3>& a) {
    w.boolean(a.has_value());
    if (a) put_fattr3(w, *a);
}

void put_wcc(XdrWriter& w, const std::optional<fattr3>& after) {
    w.boolean(false);
    put_post_op_attr(w, after);
}

void put_fh(XdrWriter& w, const nfs_fh3& fh) {
    w.opaque(fh.bytes());
}

void put_post_op_fh(XdrWriter& w, const std::optional<nfs_fh3>& fh) {
    w.boolean(fh.has_value());
    if (fh) put_fh(w, *fh);
}

std::span<const std::byte> get_fh(XdrReader& r) {
    return r.opaque(NFS3_FHSIZE);
}

nfstime3 get_time(XdrReader& r) {
    nfstime3 t;
    t.seconds = r.u32();
    t.nseconds = r.u32();
    return t;
}

sattr3 get_sattr3(XdrReader& r) {
    sattr3 s;
    if (r.boolean()) s.mode = r.u32();
    if (r.boolean()) s.uid = r.u32();
    if (r.boolean()) s.gid = r.u32();
    if (r.boolean()) s.size = r.u64();
    s.atime = get_set_time(r);
    s.mtime = get_set_time(r);
    return s;
}

}  // namespace tundro::nfs
