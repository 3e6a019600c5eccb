/*
 * Answers the MOUNT procedures: walks a path down to a folder, hands out its handle and remembers
 * who mounted what. The list of mounts only feeds DUMP; whether a mount is granted does not depend
 * on it. Calls share that list and touch it only under its lock. Each known procedure checks that
 * its arguments decoded completely before it writes to the reply or changes the list.
 */
#include "nfs/mount.h"

#include <arpa/inet.h>

#include <algorithm>

namespace tundro::nfs {

namespace {

enum Proc : std::uint32_t { kNull = 0, kMnt = 1, kDump = 2, kUmnt = 3, kUmntall = 4, kExport = 5 };
enum MountStat : std::uint32_t { kMntOk = 0, kMntNoent = 2, kMntAcces = 13, kMntNotdir = 20 };
constexpr std::size_t kMaxPath = 1024;
constexpr std::size_t kMaxMounts = 64;

std::string host_of(const Peer& peer) {
    char text[INET_ADDRSTRLEN] = {};
    const in_addr addr{htonl(peer.address)};
    inet_ntop(AF_INET, &addr, text, sizeof text);
    return text;
}

}  // namespace

std::expected<fileid3, std::uint32_t> Mount::resolve(std::string_view path) {
    // An empty path is the root too: libnfs mounts "" for a file at the top.
    if (!path.empty() && !path.starts_with('/')) return std::unexpected(kMntNoent);
    auto at = fs_->root_dir();
    while (!path.empty()) {
        // Runs of slashes count as one and trailing ones end the walk, so "/a//b/" looks up "a",
        // then "b".
        const auto start = path.find_first_not_of('/');
        if (start == path.npos) break;
        path.remove_prefix(start);
        // Without a further slash find gives npos, and substr then takes the whole rest as the
        // last name.
        const auto name = path.substr(0, path.find('/'));
        path.remove_prefix(name.size());
        // Mounts stay inside the export.
        if (name == "..") return std::unexpected(kMntAcces);
        if (name == ".") continue;
        const auto next = fs_->lookup(at, name);
        if (!next) return std::unexpected(kMntNoent);
        at = *next;
    }
    // The type is checked once, on the entry where the walk ended; for "" and "/" that is the root
    // itself.
    const auto attr = fs_->getattr(at);
    if (!attr) return std::unexpected(kMntNoent);
    if (attr->type != ftype3::NF3DIR) return std::unexpected(kMntNotdir);
    return at;
}

Outcome Mount::call(const Call& call, XdrReader& args, Reply& reply) {
    XdrWriter out(reply.head);
    switch (call.header.proc) {
        case kNull:
            return args.done() ? Outcome::success : Outcome::garbage_args;
        case kMnt: {
            const auto path = args.string(kMaxPath);
            if (!args.done()) return Outcome::garbage_args;
            const auto dir = resolve(path);
            if (!dir) {
                // A refused mount is still a successful RPC call: the MOUNT status in the body
                // carries the refusal.
                out.u32(dir.error());
                return Outcome::success;
            }
            const auto fh = fs_->id_to_fh(*dir);
            out.u32(kMntOk);
            out.opaque(fh.bytes());
            // The count of the authentication flavors that follow; it must change with them.
            out.u32(2);
            out.u32(static_cast<std::uint32_t>(AuthFlavor::none));
            out.u32(static_cast<std::uint32_t>(AuthFlavor::sys));
            Entry entry{host_of(call.peer), std::string(path)};
            auto mounts = mounts_.lock();
            const bool known = std::ranges::any_of(*mounts, [&](const Entry& e) {
                return e.host == entry.host && e.dir == entry.dir;
            });
            // A full list does not fail the mount, it only leaves it out of DUMP. Paths are
            // compared as text, so "/d" and "/d/" make two entries.
            if (!known && mounts->size() < kMaxMounts) mounts->push_back(std::move(entry));
            return Outcome::success;
        }
        case kDump: {
            if (!args.done()) return Outcome::garbage_args;
            const auto mounts = mounts_.lock();
            for (const auto& e : *mounts) {
                // An XDR list: true comes before each entry, and a final false ends it.
                out.boolean(true);
                out.string(e.host);
                out.string(e.dir);
            }
            out.boolean(false);
            return Outcome::success;
        }
        case kUmnt: {
            const auto path = args.string(kMaxPath);
            if (!args.done()) return Outcome::garbage_args;
            const auto host = host_of(call.peer);
            // The lock is held until the whole statement ends. Unmounting something not listed
            // succeeds too.
            std::erase_if(*mounts_.lock(),
                          [&](const Entry& e) { return e.host == host && e.dir == path; });
            return Outcome::success;
        }
        case kUmntall: {
            if (!args.done()) return Outcome::garbage_args;
            const auto host = host_of(call.peer);
            std::erase_if(*mounts_.lock(), [&](const Entry& e) { return e.host == host; });
            return Outcome::success;
        }
        case kExport:
            if (!args.done()) return Outcome::garbage_args;
            out.boolean(true);
            out.string("/");
            out.boolean(false);  // no groups: the export is not limited by name
            // Ends the list of exports, as the false before it ended the list of groups.
            out.boolean(false);
            return Outcome::success;
        default:
            return Outcome::proc_unavail;
    }
}

}  // namespace tundro::nfs
