// The NFS version 3 program (RFC 1813): its 22 procedures over one FileSystem. Procedures the
// file system cannot do answer NFS3ERR_NOTSUPP; changes to a read-only one answer NFS3ERR_ROFS.
#pragma once

#include <array>
#include <cstdint>
#include <memory>

#include "nfs/filesystem.h"
#include "nfs/nfs3_calls.h"
#include "nfs/rpc.h"

namespace tundro::nfs {

constexpr std::uint32_t kNfsProgram = 100003;

class Nfs3 final : public Program {
  public:
    // max_io caps reads, writes and listings; instance tells this server run from others, for
    // the write and cookie verifiers.
    Nfs3(std::shared_ptr<FileSystem> fs, std::uint32_t max_io, std::uint64_t instance);

    std::uint32_t number() const override { return kNfsProgram; }
    std::uint32_t min_version() const override { return 3; }
    std::uint32_t max_version() const override { return 3; }
    Lane lane(const CallHeader& call) const override;
    bool non_idempotent(const CallHeader& call) const override;
    Outcome call(const Call& call, XdrReader& args, Reply& reply) override;

  private:
    // Whether a procedure, run twice, would answer differently the second time.
    enum class Repeat { same, differs, differs_when_resizing };
    struct Procedure {
        Lane lane;
        Repeat repeat;
        Outcome (*run)(Nfs3& nfs, XdrReader& args, Reply& reply);
    };
    static const std::array<Procedure, 22> kProcedures;
    template <typename Args, auto Handler>
    static Outcome run(Nfs3& nfs, XdrReader& args, Reply& reply);

    nfs3::NoRes null(const nfs3::NoArgs&) { return {}; }
    nfs3::GetattrRes getattr(const nfs3::ObjectArgs& a);
    nfs3::WccRes setattr(const nfs3::SetattrArgs& a);
    nfs3::LookupRes lookup(const nfs3::DirOpArgs& a);
    nfs3::AccessRes access(const nfs3::AccessArgs& a);
    nfs3::ReadlinkRes readlink(const nfs3::ObjectArgs& a);
    nfs3::ReadRes read(const nfs3::ReadArgs& a);
    nfs3::WriteRes write(const nfs3::WriteArgs& a);
    nfs3::MadeRes create(const nfs3::CreateArgs& a);
    nfs3::MadeRes mkdir(const nfs3::MkdirArgs& a);
    nfs3::MadeRes symlink(const nfs3::SymlinkArgs& a);
    nfs3::MadeRes mknod(const nfs3::MknodArgs& a);
    nfs3::WccRes remove(const nfs3::DirOpArgs& a);
    nfs3::WccRes rmdir(const nfs3::DirOpArgs& a);
    nfs3::RenameRes rename(const nfs3::RenameArgs& a);
    nfs3::LinkRes link(const nfs3::LinkArgs& a);
    nfs3::ReaddirRes readdir(const nfs3::ReaddirArgs& a);
    nfs3::FsstatRes fsstat(const nfs3::ObjectArgs& a);
    nfs3::FsinfoRes fsinfo(const nfs3::ObjectArgs& a);
    nfs3::PathconfRes pathconf(const nfs3::ObjectArgs& a);
    nfs3::CommitRes commit(const nfs3::CommitArgs& a);

    // What the file system tells of itself at object, asked with `ask`.
    template <typename Info>
    nfs3::InfoRes<Info> info_of(nfs3::Handle object, Result<Info> (FileSystem::*ask)(fileid3));
    std::optional<fattr3> attr_of(const Result<fileid3>& id);
    // Why an entry named `name` in dir cannot be changed; NFS3_OK when nothing stands in the way.
    nfsstat3 refusal(const Result<fileid3>& dir, std::string_view name) const;
    // The result of a procedure that makes an entry in a folder.
    nfs3::MadeRes made(const Result<fileid3>& dir,
                       const Result<std::pair<fileid3, std::optional<fattr3>>>& entry);
    bool read_only() const { return fs_->capabilities() == Capabilities::read_only; }

    std::shared_ptr<FileSystem> fs_;
    std::uint32_t max_io_;
    nfs3::Verifier write_verf_{};
    nfs3::Verifier cookie_verf_{};
};

}  // namespace tundro::nfs
