// Portmap version 2 (RFC 1833): answers GETPORT for MOUNT v3 and NFS v3 on TCP with the server's
// own port, since one port serves every program, and DUMP with those mappings.
#pragma once

#include <cstdint>

#include "nfs/rpc.h"

namespace tundro::nfs {

constexpr std::uint32_t kPortmapProgram = 100000;
constexpr std::uint32_t kMountProgram = 100005;
constexpr std::uint32_t kNfsProgram = 100003;
constexpr std::uint32_t kIpprotoTcp = 6;

class Portmap final : public Program {
  public:
    explicit Portmap(std::uint16_t port) : port_(port) {}
    std::uint32_t number() const override { return kPortmapProgram; }
    std::uint32_t min_version() const override { return 2; }
    std::uint32_t max_version() const override { return 2; }
    Lane lane(const CallHeader&) const override { return Lane::quick; }
    Outcome call(const Call& call, XdrReader& args, Reply& reply) override;

  private:
    std::uint16_t port_;
};

}  // namespace tundro::nfs
