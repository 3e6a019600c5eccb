/*
 * Turns NFS version 3 calls into FileSystem operations and their results into replies. A call
 * picks its row of kProcedures by number, and that row's run decodes the arguments, invokes the
 * handler and encodes what it returns. A handler given a file handle first turns it into an id,
 * then makes its checks, runs the operation and gathers attributes for the reply. Failures of the
 * file system travel in the status of the result, while the Outcome says only whether the call
 * could be decoded and dispatched. lane and non_idempotent read the same table, so scheduling,
 * repeat handling and dispatch agree.
 */
#include "nfs/nfs3.h"

#include <algorithm>
#include <cstring>

#include "nfs/nfs3_xdr.h"

namespace tundro::nfs {

using namespace nfs3;

namespace {

template <typename T>
nfsstat3 error_of(const Result<T>& r) {
    return r ? nfsstat3::NFS3_OK : r.error();
}

// Spares a guarded create the extra setattr when nothing was asked. The times count as set for any
// choice but DONT_CHANGE, which includes asking for the server's own time.
bool sets_anything(const sattr3& a) {
    return a.mode || a.uid || a.gid || a.size || a.atime.how != time_how::DONT_CHANGE ||
           a.mtime.how != time_how::DONT_CHANGE;
}

}  // namespace

// Each pair of argument type and handler makes its own plain function, so the table can hold them
// all as pointers of one type. The handler runs only on fully decoded arguments.
template <typename Args, auto Handler>
Outcome Nfs3::run(Nfs3& nfs, XdrReader& r, Reply& reply) {
    Args args;
    bool ok = false;
    // Only the WRITE decoder is given the transfer limit; read applies the same limit in its
    // handler.
    if constexpr (std::is_same_v<Args, WriteArgs>) {
        ok = decode(r, args, nfs.max_io_);
    } else {
        ok = decode(r, args);
    }
    if (!ok) return Outcome::garbage_args;
    encode(reply, (nfs.*Handler)(args));
    return Outcome::success;
}

// One row per procedure, in procedure-number order: where it runs, whether a retransmission
// must be answered from the duplicate-request cache, and how it is decoded and answered.
const std::array<Nfs3::Procedure, 22> Nfs3::kProcedures{{
    {Lane::quick, Repeat::same, &run<NoArgs, &Nfs3::null>},                          // NULL
    {Lane::quick, Repeat::same, &run<ObjectArgs, &Nfs3::getattr>},                   // GETATTR
    {Lane::meta, Repeat::differs_when_resizing, &run<SetattrArgs, &Nfs3::setattr>},  // SETATTR
    {Lane::quick, Repeat::same, &run<DirOpArgs, &Nfs3::lookup>},                     // LOOKUP
    {Lane::quick, Repeat::same, &run<AccessArgs, &Nfs3::access>},                    // ACCESS
    {Lane::quick, Repeat::same, &run<ObjectArgs, &Nfs3::readlink>},                  // READLINK
    {Lane::data, Repeat::same, &run<ReadArgs, &Nfs3::read>},                         // READ
    {Lane::data, Repeat::same, &run<WriteArgs, &Nfs3::write>},                       // WRITE
    {Lane::meta, Repeat::differs, &run<CreateArgs, &Nfs3::create>},                  // CREATE
    {Lane::meta, Repeat::differs, &run<MkdirArgs, &Nfs3::mkdir>},                    // MKDIR
    {Lane::meta, Repeat::differs, &run<SymlinkArgs, &Nfs3::symlink>},                // SYMLINK
    {Lane::meta, Repeat::differs, &run<MknodArgs, &Nfs3::mknod>},                    // MKNOD
    {Lane::meta, Repeat::differs, &run<DirOpArgs, &Nfs3::remove>},                   // REMOVE
    {Lane::meta, Repeat::differs, &run<DirOpArgs, &Nfs3::rmdir>},                    // RMDIR
    {Lane::meta, Repeat::differs, &run<RenameArgs, &Nfs3::rename>},                  // RENAME
    {Lane::meta, Repeat::differs, &run<LinkArgs, &Nfs3::link>},                      // LINK
    {Lane::quick, Repeat::same, &run<ReaddirArgs, &Nfs3::readdir>},                  // READDIR
    {Lane::quick, Repeat::same, &run<ReaddirplusArgs, &Nfs3::readdir>},              // READDIRPLUS
    {Lane::quick, Repeat::same, &run<ObjectArgs, &Nfs3::fsstat>},                    // FSSTAT
    {Lane::quick, Repeat::same, &run<ObjectArgs, &Nfs3::fsinfo>},                    // FSINFO
    {Lane::quick, Repeat::same, &run<ObjectArgs, &Nfs3::pathconf>},                  // PATHCONF
    {Lane::data, Repeat::same, &run<CommitArgs, &Nfs3::commit>},                     // COMMIT
}};

Nfs3::Nfs3(std::shared_ptr<FileSystem> fs, std::uint32_t max_io, std::uint64_t instance)
    : fs_(std::move(fs)), max_io_(max_io) {
    // Clients compare this verifier between WRITE and COMMIT: when it changes, they send their
    // unstable writes again. The instance number should therefore differ whenever such writes may
    // have been lost.
    std::memcpy(write_verf_.data(), &instance, sizeof instance);
    cookie_verf_ = fs_->serverid();
    // Needs write_verf_ filled in first. XOR mixes both identities, so a change in either one
    // alone gives a new cookie verifier.
    for (std::size_t i = 0; i < cookie_verf_.size(); ++i)
        cookie_verf_[i] ^= write_verf_[i];
}

Lane Nfs3::lane(const CallHeader& call) const {
    // The number comes from the client and must be checked before it is used as an index. One
    // beyond the table still needs a lane; call then refuses it.
    return call.proc < kProcedures.size() ? kProcedures[call.proc].lane : Lane::meta;
}

// True means that running the call a second time could do harm or give another answer. It is
// answered from the header, before call decodes anything.
bool Nfs3::non_idempotent(const CallHeader& call) const {
    if (call.proc >= kProcedures.size()) return false;
    switch (kProcedures[call.proc].repeat) {
        case Repeat::same:
            return false;
        case Repeat::differs:
            return true;
        case Repeat::differs_when_resizing: {
            // Only a size change is destructive when repeated after later writes.
            XdrReader r(call.args);
            // Decoded through a reader of its own, which leaves the one given to call where it
            // was. A change of mode alone gives false; a truncation to 0 gives true, because the
            // size is present even when it is zero.
            SetattrArgs args;
            decode(r, args);
            return args.attrs.size.has_value();
        }
    }
    return false;
}

Outcome Nfs3::call(const Call& call, XdrReader& args, Reply& reply) {
    // The table has 22 rows, so 0 to 21 are served and 22 is the first number refused.
    if (call.header.proc >= kProcedures.size()) return Outcome::proc_unavail;
    return kProcedures[call.header.proc].run(*this, args, reply);
}

// Takes the Result of a handle lookup as it is, so handlers can pass a failed one without a test.
// Attributes are optional in NFS replies: a failure here leaves them out and does not change the
// status of the call.
std::optional<fattr3> Nfs3::attr_of(const Result<fileid3>& id) {
    if (!id) return std::nullopt;
    auto attr = fs_->getattr(*id);
    if (!attr) return std::nullopt;
    return *attr;
}

// The checks shared by the operations that change a folder. Their order decides which error the
// client sees: a bad handle, then a read-only file system, then a long name. Callers may
// dereference dir only after NFS3_OK.
nfsstat3 Nfs3::refusal(const Result<fileid3>& dir, std::string_view name) const {
    if (!dir) return dir.error();
    if (read_only()) return nfsstat3::NFS3ERR_ROFS;
    // Names the file system would refuse for length alone.
    if (name.size() > kMaxNameBytes) return nfsstat3::NFS3ERR_NAMETOOLONG;
    return nfsstat3::NFS3_OK;
}

// Builds the reply for everything that makes an entry, whether it worked or not. The folder's
// attributes are fetched here, so it must be called after the change for them to show it.
MadeRes Nfs3::made(const Result<fileid3>& dir,
                   const Result<std::pair<fileid3, std::optional<fattr3>>>& entry) {
    MadeRes res;
    res.status = error_of(entry);
    if (entry) {
        res.object = fs_->id_to_fh(entry->first);
        // Asks getattr only when the operation brought no attributes along.
        res.object_attr = entry->second ? entry->second : attr_of(entry->first);
    }
    res.dir_after = attr_of(dir);
    return res;
}

GetattrRes Nfs3::getattr(const ObjectArgs& a) {
    const auto id = fs_->fh_to_id(a.object);
    // A handle error is carried over into attr, so the one test below covers both failures.
    const auto attr = id ? fs_->getattr(*id) : std::unexpected(id.error());
    if (!attr) return {attr.error(), {}};
    return {nfsstat3::NFS3_OK, *attr};
}

WccRes Nfs3::setattr(const SetattrArgs& a) {
    const auto id = fs_->fh_to_id(a.object);
    // With a bad handle this is already the answer. With a good one it is an error holding
    // NFS3_OK, a mere placeholder that the branches below must replace; lookup, write and commit
    // start the same way.
    Result<fattr3> after = std::unexpected(error_of(id));
    if (id && read_only()) {
        after = std::unexpected(nfsstat3::NFS3ERR_ROFS);
    } else if (id) {
        auto guard_status = nfsstat3::NFS3_OK;
        // The guard is the ctime the client last saw. If the file has changed since, the
        // attributes stay as they are and the client gets NFS3ERR_NOT_SYNC.
        if (a.guard) {
            const auto now = fs_->getattr(*id);
            guard_status =
                !now ? now.error()
                     : (now->ctime != *a.guard ? nfsstat3::NFS3ERR_NOT_SYNC : guard_status);
        }
        after = guard_status == nfsstat3::NFS3_OK ? fs_->setattr(*id, a.attrs)
                                                  : std::unexpected(guard_status);
    }
    // A refused change still reports the current attributes, so the client can refresh what it
    // holds.
    if (!after) return {after.error(), attr_of(id)};
    return {nfsstat3::NFS3_OK, *after};
}

LookupRes Nfs3::lookup(const DirOpArgs& a) {
    const auto dir = fs_->fh_to_id(a.dir);
    Result<fileid3> found = std::unexpected(error_of(dir));
    if (dir) {
        // The length is tested here and not through refusal, which would also turn lookups away on
        // a read-only file system.
        found = a.name.size() > kMaxNameBytes ? std::unexpected(nfsstat3::NFS3ERR_NAMETOOLONG)
                                              : fs_->lookup(*dir, a.name);
    }
    LookupRes res;
    res.status = error_of(found);
    if (found) {
        res.object = fs_->id_to_fh(*found);
        // If this getattr fails, the lookup still succeeds and the reply carries only the handle.
        res.object_attr = attr_of(found);
    }
    res.dir_attr = attr_of(dir);
    return res;
}

AccessRes Nfs3::access(const AccessArgs& a) {
    const auto id = fs_->fh_to_id(a.object);
    const auto granted = id ? fs_->access(*id, a.access) : std::unexpected(id.error());
    // On failure no bits are granted.
    return {error_of(granted), attr_of(id), granted.value_or(0)};
}

ReadlinkRes Nfs3::readlink(const ObjectArgs& a) {
    const auto id = fs_->fh_to_id(a.object);
    // Not const, so that the target's text can be moved into the reply.
    auto target = id ? fs_->readlink(*id) : std::unexpected(id.error());
    return {error_of(target), attr_of(id), target ? std::move(*target) : std::string()};
}

ReadRes Nfs3::read(const ReadArgs& a) {
    ReadRes res;
    // A larger request is cut to the limit, not refused; NFS allows short reads, and the client
    // asks again for the rest.
    const auto count = std::min(a.count, max_io_);
    const auto id = fs_->fh_to_id(a.file);
    if (!id) {
        res.status = id.error();
        return res;
    }
    // XDR data is padded to a multiple of four, so the buffer has room for the padding: a count of
    // 5 gives 8. The buffer starts uninitialized.
    const std::size_t room = (count + 3) & ~std::size_t{3};
    auto buffer = std::make_unique_for_overwrite<std::byte[]>(room);
    // The file system sees only count bytes, not the room for padding.
    const auto got = fs_->read(*id, a.offset, {buffer.get(), count});
    if (!got) {
        res.status = got.error();
        res.attr = attr_of(id);
        return res;
    }
    // Holds the count to the buffer even if the file system reports more. With a count of 10 the
    // room is 12; if 5 bytes arrive, padded is 8.
    const auto n = std::min<std::size_t>(got->count, count);
    res.padded = (n + 3) & ~std::size_t{3};
    // Clears the padding, bytes 5 to 7 in that example, which would otherwise send out whatever
    // the memory held before.
    std::fill(buffer.get() + n, buffer.get() + res.padded, std::byte{0});
    res.attr = got->attr ? got->attr : attr_of(id);
    res.count = static_cast<std::uint32_t>(n);
    res.eof = got->eof;
    res.data = std::move(buffer);
    return res;
}

WriteRes Nfs3::write(const WriteArgs& a) {
    const auto id = fs_->fh_to_id(a.file);
    Result<fattr3> after = std::unexpected(error_of(id));
    if (id) {
        if (read_only()) {
            after = std::unexpected(nfsstat3::NFS3ERR_ROFS);
        } else if (a.count > a.data.size()) {
            after = std::unexpected(nfsstat3::NFS3ERR_INVAL);
        } else {
            // first needs a count within the data, which the branch above has made sure of. Data
            // beyond count is ignored.
            after = fs_->write(*id, a.offset, a.data.first(a.count));
        }
    }
    // A client that asks for stable data gets it made stable before the answer.
    if (after && a.stable != StableHow::unstable) {
        // A failed commit turns the whole write into a failure, or the client would drop data that
        // is not yet stable.
        if (auto done = fs_->commit(*id, a.offset, a.count); !done)
            after = std::unexpected(done.error());
    }
    WriteRes res;
    if (!after) {
        res.status = after.error();
        res.after = attr_of(id);
        return res;
    }
    res.after = *after;
    res.count = a.count;
    // Any stable level asked for is answered with file_sync, the strongest one, after the commit
    // above.
    res.committed = a.stable == StableHow::unstable ? StableHow::unstable : StableHow::file_sync;
    res.verifier = write_verf_;
    return res;
}

MadeRes Nfs3::create(const CreateArgs& a) {
    const auto dir = fs_->fh_to_id(a.where.dir);
    // Holds the refusal as an error even when it is NFS3_OK, so error() can be read below without
    // a test. Each path after that check puts a real result in place before the reply is made.
    Result<std::pair<fileid3, std::optional<fattr3>>> entry =
        std::unexpected(refusal(dir, a.where.name));
    if (entry.error() != nfsstat3::NFS3_OK) return made(dir, entry);
    // Only this mode accepts a name that is already there, and the file system applies the
    // attributes itself.
    if (a.mode == CreateMode::unchecked) {
        const auto file = fs_->create(*dir, a.where.name, a.attrs);
        if (file)
            entry = std::pair{file->first, std::optional<fattr3>(file->second)};
        else
            entry = std::unexpected(file.error());
        return made(dir, entry);
    }
    // Guarded and exclusive creation both fail when the name is taken. They differ only below,
    // where a guarded one also applies the attributes.
    const auto id = fs_->create_exclusive(*dir, a.where.name);
    if (!id) return made(dir, std::unexpected(id.error()));
    // Empty attributes make made ask getattr, unless the setattr below supplies them.
    entry = std::pair{*id, std::optional<fattr3>()};
    if (a.mode == CreateMode::guarded && sets_anything(a.attrs)) {
        // The file is made, but not as asked: the client hears why.
        const auto after = fs_->setattr(*id, a.attrs);
        if (!after)
            entry = std::unexpected(after.error());
        else
            entry->second = *after;
    }
    return made(dir, entry);
}

MadeRes Nfs3::mkdir(const MkdirArgs& a) {
    const auto dir = fs_->fh_to_id(a.where.dir);
    if (const auto refused = refusal(dir, a.where.name); refused != nfsstat3::NFS3_OK) {
        return made(dir, std::unexpected(refused));
    }
    // The file system sets the attributes as it makes the folder, so no setattr follows as in a
    // guarded create.
    const auto folder = fs_->mkdir(*dir, a.where.name, a.attrs);
    if (!folder) return made(dir, std::unexpected(folder.error()));
    return made(dir, std::pair{folder->first, std::optional<fattr3>(folder->second)});
}

MadeRes Nfs3::symlink(const SymlinkArgs& a) {
    const auto dir = fs_->fh_to_id(a.where.dir);
    if (const auto refused = refusal(dir, a.where.name); refused != nfsstat3::NFS3_OK) {
        return made(dir, std::unexpected(refused));
    }
    // A file system that does not override symlink answers NFS3ERR_NOTSUPP here, and the client
    // gets that status.
    const auto link = fs_->symlink(*dir, a.where.name, a.target, a.attrs);
    if (!link) return made(dir, std::unexpected(link.error()));
    return made(dir, std::pair{link->first, std::optional<fattr3>(link->second)});
}

MadeRes Nfs3::mknod(const MknodArgs& a) {
    // Devices, sockets and pipes have no place here.
    const auto dir = fs_->fh_to_id(a.where.dir);
    // The handle comes first, then read-only, so NFS3ERR_NOTSUPP is seen only where changes are
    // otherwise possible.
    const auto status =
        dir ? (read_only() ? nfsstat3::NFS3ERR_ROFS : nfsstat3::NFS3ERR_NOTSUPP) : dir.error();
    return made(dir, std::unexpected(status));
}

WccRes Nfs3::remove(const DirOpArgs& a) {
    const auto dir = fs_->fh_to_id(a.dir);
    auto status = refusal(dir, a.name);
    // dir is dereferenced only once refusal has found it valid. Its attributes are read afterwards
    // and so reflect the removal.
    if (status == nfsstat3::NFS3_OK) status = error_of(fs_->remove(*dir, a.name));
    return {status, attr_of(dir)};
}

WccRes Nfs3::rmdir(const DirOpArgs& a) {
    const auto dir = fs_->fh_to_id(a.dir);
    auto status = refusal(dir, a.name);
    if (status == nfsstat3::NFS3_OK) status = error_of(fs_->rmdir(*dir, a.name));
    return {status, attr_of(dir)};
}

RenameRes Nfs3::rename(const RenameArgs& a) {
    const auto from = fs_->fh_to_id(a.from.dir);
    const auto to = fs_->fh_to_id(a.to.dir);
    // Both handles are checked before either name: a long source name together with a bad target
    // handle reports the handle's error.
    auto status = from ? error_of(to) : from.error();
    if (status == nfsstat3::NFS3_OK) status = refusal(from, a.from.name);
    if (status == nfsstat3::NFS3_OK) status = refusal(to, a.to.name);
    if (status == nfsstat3::NFS3_OK) {
        status = error_of(fs_->rename(*from, a.from.name, *to, a.to.name));
    }
    // Either folder's attributes are reported even when the other's handle was bad.
    return {status, attr_of(from), attr_of(to)};
}

LinkRes Nfs3::link(const LinkArgs& a) {
    const auto id = fs_->fh_to_id(a.file);
    const auto dir = fs_->fh_to_id(a.link.dir);
    // No hard link is ever made: with two good handles the answer is still a refusal, and the
    // attributes of both objects go with it.
    const auto status = !id    ? id.error()
                        : !dir ? dir.error()
                               : (read_only() ? nfsstat3::NFS3ERR_ROFS : nfsstat3::NFS3ERR_NOTSUPP);
    return {status, attr_of(id), attr_of(dir)};
}

// The shared body of FSSTAT, FSINFO and PATHCONF. ask points to a virtual method, so calling
// through it reaches the override of the actual file system.
template <typename Info>
InfoRes<Info> Nfs3::info_of(Handle object, Result<Info> (FileSystem::*ask)(fileid3)) {
    const auto id = fs_->fh_to_id(object);
    auto info = id ? ((*fs_).*ask)(*id) : std::unexpected(id.error());
    if (!info) {
        InfoRes<Info> res{info.error(), {}};
        // The failure reply carries attributes too, if the handle was good.
        res.info.obj_attributes = attr_of(id);
        return res;
    }
    return {nfsstat3::NFS3_OK, std::move(*info)};
}

FsstatRes Nfs3::fsstat(const ObjectArgs& a) {
    return info_of(a.object, &FileSystem::fsstat);
}

FsinfoRes Nfs3::fsinfo(const ObjectArgs& a) {
    auto res = info_of(a.object, &FileSystem::fsinfo);
    // Never offer more than this server takes in one call.
    auto& i = res.info;
    // Only lowers values: with a limit of 64 KiB an offer of 1 MiB becomes 64 KiB, while one of 32
    // KiB stays.
    for (auto* v : {&i.rtmax, &i.rtpref, &i.wtmax, &i.wtpref, &i.dtpref})
        *v = std::min(*v, max_io_);
    return res;
}

PathconfRes Nfs3::pathconf(const ObjectArgs& a) {
    return info_of(a.object, &FileSystem::pathconf);
}

CommitRes Nfs3::commit(const CommitArgs& a) {
    const auto id = fs_->fh_to_id(a.file);
    Result<void> result = std::unexpected(error_of(id));
    // On a read-only file system write refuses all data, so there is nothing to make stable and
    // the commit succeeds without asking.
    if (id) result = read_only() ? Result<void>{} : fs_->commit(*id, a.offset, a.count);
    // The same verifier that write returns, so a client can match this commit to its earlier
    // writes.
    return {error_of(result), attr_of(id), write_verf_};
}

}  // namespace tundro::nfs
