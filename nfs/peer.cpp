/*
 * Finds the user behind the far end of a loopback TCP connection. loopback_peer_uid asks sock_diag
 * first and reads /proc/net/tcp only if that gives nothing. Both lookups describe the connection
 * as the peer's socket sees it, so peer is the source and local the destination; swapping them
 * would find the owner of our own end. Any failure comes out as an empty result, the same as a
 * socket that was not found.
 */
#include "nfs/peer.h"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <sys/socket.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "base/fd.h"

namespace tundro::nfs {

std::optional<SocketOwner> ask_sock_diag(const sockaddr_in& peer, const sockaddr_in& local) {
    base::Fd fd(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
    if (!fd) return std::nullopt;
    // Header and request lie in one struct so that a single send carries the whole message; the
    // braces zero the fields not set below.
    struct {
        nlmsghdr header;
        inet_diag_req_v2 request;
    } query{};
    query.header.nlmsg_len = sizeof query;
    query.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    // Without a dump flag the kernel looks up one socket instead of listing them.
    query.header.nlmsg_flags = NLM_F_REQUEST;
    query.request.sdiag_family = AF_INET;
    query.request.sdiag_protocol = IPPROTO_TCP;
    query.request.idiag_states = ~0U;
    // The peer's socket: its source is the peer, its destination is us.
    query.request.id.idiag_sport = peer.sin_port;
    // Ports and addresses are copied unconverted: sockaddr_in and inet_diag both keep them in
    // network byte order.
    query.request.id.idiag_dport = local.sin_port;
    query.request.id.idiag_src[0] = peer.sin_addr.s_addr;
    query.request.id.idiag_dst[0] = local.sin_addr.s_addr;
    // No cookie is known beforehand, so the addresses and ports alone identify the socket.
    query.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    query.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(fd.get(), &query, sizeof query, 0, reinterpret_cast<const sockaddr*>(&kernel),
                 sizeof kernel) != static_cast<ssize_t>(sizeof query)) {
        return std::nullopt;
    }
    alignas(nlmsghdr) std::array<char, 8192> answer;
    const auto n = ::recv(fd.get(), answer.data(), answer.size(), 0);
    if (n <= 0) return std::nullopt;
    // An exact lookup answers with one message: the socket, or an error.
    nlmsghdr header;
    // Both the bytes received and the length the header claims must cover a full inet_diag_msg
    // before it is copied out. An error message has another type and also ends in an empty result,
    // which sends the caller on to ask_proc.
    if (static_cast<std::size_t>(n) < NLMSG_LENGTH(sizeof(inet_diag_msg))) return std::nullopt;
    std::memcpy(&header, answer.data(), sizeof header);
    if (header.nlmsg_type != SOCK_DIAG_BY_FAMILY ||
        header.nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) {
        return std::nullopt;
    }
    inet_diag_msg diag;
    std::memcpy(&diag, answer.data() + NLMSG_HDRLEN, sizeof diag);
    return SocketOwner{static_cast<uid_t>(diag.idiag_uid), static_cast<ino_t>(diag.idiag_inode)};
}

// Kernels without sock_diag still list every TCP socket with its owner in /proc/net/tcp.
std::optional<SocketOwner> ask_proc(const sockaddr_in& peer, const sockaddr_in& local) {
    std::ifstream table("/proc/net/tcp");
    char want_local[32];
    char want_remote[32];
    std::snprintf(want_local, sizeof want_local, "%08X:%04X", peer.sin_addr.s_addr,
                  ntohs(peer.sin_port));
    std::snprintf(want_remote, sizeof want_remote, "%08X:%04X", local.sin_addr.s_addr,
                  ntohs(local.sin_port));
    std::string line;
    std::getline(table, line);  // column names
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local_address, remote_address, state, queues, timer, retransmits;
        unsigned long uid = 0;
        std::string timeout;
        unsigned long inode = 0;
        // The uid and inode can only be reached by reading the columns before them. A line that
        // does not parse is skipped.
        if (!(fields >> slot >> local_address >> remote_address >> state >> queues >> timer >>
              retransmits >> uid >> timeout >> inode)) {
            continue;
        }
        // Both columns must match, since our own end of the connection is listed too, with the two
        // addresses exchanged.
        if (local_address == want_local && remote_address == want_remote) {
            return SocketOwner{static_cast<uid_t>(uid), static_cast<ino_t>(inode)};
        }
    }
    return std::nullopt;
}

std::optional<uid_t> loopback_peer_uid(const sockaddr_in& peer, const sockaddr_in& local) {
    auto owner = ask_sock_diag(peer, local);
    if (!owner) owner = ask_proc(peer, local);
    if (!owner) return std::nullopt;
    return owner->uid;
}

}  // namespace tundro::nfs
