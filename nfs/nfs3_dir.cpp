// READDIR and READDIRPLUS: entries from the file system, fitted to the client's byte budget.
#include <algorithm>
#include <cstring>

#include "nfs/nfs3.h"
#include "nfs/nfs3_xdr.h"

namespace tundro::nfs {

namespace {

constexpr std::size_t padded(std::size_t n) {
    return (n + 3) & ~std::size_t{3};
}

// Status, directory attributes, verifier, the end of the list and the eof flag.
constexpr std::size_t kReplyFixed = 4 + 4 + 84 + 8 + 4 + 4;
// value_follows, fileid, name length, cookie.
constexpr std::size_t kEntryFixed = 4 + 8 + 4 + 8;
// name_attributes and name_handle of READDIRPLUS.
constexpr std::size_t kPlusFixed = 4 + 84 + 4 + 4;
constexpr std::size_t kMaxBatch = 1024;

}  // namespace

Outcome Nfs3::readdir(XdrReader& r, XdrWriter& w, bool plus) {
    const auto fh = get_fh(r);
    const auto cookie = r.u64();
    const auto verf = r.fixed(8);
    const std::size_t dircount = plus ? r.u32() : 0;
    const std::size_t maxcount = std::min<std::size_t>(r.u32(), max_io_);
    if (!r.done()) return Outcome::garbage_args;

    const auto dir = fs_->fh_to_id(fh);
    const auto status_at = w.size();
    auto fail = [&](nfsstat3 s) {
        w.truncate(status_at);
        w.u32(static_cast<std::uint32_t>(s));
        put_post_op_attr(w, attr_of(dir));
        return Outcome::success;
    };
    if (!dir) return fail(dir.error());
    static constexpr std::array<std::byte, 8> kZero{};
    const bool verf_known =
        std::ranges::equal(verf, cookie_verf_) || std::ranges::equal(verf, kZero);
    if (cookie != 0 && !verf_known) return fail(nfsstat3::NFS3ERR_BAD_COOKIE);

    w.u32(static_cast<std::uint32_t>(nfsstat3::NFS3_OK));
    put_post_op_attr(w, attr_of(dir));
    w.fixed(cookie_verf_);

    std::size_t used = kReplyFixed;
    std::size_t dir_bytes = 0;
    std::size_t count = 0;
    fileid3 after = cookie;
    bool eof = false;
    // Entries asked of the file system at once: as many as could fit were every name short and
    // every handle the size of the folder's, so that one call mostly fills the reply.
    const auto per_entry = kEntryFixed + 4 + (plus ? kPlusFixed + fs_->id_to_fh(*dir).size : 0);
    for (bool full = false; !full && !eof;) {
        const auto room = maxcount > used ? maxcount - used : 0;
        const auto batch = std::clamp<std::size_t>(room / per_entry + 1, 1, kMaxBatch);
        auto listed = fs_->readdir(*dir, after, batch);
        if (!listed) return fail(listed.error());
        for (const auto& entry : listed->entries) {
            const auto info = kEntryFixed + padded(entry.name.size());
            std::optional<nfs_fh3> handle;
            auto size = info;
            if (plus) {
                handle = fs_->id_to_fh(entry.fileid);
                size += kPlusFixed + padded(handle->size);
            }
            // dircount bounds only the names and cookies; at least one entry always goes.
            if (used + size > maxcount || (plus && count > 0 && dir_bytes + info > dircount)) {
                full = true;
                break;
            }
            w.boolean(true);
            w.u64(entry.fileid);
            w.string(entry.name);
            w.u64(entry.fileid);
            if (plus) {
                put_post_op_attr(w, entry.attr);
                put_post_op_fh(w, handle);
            }
            used += size;
            dir_bytes += info;
            ++count;
            after = entry.fileid;
        }
        if (!full) eof = listed->end || listed->entries.empty();
    }
    if (count == 0 && !eof) return fail(nfsstat3::NFS3ERR_TOOSMALL);
    w.boolean(false);
    w.boolean(eof);
    return Outcome::success;
}

}  // namespace tundro::nfs
