#include "nfs/peer.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include "nfs/fd.h"

namespace tundro::nfs {
namespace {

TEST(PeerOwner, BothLookupsFindTheOwnerOfALoopbackPeer) {
    Fd listener(::socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(listener.get(), 1), 0);
    socklen_t len = sizeof addr;
    ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&addr), &len);
    Fd client(::socket(AF_INET, SOCK_STREAM, 0));
    ASSERT_EQ(::connect(client.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    sockaddr_in peer{};
    len = sizeof peer;
    Fd accepted(::accept(listener.get(), reinterpret_cast<sockaddr*>(&peer), &len));
    sockaddr_in local{};
    len = sizeof local;
    ::getsockname(accepted.get(), reinterpret_cast<sockaddr*>(&local), &len);

    EXPECT_EQ(ask_sock_diag(peer, local), ::geteuid());
    EXPECT_EQ(ask_proc(peer, local), ::geteuid());
    EXPECT_EQ(loopback_peer_uid(peer, local), ::geteuid());

    // A port nobody uses has no owner.
    sockaddr_in nobody = peer;
    nobody.sin_port = htons(1);
    EXPECT_FALSE(ask_sock_diag(nobody, local).has_value());
    EXPECT_FALSE(ask_proc(nobody, local).has_value());
}

}  // namespace
}  // namespace tundro::nfs
