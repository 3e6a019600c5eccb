// MOUNT version 3 (RFC 1813 appendix I): one export, "/", whose handle is the file system's root.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "nfs/filesystem.h"
#include "nfs/rpc.h"

namespace tundro::nfs {

class Mount final : public Program {
  public:
    explicit Mount(std::shared_ptr<FileSystem> fs) : fs_(std::move(fs)) {}
    std::uint32_t number() const override;
    std::uint32_t min_version() const override { return 3; }
    std::uint32_t max_version() const override { return 3; }
    Outcome call(const Call& call, XdrReader& args, Reply& reply) override;

  private:
    struct Entry {
        std::string host;
        std::string dir;
    };

    std::shared_ptr<FileSystem> fs_;
    std::mutex mutex_;
    std::vector<Entry> mounts_;  // what DUMP reports; capped, since clients add to it
};

}  // namespace tundro::nfs
