// MOUNT version 3 (RFC 1813 appendix I): one export, "/", the file system's root; a folder below
// it mounts too (clients mount the folder of a path they open).
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/guarded.h"
#include "nfs/filesystem.h"
#include "nfs/rpc.h"

namespace tundro::nfs {

constexpr std::uint32_t kMountProgram = 100005;

class Mount final : public Program {
  public:
    explicit Mount(std::shared_ptr<FileSystem> fs) : fs_(std::move(fs)) {}
    std::uint32_t number() const override { return kMountProgram; }
    std::uint32_t min_version() const override { return 3; }
    std::uint32_t max_version() const override { return 3; }
    Outcome call(const Call& call, XdrReader& args, Reply& reply) override;

  private:
    // The folder at a mount path, or the MOUNT status refusing it.
    std::expected<fileid3, std::uint32_t> resolve(std::string_view path);

    struct Entry {
        std::string host;
        std::string dir;
    };

    std::shared_ptr<FileSystem> fs_;
    base::Guarded<std::vector<Entry>> mounts_;  // what DUMP reports; capped, since clients add
};

}  // namespace tundro::nfs
