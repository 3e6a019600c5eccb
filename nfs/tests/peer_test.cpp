/*
 * Checks that the owner of a loopback TCP connection's far end can be found from its two
 * addresses. The test connects to itself, reads both addresses from the accepted socket's side,
 * and gives them to each lookup in turn. It then compares the user and the socket inode found with
 * those of the client socket.
 */
#include "nfs/peer.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <utility>

#include "base/fd.h"

namespace tundro::nfs {
namespace {

TEST(PeerOwner, BothLookupsFindTheOwnerOfALoopbackPeer) {
    base::Fd listener(::socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port in addr is 0, so the kernel picks a free one. The getsockname call below reads it
    // back for connect.
    ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(listener.get(), 1), 0);
    socklen_t len = sizeof addr;
    ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&addr), &len);
    base::Fd client(::socket(AF_INET, SOCK_STREAM, 0));
    ASSERT_EQ(::connect(client.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    sockaddr_in peer{};
    len = sizeof peer;
    // From here on peer is the client's address and local is the server's end, the order in which
    // the lookups take them.
    base::Fd accepted(::accept(listener.get(), reinterpret_cast<sockaddr*>(&peer), &len));
    sockaddr_in local{};
    len = sizeof local;
    ::getsockname(accepted.get(), reinterpret_cast<sockaddr*>(&local), &len);

    // Both ends belong to this user: only the socket found tells the peer's end from ours.
    struct ::stat client_socket {};
    struct ::stat our_socket {};
    ASSERT_EQ(::fstat(client.get(), &client_socket), 0);
    ASSERT_EQ(::fstat(accepted.get(), &our_socket), 0);
    ASSERT_NE(client_socket.st_ino, our_socket.st_ino);
    for (const auto& [how, ask] :
         {std::pair{"sock_diag", &ask_sock_diag}, std::pair{"/proc/net/tcp", &ask_proc}}) {
        const auto owner = ask(peer, local);
        ASSERT_TRUE(owner.has_value()) << how;
        EXPECT_EQ(owner->uid, ::geteuid()) << how;
        EXPECT_EQ(owner->inode, client_socket.st_ino) << how << " found our own end";
        // A port nobody uses has no owner.
        sockaddr_in nobody = peer;
        // Only the port differs from the lookup that just succeeded, so a match on the address or
        // on our end alone would show up here.
        nobody.sin_port = htons(1);
        EXPECT_FALSE(ask(nobody, local).has_value()) << how;
    }
    EXPECT_EQ(loopback_peer_uid(peer, local), ::geteuid());
}

}  // namespace
}  // namespace tundro::nfs
