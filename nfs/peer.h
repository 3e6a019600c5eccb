// Who owns the other end of a loopback TCP connection. SO_PEERCRED carries credentials only on
// Unix sockets, so the owner of the peer's socket is asked of the kernel (sock_diag), by the
// connection's addresses and ports.
#pragma once

#include <netinet/in.h>
#include <sys/types.h>

#include <optional>

namespace tundro::nfs {

// The user id owning the socket at peer that is connected to local; none when the kernel does
// not know it (the peer is not on this machine, or it closed already).
std::optional<uid_t> loopback_peer_uid(const sockaddr_in& peer, const sockaddr_in& local);

// The socket found: its owner, and its inode, which tells it from the socket at our end.
struct SocketOwner {
    uid_t uid = 0;
    ino_t inode = 0;
};

// The two ways it asks: the kernel's sock_diag netlink, else the table in /proc/net/tcp.
std::optional<SocketOwner> ask_sock_diag(const sockaddr_in& peer, const sockaddr_in& local);
std::optional<SocketOwner> ask_proc(const sockaddr_in& peer, const sockaddr_in& local);

}  // namespace tundro::nfs
