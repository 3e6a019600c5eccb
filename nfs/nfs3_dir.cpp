// READDIR and READDIRPLUS: entries from the file system, fitted to the client's byte budget.
#include <algorithm>
#include <cstring>

#include "nfs/nfs3.h"
#include "nfs/nfs3_xdr.h"

namespace tundro::nfs {

using namespace nfs3;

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

ReaddirRes Nfs3::readdir(const ReaddirArgs& a) {
    const std::size_t maxcount = std::min<std::size_t>(a.maxcount, max_io_);
    const auto dir = fs_->fh_to_id(a.dir);
    ReaddirRes res;
    res.plus = a.plus;
    auto fail = [&](nfsstat3 s) {
        ReaddirRes failed;
        failed.status = s;
        failed.dir_attr = attr_of(dir);
        return failed;
    };
    if (!dir) return fail(dir.error());
    static constexpr Verifier kZero{};
    const bool verf_known =
        std::ranges::equal(a.verifier, cookie_verf_) || std::ranges::equal(a.verifier, kZero);
    if (a.cookie != 0 && !verf_known) return fail(nfsstat3::NFS3ERR_BAD_COOKIE);

    res.dir_attr = attr_of(dir);
    res.verifier = cookie_verf_;
    std::size_t used = kReplyFixed;
    std::size_t dir_bytes = 0;
    fileid3 after = a.cookie;
    // Entries asked of the file system at once: as many as could fit were every name short and
    // every handle the size of the folder's, so that one call mostly fills the reply.
    const auto per_entry = kEntryFixed + 4 + (a.plus ? kPlusFixed + fs_->id_to_fh(*dir).size : 0);
    for (bool full = false; !full && !res.eof;) {
        const auto room = maxcount > used ? maxcount - used : 0;
        const auto batch = std::clamp<std::size_t>(room / per_entry + 1, 1, kMaxBatch);
        auto listed = fs_->readdir(*dir, after, batch);
        if (!listed) return fail(listed.error());
        for (auto& entry : listed->entries) {
            const auto info = kEntryFixed + padded(entry.name.size());
            std::optional<nfs_fh3> handle;
            auto size = info;
            if (a.plus) {
                handle = fs_->id_to_fh(entry.fileid);
                size += kPlusFixed + padded(handle->size);
            }
            // dircount bounds only the names and cookies; at least one entry always goes.
            if (used + size > maxcount ||
                (a.plus && !res.entries.empty() && dir_bytes + info > a.dircount)) {
                full = true;
                break;
            }
            used += size;
            dir_bytes += info;
            after = entry.fileid;
            res.entries.push_back({entry.fileid, std::move(entry.name),
                                   a.plus ? std::optional(entry.attr) : std::nullopt, handle});
        }
        if (!full) res.eof = listed->end || listed->entries.empty();
    }
    if (res.entries.empty() && !res.eof) return fail(nfsstat3::NFS3ERR_TOOSMALL);
    return res;
}

}  // namespace tundro::nfs
