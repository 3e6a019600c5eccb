// Feeds arbitrary bytes through record marking, call decoding and every program, as a
// connection does, against a small in-memory file system.
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "nfs/mount.h"
#include "nfs/nfs3.h"
#include "nfs/portmap.h"
#include "nfs/record.h"
#include "nfs/rpc.h"
#include "nfs/testing/memory_fs.h"

using namespace tundro::nfs;

// The file system and the three programs are built anew for each input, so no file or mount made
// by one input is left for the next.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto fs = std::make_shared<testing::MemoryFs>();
    fs->max_file_size = 1 << 20;
    const auto dir = fs->add_dir(1, "d");
    fs->add_file(dir, "f", "0123456789");
    fs->add_file(1, "g", "x");
    Portmap portmap(2049, {{kMountProgram, 3}, {kNfsProgram, 3}});
    Mount mount(fs);
    Nfs3 nfs(fs, 64 * 1024, 1);
    const std::array<Program*, 3> programs{&portmap, &mount, &nfs};

    RecordAssembler records(128 * 1024);
    std::span<const std::byte> rest(reinterpret_cast<const std::byte*>(data), size);
    while (!rest.empty()) {
        // feed may use only part of what it is given; the used bytes are cut off and the rest goes
        // in on the next round. An error ends the input.
        const auto used = records.feed(rest);
        if (!used) break;
        rest = rest.subspan(*used);
        if (!records.ready()) continue;
        const auto record = records.take();
        const auto header = decode_call(record);
        if (!header) continue;
        const Call call{*header, Peer{0x7f000001, 1000}};
        for (auto* p : programs) {
            if (p->number() == header->prog) {
                // The results are dropped: the calls are here to run on arbitrary headers, and
                // non_idempotent decodes SETATTR arguments by itself.
                p->non_idempotent(*header);
                p->lane(*header);
            }
        }
        const auto reply = dispatch(programs, call);
        // Whatever the outcome of the call, a reply head under 8 bytes counts as a crash.
        if (reply.head.size() < 8) __builtin_trap();
    }
    return 0;
}
