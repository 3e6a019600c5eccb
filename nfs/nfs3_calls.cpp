/*
 * Maps NFS version 3 calls and replies between wire bytes and typed structs. The decode overloads
 * read fields strictly in wire order, because XDR carries no field tags, and ask the reader at the
 * end whether it all worked instead of testing each read. The encode overloads append to
 * reply.head: the status comes first and decides which fields may follow, so moving a line changes
 * the protocol. READ is the exception in that its data travels as the reply's payload, outside the
 * head.
 */
#include "nfs/nfs3_calls.h"

#include "nfs/nfs3_xdr.h"

namespace tundro::nfs::nfs3 {

namespace {

// Stops right after the name so that callers with more arguments can read on. Most callers drop
// the result, since they question the same reader again when they finish.
bool get_dirop(XdrReader& r, DirOpArgs& a) {
    a.dir = get_fh(r);
    // The limit is the 4096 bytes of kMaxNameWire, not the 255 of kMaxNameBytes: a name of 300
    // bytes still decodes here, while one of 5000 fails the reader.
    a.name = r.string(kMaxNameWire);
    return r.ok();
}

void status(XdrWriter& w, nfsstat3 s) {
    w.u32(static_cast<std::uint32_t>(s));
}

}  // namespace

bool decode(XdrReader& r, NoArgs&) {
    return r.done();
}

bool decode(XdrReader& r, ObjectArgs& a) {
    a.object = get_fh(r);
    return r.done();
}

bool decode(XdrReader& r, DirOpArgs& a) {
    get_dirop(r, a);
    return r.done();
}

bool decode(XdrReader& r, SetattrArgs& a) {
    a.object = get_fh(r);
    a.attrs = get_sattr3(r);
    // A false word means that no time follows. guard then stays empty, which is different from a
    // guard of time zero.
    if (r.boolean()) a.guard = get_time(r);
    return r.done();
}

bool decode(XdrReader& r, AccessArgs& a) {
    a.object = get_fh(r);
    a.access = r.u32();
    return r.done();
}

bool decode(XdrReader& r, ReadArgs& a) {
    a.file = get_fh(r);
    a.offset = r.u64();
    a.count = r.u32();
    return r.done();
}

// max_data caps the opaque data, so a longer block fails the reader. count and the data's own
// length arrive as separate values, and both are kept as sent.
bool decode(XdrReader& r, WriteArgs& a, std::uint32_t max_data) {
    a.file = get_fh(r);
    a.offset = r.u64();
    a.count = r.u32();
    const auto stable = r.u32();
    a.data = r.opaque(max_data);
    // Checked before the cast so that stable holds one of its three enumerators: 2 passes, 3 makes
    // the call garbage.
    if (stable > static_cast<std::uint32_t>(StableHow::file_sync)) return false;
    a.stable = static_cast<StableHow>(stable);
    return r.done();
}

bool decode(XdrReader& r, CreateArgs& a) {
    get_dirop(r, a.where);
    const auto mode = r.u32();
    // The mode selects what follows on the wire: eight plain bytes for exclusive (2), attributes
    // for unchecked (0) and guarded (1). With 2 taken first, the <= test covers just 0 and 1, and
    // 3 or more is rejected before the cast below.
    if (mode == static_cast<std::uint32_t>(CreateMode::exclusive)) {
        r.fixed(8);  // the verifier: retransmissions are answered by the duplicate-request cache
    } else if (mode <= static_cast<std::uint32_t>(CreateMode::guarded)) {
        a.attrs = get_sattr3(r);
    } else {
        return false;
    }
    a.mode = static_cast<CreateMode>(mode);
    return r.done();
}

bool decode(XdrReader& r, MkdirArgs& a) {
    get_dirop(r, a.where);
    a.attrs = get_sattr3(r);
    return r.done();
}

bool decode(XdrReader& r, SymlinkArgs& a) {
    get_dirop(r, a.where);
    a.attrs = get_sattr3(r);
    a.target = r.string(kMaxPathWire);
    return r.done();
}

// Ends on the ok() of get_dirop rather than on done(), because the rest of the arguments is still
// unread at this point.
bool decode(XdrReader& r, MknodArgs& a) {
    // The node's type and attributes need no reading: none is made.
    return get_dirop(r, a.where);
}

bool decode(XdrReader& r, RenameArgs& a) {
    get_dirop(r, a.from);
    get_dirop(r, a.to);
    return r.done();
}

bool decode(XdrReader& r, LinkArgs& a) {
    a.file = get_fh(r);
    get_dirop(r, a.link);
    return r.done();
}

// dircount is not on the wire here and stays 0. Nfs3::readdir tests plus before it looks at
// dircount, so the 0 never limits a plain READDIR.
bool decode(XdrReader& r, ReaddirArgs& a) {
    a.dir = get_fh(r);
    a.cookie = r.u64();
    a.verifier = r.fixed(8);
    a.maxcount = r.u32();
    return r.done();
}

// Differs from READDIR by one word, dircount, which comes before maxcount. The constructor has
// already set plus, so Nfs3::readdir can serve both through the base struct.
bool decode(XdrReader& r, ReaddirplusArgs& a) {
    a.dir = get_fh(r);
    a.cookie = r.u64();
    a.verifier = r.fixed(8);
    a.dircount = r.u32();
    a.maxcount = r.u32();
    return r.done();
}

bool decode(XdrReader& r, CommitArgs& a) {
    a.file = get_fh(r);
    a.offset = r.u64();
    a.count = r.u32();
    return r.done();
}

// The accepted header already in reply is the whole answer to NULL, which has not even a status.
void encode(Reply&, NoRes&&) {}

void encode(Reply& reply, GetattrRes&& res) {
    XdrWriter w(reply.head);
    status(w, res.status);
    if (res.status == nfsstat3::NFS3_OK) put_fattr3(w, res.attr);
}

// The attributes go out whatever the status. With after empty the result is 12 bytes: the status
// and two false words.
void encode(Reply& reply, WccRes&& res) {
    XdrWriter w(reply.head);
    status(w, res.status);
    put_wcc(w, res.after);
}

void encode(Reply& reply, LookupRes&& res) {
    XdrWriter w(reply.head);
    status(w, res.status);
    if (res.status == nfsstat3::NFS3_OK) {
        put_fh(w, res.object);
        put_post_op_attr(w, res.object_attr);
    }
    // Outside the success branch because a failed LOOKUP reports the folder's attributes too.
    put_post_op_attr(w, res.dir_attr);
}

void encode(Reply& reply, AccessRes&& res) {
    XdrWriter w(reply.head);
    status(w, res.status);
    put_post_op_attr(w, res.attr);
    if (res.status == nfsstat3::NFS3_OK) w.u32(res.access);
}

void encode(Reply& reply, ReadlinkRes&& res) {
    XdrWriter w(reply.head);
    status(w, res.status);
    put_post_op_attr(w, res.attr);
    if (res.status == nfsstat3::NFS3_OK) w.string(res.target);
}

void encode(Reply& reply, ReadRes&& res) {
    XdrWriter w(reply.head);
    status(w, res.status);
    put_post_op_attr(w, res.attr);
    // Neither the counts nor a payload may follow a failure; the client would take them for the
    // start of something else.
    if (res.status != nfsstat3::NFS3_OK) return;
    w.u32(res.count);
    w.boolean(res.eof);
    w.u32(res.count);  // the data's length; the bytes follow as the payload
    reply.payload = std::move(res.data);
    // The padded size, not count, has to go out, since XDR fills opaque data to a multiple of
    // four: 5 bytes of data take 8.
    reply.payload_size = res.padded;
}

void encode(Reply& reply, WriteRes&& res) {
    XdrWriter w(reply.head);
    status(w, res.status);
    put_wcc(w, res.after);
    if (res.status != nfsstat3::NFS3_OK) return;
    w.u32(res.count);
    w.u32(static_cast<std::uint32_t>(res.committed));
    // fixed() writes no length word, as the verifier's size is part of the protocol; a handle, by
    // contrast, goes out through opaque() with its length.
    w.fixed(res.verifier);
}

void encode(Reply& reply, MadeRes&& res) {
    XdrWriter w(reply.head);
    status(w, res.status);
    if (res.status == nfsstat3::NFS3_OK) {
        // Success does not need a handle: an empty object is sent as a false word.
        put_post_op_fh(w, res.object);
        put_post_op_attr(w, res.object_attr);
    }
    put_wcc(w, res.dir_after);
}

void encode(Reply& reply, RenameRes&& res) {
    XdrWriter w(reply.head);
    status(w, res.status);
    put_wcc(w, res.from_after);
    put_wcc(w, res.to_after);
}

void encode(Reply& reply, LinkRes&& res) {
    XdrWriter w(reply.head);
    status(w, res.status);
    put_post_op_attr(w, res.file_attr);
    put_wcc(w, res.dir_after);
}

// The sizes written here must agree with the constants in Nfs3::readdir, which fits entries to the
// client's budget before they are encoded. A plain entry takes 4 + 8 + 4 + 8 = 24 bytes plus the
// padded name, so "abc" costs 28. A field added here must be added to that sum.
void encode(Reply& reply, ReaddirRes&& res) {
    XdrWriter w(reply.head);
    status(w, res.status);
    put_post_op_attr(w, res.dir_attr);
    if (res.status != nfsstat3::NFS3_OK) return;
    w.fixed(res.verifier);
    for (const auto& e : res.entries) {
        // XDR sends the list as a chain: true announces one more entry, and the false after the
        // loop ends it, even when there are no entries.
        w.boolean(true);
        w.u64(e.fileid);
        w.string(e.name);
        // The client sends this back to continue, and Nfs3::readdir passes it to the file system
        // as the entry to list after.
        w.u64(e.fileid);  // the cookie
        if (res.plus) {
            put_post_op_attr(w, e.attr);
            put_post_op_fh(w, e.handle);
        }
    }
    w.boolean(false);
    w.boolean(res.eof);
}

void encode(Reply& reply, FsstatRes&& res) {
    XdrWriter w(reply.head);
    status(w, res.status);
    const auto& s = res.info;
    // info exists on failure as well, so its attributes can be written before the status is
    // tested.
    put_post_op_attr(w, s.obj_attributes);
    if (res.status != nfsstat3::NFS3_OK) return;
    w.u64(s.tbytes);
    w.u64(s.fbytes);
    w.u64(s.abytes);
    w.u64(s.tfiles);
    w.u64(s.ffiles);
    w.u64(s.afiles);
    w.u32(s.invarsec);
}

void encode(Reply& reply, FsinfoRes&& res) {
    XdrWriter w(reply.head);
    status(w, res.status);
    const auto& i = res.info;
    put_post_op_attr(w, i.obj_attributes);
    if (res.status != nfsstat3::NFS3_OK) return;
    w.u32(i.rtmax);
    w.u32(i.rtpref);
    w.u32(i.rtmult);
    w.u32(i.wtmax);
    w.u32(i.wtpref);
    w.u32(i.wtmult);
    w.u32(i.dtpref);
    w.u64(i.maxfilesize);
    // Written as two words because put_time is local to nfs3_xdr.cpp.
    w.u32(i.time_delta.seconds);
    w.u32(i.time_delta.nseconds);
    w.u32(i.properties);
}

void encode(Reply& reply, PathconfRes&& res) {
    XdrWriter w(reply.head);
    status(w, res.status);
    const auto& c = res.info;
    put_post_op_attr(w, c.obj_attributes);
    if (res.status != nfsstat3::NFS3_OK) return;
    w.u32(c.linkmax);
    w.u32(c.name_max);
    w.boolean(c.no_trunc);
    w.boolean(c.chown_restricted);
    w.boolean(c.case_insensitive);
    w.boolean(c.case_preserving);
}

void encode(Reply& reply, CommitRes&& res) {
    XdrWriter w(reply.head);
    status(w, res.status);
    put_wcc(w, res.after);
    if (res.status == nfsstat3::NFS3_OK) w.fixed(res.verifier);
}

}  // namespace tundro::nfs::nfs3
