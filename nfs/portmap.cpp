/*
 * Answers portmap queries from a list of programs that is filled in the constructor and only read
 * afterwards. Arguments are checked to the end before a result is written, so a garbage call adds
 * nothing to the reply.
 */
#include "nfs/portmap.h"

#include <utility>

namespace tundro::nfs {

namespace {

enum Proc : std::uint32_t { kNull = 0, kGetport = 3, kDump = 4 };

constexpr std::uint32_t kIpprotoTcp = 6;

}  // namespace

Portmap::Portmap(std::uint16_t port, std::vector<Mapping> served)
    : port_(port), served_(std::move(served)) {
    // Put first, so DUMP lists portmap itself ahead of the others and GETPORT finds it like any
    // other program.
    served_.insert(served_.begin(), Mapping{kPortmapProgram, 2});
}

Outcome Portmap::call(const Call& call, XdrReader& args, Reply& reply) {
    XdrWriter out(reply.head);
    switch (call.header.proc) {
        case kNull:
            return args.done() ? Outcome::success : Outcome::garbage_args;
        case kGetport: {
            const auto prog = args.u32();
            const auto vers = args.u32();
            const auto prot = args.u32();
            args.u32();  // port: ignored in a query
            if (!args.done()) return Outcome::garbage_args;
            // Port 0 with a successful outcome means "not registered". A query for a served
            // program over UDP (protocol 17) gets it too.
            std::uint32_t port = 0;
            for (const auto& m : served_) {
                if (m.prog == prog && m.vers == vers && prot == kIpprotoTcp) port = port_;
            }
            out.u32(port);
            return Outcome::success;
        }
        case kDump:
            if (!args.done()) return Outcome::garbage_args;
            for (const auto& m : served_) {
                // True announces one more mapping; the false after the loop ends the list.
                out.boolean(true);
                out.u32(m.prog);
                out.u32(m.vers);
                out.u32(kIpprotoTcp);
                out.u32(port_);
            }
            out.boolean(false);
            return Outcome::success;
        default:
            return Outcome::proc_unavail;
    }
}

}  // namespace tundro::nfs
