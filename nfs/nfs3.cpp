#include "nfs/nfs3.h"

#include <algorithm>
#include <cstring>

#include "nfs/nfs3_xdr.h"
#include "nfs/portmap.h"

namespace tundro::nfs {

namespace {

enum Proc : std::uint32_t {
    kNull = 0,
    kGetattr = 1,
    kSetattr = 2,
    kLookup = 3,
    kAccess = 4,
    kReadlink = 5,
    kRead = 6,
    kWrite = 7,
    kCreate = 8,
    kMkdir = 9,
    kSymlink = 10,
    kMknod = 11,
    kRemove = 12,
    kRmdir = 13,
    kRename = 14,
    kLink = 15,
    kReaddir = 16,
    kReaddirplus = 17,
    kFsstat = 18,
    kFsinfo = 19,
    kPathconf = 20,
    kCommit = 21,
};

enum StableHow : std::uint32_t { kUnstable = 0, kDataSync = 1, kFileSync = 2 };
enum CreateMode : std::uint32_t { kUnchecked = 0, kGuarded = 1, kExclusive = 2 };

void status(XdrWriter& w, nfsstat3 s) {
    w.u32(static_cast<std::uint32_t>(s));
}
void ok(XdrWriter& w) {
    status(w, nfsstat3::NFS3_OK);
}

template <typename T>
nfsstat3 error_of(const Result<T>& r) {
    return r ? nfsstat3::NFS3_OK : r.error();
}

// Names the file system would refuse for length alone.
bool too_long(std::string_view name) {
    return name.size() > kMaxNameBytes;
}

}  // namespace

Nfs3::Nfs3(std::shared_ptr<FileSystem> fs, std::uint32_t max_io, std::uint64_t instance)
    : fs_(std::move(fs)), max_io_(max_io) {
    std::memcpy(write_verf_.data(), &instance, sizeof instance);
    cookie_verf_ = fs_->serverid();
    for (std::size_t i = 0; i < cookie_verf_.size(); ++i)
        cookie_verf_[i] ^= write_verf_[i];
}

std::uint32_t Nfs3::number() const {
    return kNfsProgram;
}

Lane Nfs3::lane(const CallHeader& call) const {
    switch (call.proc) {
        case kRead:
        case kWrite:
        case kCommit:
            return Lane::data;
        case kNull:
        case kGetattr:
        case kLookup:
        case kAccess:
        case kReadlink:
        case kReaddir:
        case kReaddirplus:
        case kFsstat:
        case kFsinfo:
        case kPathconf:
            return Lane::quick;
        default:
            return Lane::meta;
    }
}

bool Nfs3::non_idempotent(const CallHeader& call) const {
    switch (call.proc) {
        case kCreate:
        case kMkdir:
        case kSymlink:
        case kMknod:
        case kRemove:
        case kRmdir:
        case kRename:
        case kLink:
            return true;
        case kSetattr: {
            // Only a size change is destructive when repeated after later writes.
            XdrReader r(call.args);
            get_fh(r);
            return get_sattr3(r).size.has_value();
        }
        default:
            return false;
    }
}

std::optional<fattr3> Nfs3::attr_of(const Result<fileid3>& id) {
    if (!id) return std::nullopt;
    auto attr = fs_->getattr(*id);
    if (!attr) return std::nullopt;
    return *attr;
}

Outcome Nfs3::call(const Call& call, XdrReader& args, Reply& reply) {
    XdrWriter w(reply.head);
    switch (call.header.proc) {
        case kNull:
            return args.done() ? Outcome::success : Outcome::garbage_args;
        case kGetattr:
            return getattr(args, w);
        case kSetattr:
            return setattr(args, w);
        case kLookup:
            return lookup(args, w);
        case kAccess:
            return access(args, w);
        case kReadlink:
            return readlink(args, w);
        case kRead:
            return read(args, reply);
        case kWrite:
            return write(args, w);
        case kCreate:
            return create(args, w);
        case kMkdir:
            return mkdir(args, w);
        case kSymlink:
            return symlink(args, w);
        case kMknod:
            return mknod(args, w);
        case kRemove:
        case kRmdir:
            return remove(args, w);
        case kRename:
            return rename(args, w);
        case kLink:
            return link(args, w);
        case kReaddir:
            return readdir(args, w, false);
        case kReaddirplus:
            return readdir(args, w, true);
        case kFsstat:
            return fsstat(args, w);
        case kFsinfo:
            return fsinfo(args, w);
        case kPathconf:
            return pathconf(args, w);
        case kCommit:
            return commit(args, w);
        default:
            return Outcome::proc_unavail;
    }
}

Outcome Nfs3::getattr(XdrReader& r, XdrWriter& w) {
    const auto fh = get_fh(r);
    if (!r.done()) return Outcome::garbage_args;
    const auto id = fs_->fh_to_id(fh);
    const auto attr = id ? fs_->getattr(*id) : std::unexpected(id.error());
    if (!attr) {
        status(w, attr.error());
        return Outcome::success;
    }
    ok(w);
    put_fattr3(w, *attr);
    return Outcome::success;
}

Outcome Nfs3::setattr(XdrReader& r, XdrWriter& w) {
    const auto fh = get_fh(r);
    const auto attrs = get_sattr3(r);
    const bool guarded = r.boolean();
    const auto guard = guarded ? get_time(r) : nfstime3{};
    if (!r.done()) return Outcome::garbage_args;
    const auto id = fs_->fh_to_id(fh);
    Result<fattr3> after = std::unexpected(error_of(id));
    if (id && read_only()) {
        after = std::unexpected(nfsstat3::NFS3ERR_ROFS);
    } else if (id) {
        auto guard_status = nfsstat3::NFS3_OK;
        if (guarded) {
            const auto now = fs_->getattr(*id);
            guard_status = !now ? now.error()
                                : (now->ctime != guard ? nfsstat3::NFS3ERR_NOT_SYNC : guard_status);
        }
        after = guard_status == nfsstat3::NFS3_OK ? fs_->setattr(*id, attrs)
                                                  : std::unexpected(guard_status);
    }
    if (!after) {
        status(w, after.error());
        put_wcc(w, attr_of(id));
        return Outcome::success;
    }
    ok(w);
    put_wcc(w, *after);
    return Outcome::success;
}

Outcome Nfs3::lookup(XdrReader& r, XdrWriter& w) {
    const auto fh = get_fh(r);
    const auto name = r.string(kMaxNameWire);
    if (!r.done()) return Outcome::garbage_args;
    const auto dir = fs_->fh_to_id(fh);
    Result<fileid3> found = std::unexpected(error_of(dir));
    if (dir) {
        found = too_long(name) ? std::unexpected(nfsstat3::NFS3ERR_NAMETOOLONG)
                               : fs_->lookup(*dir, name);
    }
    if (!found) {
        status(w, found.error());
        put_post_op_attr(w, attr_of(dir));
        return Outcome::success;
    }
    ok(w);
    put_fh(w, fs_->id_to_fh(*found));
    put_post_op_attr(w, attr_of(found));
    put_post_op_attr(w, attr_of(dir));
    return Outcome::success;
}

Outcome Nfs3::access(XdrReader& r, XdrWriter& w) {
    const auto fh = get_fh(r);
    const auto requested = r.u32();
    if (!r.done()) return Outcome::garbage_args;
    const auto id = fs_->fh_to_id(fh);
    const auto granted = id ? fs_->access(*id, requested) : std::unexpected(id.error());
    if (!granted) {
        status(w, granted.error());
        put_post_op_attr(w, attr_of(id));
        return Outcome::success;
    }
    ok(w);
    put_post_op_attr(w, attr_of(id));
    w.u32(*granted);
    return Outcome::success;
}

Outcome Nfs3::readlink(XdrReader& r, XdrWriter& w) {
    const auto fh = get_fh(r);
    if (!r.done()) return Outcome::garbage_args;
    const auto id = fs_->fh_to_id(fh);
    const auto target = id ? fs_->readlink(*id) : std::unexpected(id.error());
    if (!target) {
        status(w, target.error());
        put_post_op_attr(w, attr_of(id));
        return Outcome::success;
    }
    ok(w);
    put_post_op_attr(w, attr_of(id));
    w.string(*target);
    return Outcome::success;
}

Outcome Nfs3::read(XdrReader& r, Reply& reply) {
    const auto fh = get_fh(r);
    const auto offset = r.u64();
    const auto count = std::min(r.u32(), max_io_);
    if (!r.done()) return Outcome::garbage_args;
    XdrWriter w(reply.head);
    const auto id = fs_->fh_to_id(fh);
    if (!id) {
        status(w, id.error());
        put_post_op_attr(w, std::nullopt);
        return Outcome::success;
    }
    const std::size_t room = (count + 3) & ~std::size_t{3};
    auto buffer = std::make_unique_for_overwrite<std::byte[]>(room);
    const auto got = fs_->read(*id, offset, {buffer.get(), count});
    if (!got) {
        status(w, got.error());
        put_post_op_attr(w, attr_of(id));
        return Outcome::success;
    }
    const auto n = std::min<std::size_t>(got->count, count);
    const auto padded = (n + 3) & ~std::size_t{3};
    std::fill(buffer.get() + n, buffer.get() + padded, std::byte{0});
    ok(w);
    put_post_op_attr(w, got->attr ? got->attr : attr_of(id));
    w.u32(static_cast<std::uint32_t>(n));
    w.boolean(got->eof);
    w.u32(static_cast<std::uint32_t>(n));
    reply.payload = std::move(buffer);
    reply.payload_size = padded;
    return Outcome::success;
}

Outcome Nfs3::write(XdrReader& r, XdrWriter& w) {
    const auto fh = get_fh(r);
    const auto offset = r.u64();
    const auto count = r.u32();
    const auto stable = r.u32();
    const auto data = r.opaque(max_io_);
    if (!r.done() || stable > kFileSync) return Outcome::garbage_args;
    const auto id = fs_->fh_to_id(fh);
    Result<fattr3> after = std::unexpected(error_of(id));
    if (id) {
        if (read_only()) {
            after = std::unexpected(nfsstat3::NFS3ERR_ROFS);
        } else if (count > data.size()) {
            after = std::unexpected(nfsstat3::NFS3ERR_INVAL);
        } else {
            after = fs_->write(*id, offset, data.first(count));
        }
    }
    // A client that asks for stable data gets it made stable before the answer.
    if (after && stable != kUnstable) {
        if (auto done = fs_->commit(*id, offset, count); !done)
            after = std::unexpected(done.error());
    }
    if (!after) {
        status(w, after.error());
        put_wcc(w, attr_of(id));
        return Outcome::success;
    }
    ok(w);
    put_wcc(w, *after);
    w.u32(count);
    w.u32(stable == kUnstable ? kUnstable : kFileSync);
    w.fixed(write_verf_);
    return Outcome::success;
}

void Nfs3::made(XdrWriter& w, const Result<fileid3>& dir, fileid3 id,
                const std::optional<fattr3>& attr) {
    ok(w);
    put_post_op_fh(w, fs_->id_to_fh(id));
    put_post_op_attr(w, attr ? attr : attr_of(id));
    put_wcc(w, attr_of(dir));
}

Outcome Nfs3::create(XdrReader& r, XdrWriter& w) {
    const auto fh = get_fh(r);
    const auto name = r.string(kMaxNameWire);
    const auto mode = r.u32();
    sattr3 attrs;
    if (mode == kUnchecked || mode == kGuarded) {
        attrs = get_sattr3(r);
    } else if (mode == kExclusive) {
        r.fixed(8);  // the verifier: retransmissions are answered by the duplicate-request cache
    } else {
        r.fail();
    }
    if (!r.done()) return Outcome::garbage_args;
    const auto dir = fs_->fh_to_id(fh);
    Result<std::pair<fileid3, std::optional<fattr3>>> result = std::unexpected(error_of(dir));
    if (dir) {
        if (read_only()) {
            result = std::unexpected(nfsstat3::NFS3ERR_ROFS);
        } else if (too_long(name)) {
            result = std::unexpected(nfsstat3::NFS3ERR_NAMETOOLONG);
        } else if (mode == kUnchecked) {
            const auto made = fs_->create(*dir, name, attrs);
            if (made) {
                result = std::pair{made->first, std::optional<fattr3>(made->second)};
            } else {
                result = std::unexpected(made.error());
            }
        } else {
            const auto id = fs_->create_exclusive(*dir, name);
            if (id) {
                result = std::pair{*id, std::optional<fattr3>()};
            } else {
                result = std::unexpected(id.error());
            }
            const bool set = attrs.mode || attrs.uid || attrs.gid || attrs.size ||
                             attrs.atime.how != time_how::DONT_CHANGE ||
                             attrs.mtime.how != time_how::DONT_CHANGE;
            if (id && mode == kGuarded && set) {
                if (auto after = fs_->setattr(*id, attrs)) result->second = *after;
            }
        }
    }
    if (!result) {
        status(w, result.error());
        put_wcc(w, attr_of(dir));
        return Outcome::success;
    }
    made(w, dir, result->first, result->second);
    return Outcome::success;
}

Outcome Nfs3::mkdir(XdrReader& r, XdrWriter& w) {
    const auto fh = get_fh(r);
    const auto name = r.string(kMaxNameWire);
    get_sattr3(r);
    if (!r.done()) return Outcome::garbage_args;
    const auto dir = fs_->fh_to_id(fh);
    Result<std::pair<fileid3, fattr3>> result = std::unexpected(error_of(dir));
    if (dir) {
        if (read_only()) {
            result = std::unexpected(nfsstat3::NFS3ERR_ROFS);
        } else if (too_long(name)) {
            result = std::unexpected(nfsstat3::NFS3ERR_NAMETOOLONG);
        } else {
            result = fs_->mkdir(*dir, name);
        }
    }
    if (!result) {
        status(w, result.error());
        put_wcc(w, attr_of(dir));
        return Outcome::success;
    }
    made(w, dir, result->first, result->second);
    return Outcome::success;
}

Outcome Nfs3::symlink(XdrReader& r, XdrWriter& w) {
    const auto fh = get_fh(r);
    const auto name = r.string(kMaxNameWire);
    const auto attrs = get_sattr3(r);
    const auto target = r.string(kMaxPathWire);
    if (!r.done()) return Outcome::garbage_args;
    const auto dir = fs_->fh_to_id(fh);
    Result<std::pair<fileid3, fattr3>> result = std::unexpected(error_of(dir));
    if (dir) {
        if (read_only()) {
            result = std::unexpected(nfsstat3::NFS3ERR_ROFS);
        } else if (too_long(name)) {
            result = std::unexpected(nfsstat3::NFS3ERR_NAMETOOLONG);
        } else {
            result = fs_->symlink(*dir, name, target, attrs);
        }
    }
    if (!result) {
        status(w, result.error());
        put_wcc(w, attr_of(dir));
        return Outcome::success;
    }
    made(w, dir, result->first, result->second);
    return Outcome::success;
}

Outcome Nfs3::mknod(XdrReader& r, XdrWriter& w) {
    const auto fh = get_fh(r);
    r.string(kMaxNameWire);
    if (!r.ok()) return Outcome::garbage_args;
    // Devices, sockets and pipes have no place here; the rest of the arguments need no reading.
    const auto dir = fs_->fh_to_id(fh);
    status(w,
           dir ? (read_only() ? nfsstat3::NFS3ERR_ROFS : nfsstat3::NFS3ERR_NOTSUPP) : dir.error());
    put_wcc(w, attr_of(dir));
    return Outcome::success;
}

Outcome Nfs3::remove(XdrReader& r, XdrWriter& w) {
    const auto fh = get_fh(r);
    const auto name = r.string(kMaxNameWire);
    if (!r.done()) return Outcome::garbage_args;
    const auto dir = fs_->fh_to_id(fh);
    Result<void> result = std::unexpected(error_of(dir));
    if (dir) {
        if (read_only()) {
            result = std::unexpected(nfsstat3::NFS3ERR_ROFS);
        } else if (too_long(name)) {
            result = std::unexpected(nfsstat3::NFS3ERR_NAMETOOLONG);
        } else {
            result = fs_->remove(*dir, name);
        }
    }
    status(w, result ? nfsstat3::NFS3_OK : result.error());
    put_wcc(w, attr_of(dir));
    return Outcome::success;
}

Outcome Nfs3::rename(XdrReader& r, XdrWriter& w) {
    const auto from_fh = get_fh(r);
    const auto from_name = r.string(kMaxNameWire);
    const auto to_fh = get_fh(r);
    const auto to_name = r.string(kMaxNameWire);
    if (!r.done()) return Outcome::garbage_args;
    const auto from = fs_->fh_to_id(from_fh);
    const auto to = fs_->fh_to_id(to_fh);
    Result<void> result = std::unexpected(from ? error_of(to) : from.error());
    if (from && to) {
        if (read_only()) {
            result = std::unexpected(nfsstat3::NFS3ERR_ROFS);
        } else if (too_long(from_name) || too_long(to_name)) {
            result = std::unexpected(nfsstat3::NFS3ERR_NAMETOOLONG);
        } else {
            result = fs_->rename(*from, from_name, *to, to_name);
        }
    }
    status(w, result ? nfsstat3::NFS3_OK : result.error());
    put_wcc(w, attr_of(from));
    put_wcc(w, attr_of(to));
    return Outcome::success;
}

Outcome Nfs3::link(XdrReader& r, XdrWriter& w) {
    const auto fh = get_fh(r);
    const auto dir_fh = get_fh(r);
    r.string(kMaxNameWire);
    if (!r.done()) return Outcome::garbage_args;
    const auto id = fs_->fh_to_id(fh);
    const auto dir = fs_->fh_to_id(dir_fh);
    status(w, !id    ? id.error()
              : !dir ? dir.error()
                     : (read_only() ? nfsstat3::NFS3ERR_ROFS : nfsstat3::NFS3ERR_NOTSUPP));
    put_post_op_attr(w, attr_of(id));
    put_wcc(w, attr_of(dir));
    return Outcome::success;
}

Outcome Nfs3::fsstat(XdrReader& r, XdrWriter& w) {
    const auto fh = get_fh(r);
    if (!r.done()) return Outcome::garbage_args;
    const auto id = fs_->fh_to_id(fh);
    const auto stat = id ? fs_->fsstat(*id) : std::unexpected(id.error());
    if (!stat) {
        status(w, stat.error());
        put_post_op_attr(w, attr_of(id));
        return Outcome::success;
    }
    ok(w);
    put_post_op_attr(w, stat->obj_attributes);
    w.u64(stat->tbytes);
    w.u64(stat->fbytes);
    w.u64(stat->abytes);
    w.u64(stat->tfiles);
    w.u64(stat->ffiles);
    w.u64(stat->afiles);
    w.u32(stat->invarsec);
    return Outcome::success;
}

Outcome Nfs3::fsinfo(XdrReader& r, XdrWriter& w) {
    const auto fh = get_fh(r);
    if (!r.done()) return Outcome::garbage_args;
    const auto id = fs_->fh_to_id(fh);
    const auto info = id ? fs_->fsinfo(*id) : std::unexpected(id.error());
    if (!info) {
        status(w, info.error());
        put_post_op_attr(w, attr_of(id));
        return Outcome::success;
    }
    // Never offer more than this server takes in one call.
    const auto cap = [&](std::uint32_t v) { return std::min(v, max_io_); };
    ok(w);
    put_post_op_attr(w, info->obj_attributes);
    w.u32(cap(info->rtmax));
    w.u32(cap(info->rtpref));
    w.u32(info->rtmult);
    w.u32(cap(info->wtmax));
    w.u32(cap(info->wtpref));
    w.u32(info->wtmult);
    w.u32(cap(info->dtpref));
    w.u64(info->maxfilesize);
    w.u32(info->time_delta.seconds);
    w.u32(info->time_delta.nseconds);
    w.u32(info->properties);
    return Outcome::success;
}

Outcome Nfs3::pathconf(XdrReader& r, XdrWriter& w) {
    const auto fh = get_fh(r);
    if (!r.done()) return Outcome::garbage_args;
    const auto id = fs_->fh_to_id(fh);
    const auto conf = id ? fs_->pathconf(*id) : std::unexpected(id.error());
    if (!conf) {
        status(w, conf.error());
        put_post_op_attr(w, attr_of(id));
        return Outcome::success;
    }
    ok(w);
    put_post_op_attr(w, conf->obj_attributes);
    w.u32(conf->linkmax);
    w.u32(conf->name_max);
    w.boolean(conf->no_trunc);
    w.boolean(conf->chown_restricted);
    w.boolean(conf->case_insensitive);
    w.boolean(conf->case_preserving);
    return Outcome::success;
}

Outcome Nfs3::commit(XdrReader& r, XdrWriter& w) {
    const auto fh = get_fh(r);
    const auto offset = r.u64();
    const auto count = r.u32();
    if (!r.done()) return Outcome::garbage_args;
    const auto id = fs_->fh_to_id(fh);
    Result<void> result = std::unexpected(error_of(id));
    if (id) result = read_only() ? Result<void>{} : fs_->commit(*id, offset, count);
    status(w, result ? nfsstat3::NFS3_OK : result.error());
    put_wcc(w, attr_of(id));
    if (result) w.fixed(write_verf_);
    return Outcome::success;
}

}  // namespace tundro::nfs
