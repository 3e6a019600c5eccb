// Portmap version 2 (RFC 1833): answers GETPORT for the programs served (MOUNT v3 and NFS v3) on
// TCP with the server's own port, since one port serves every program, and DUMP with those
// mappings.
#pragma once

#include <cstdint>
#include <vector>

#include "nfs/rpc.h"

namespace tundro::nfs {

constexpr std::uint32_t kPortmapProgram = 100000;

class Portmap final : public Program {
  public:
    struct Mapping {
        std::uint32_t prog;
        std::uint32_t vers;
    };
    // served: the other programs on this port; portmap itself is added.
    Portmap(std::uint16_t port, std::vector<Mapping> served);
    std::uint32_t number() const override { return kPortmapProgram; }
    std::uint32_t min_version() const override { return 2; }
    std::uint32_t max_version() const override { return 2; }
    Lane lane(const CallHeader&) const override { return Lane::quick; }
    Outcome call(const Call& call, XdrReader& args, Reply& reply) override;

  private:
    std::uint16_t port_;
    std::vector<Mapping> served_;
};

}  // namespace tundro::nfs
