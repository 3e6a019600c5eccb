// The NFS version 3 program (RFC 1813): its 22 procedures over one FileSystem. Procedures the
// file system cannot do answer NFS3ERR_NOTSUPP; changes to a read-only one answer NFS3ERR_ROFS.
#pragma once

#include <array>
#include <cstdint>
#include <memory>

#include "nfs/filesystem.h"
#include "nfs/rpc.h"

namespace tundro::nfs {

class Nfs3 final : public Program {
  public:
    // max_io caps reads, writes and listings; instance tells this server run from others, for
    // the write and cookie verifiers.
    Nfs3(std::shared_ptr<FileSystem> fs, std::uint32_t max_io, std::uint64_t instance);

    std::uint32_t number() const override;
    std::uint32_t min_version() const override { return 3; }
    std::uint32_t max_version() const override { return 3; }
    Lane lane(const CallHeader& call) const override;
    bool non_idempotent(const CallHeader& call) const override;
    Outcome call(const Call& call, XdrReader& args, Reply& reply) override;

  private:
    Outcome getattr(XdrReader& r, XdrWriter& w);
    Outcome setattr(XdrReader& r, XdrWriter& w);
    Outcome lookup(XdrReader& r, XdrWriter& w);
    Outcome access(XdrReader& r, XdrWriter& w);
    Outcome readlink(XdrReader& r, XdrWriter& w);
    Outcome read(XdrReader& r, Reply& reply);
    Outcome write(XdrReader& r, XdrWriter& w);
    Outcome create(XdrReader& r, XdrWriter& w);
    Outcome mkdir(XdrReader& r, XdrWriter& w);
    Outcome symlink(XdrReader& r, XdrWriter& w);
    Outcome mknod(XdrReader& r, XdrWriter& w);
    Outcome remove(XdrReader& r, XdrWriter& w);
    Outcome rename(XdrReader& r, XdrWriter& w);
    Outcome link(XdrReader& r, XdrWriter& w);
    Outcome readdir(XdrReader& r, XdrWriter& w, bool plus);
    Outcome fsstat(XdrReader& r, XdrWriter& w);
    Outcome fsinfo(XdrReader& r, XdrWriter& w);
    Outcome pathconf(XdrReader& r, XdrWriter& w);
    Outcome commit(XdrReader& r, XdrWriter& w);

    std::optional<fattr3> attr_of(const Result<fileid3>& id);
    // The reply of a procedure that makes an entry in a folder.
    void made(XdrWriter& w, const Result<fileid3>& dir, fileid3 id,
              const std::optional<fattr3>& attr);
    bool read_only() const { return fs_->capabilities() == Capabilities::read_only; }

    std::shared_ptr<FileSystem> fs_;
    std::uint32_t max_io_;
    std::array<std::byte, 8> write_verf_{};
    std::array<std::byte, 8> cookie_verf_{};
};

}  // namespace tundro::nfs
