/*
 * Runs a server in a background thread and reaches it in two ways. RawClient builds RPC calls byte
 * by byte and returns replies with only the xid split off, leaving the rest to accept_stat; LibNfs
 * mounts through libnfs and adds whole-file helpers. A RunningServer has to exist before either
 * client connects. Failing to connect or mount throws nothing, so callers check connected() or
 * mounted() first.
 */
#include "nfs/tests/client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <nfsc/libnfs-raw-nfs.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace tundro::nfs::test {

RunningServer::RunningServer(std::shared_ptr<FileSystem> fs, ServerOptions options) {
    auto bound = Server::bind(std::move(fs), std::move(options));
    if (!bound) {
        ADD_FAILURE() << bound.error().message();
        std::abort();
    }
    // server_ must be set before the thread starts, because the lambda reads it through this.
    // Binding is done by then, so port() and url() work once the constructor returns.
    server_ = std::move(*bound);
    thread_ = std::jthread([this](std::stop_token stop) { server_->run(stop); });
}

RunningServer::~RunningServer() {
    stop();
}

// The joinable check lets a test stop the server early: the destructor calls this again and finds
// nothing to join.
void RunningServer::stop() {
    if (thread_.joinable()) {
        thread_.request_stop();
        thread_.join();
    }
}

// Naming both ports keeps libnfs from asking a portmapper; MOUNT and NFS answer on the same port.
std::string RunningServer::url(const std::string& path) const {
    const auto p = std::to_string(port());
    return "nfs://127.0.0.1" + path + "?version=3&auto-traverse-mounts=0&nfsport=" + p +
           "&mountport=" + p;
}

RawClient::RawClient(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    if (::connect(fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd_);
        fd_ = -1;
        return;
    }
    const int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    const timeval timeout{20, 0};  // a hung server fails the test instead of hanging it
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
}

RawClient::~RawClient() {
    if (fd_ >= 0) ::close(fd_);
}

// send may take only part of the buffer, hence the loop. MSG_NOSIGNAL turns a closed connection
// into an error return instead of a SIGPIPE that would kill the test process.
void RawClient::send_raw(std::span<const std::byte> bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        const auto n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return;
        sent += static_cast<std::size_t>(n);
    }
}

void RawClient::call(std::uint32_t xid, std::uint32_t prog, std::uint32_t vers, std::uint32_t proc,
                     std::span<const std::byte> args, std::size_t fragment,
                     std::uint32_t cred_flavor) {
    std::vector<std::byte> body;
    XdrWriter w(body);
    w.u32(xid);
    w.u32(0);
    w.u32(2);
    w.u32(prog);
    w.u32(vers);
    w.u32(proc);
    w.u32(cred_flavor);
    if (cred_flavor == 1) {
        std::vector<std::byte> cred;
        XdrWriter c(cred);
        c.u32(0);
        c.string("test");
        c.u32(::geteuid());
        c.u32(::getegid());
        c.u32(0);
        w.opaque(cred);
    } else {
        w.u32(0);
    }
    w.u32(0);
    w.u32(0);
    body.insert(body.end(), args.begin(), args.end());
    if (fragment == 0) fragment = body.size();
    std::vector<std::byte> wire;
    XdrWriter out(wire);
    // Each fragment starts with a 4-byte mark: its length, with the top bit set on the last one. A
    // 100-byte body with fragment 40 goes out as 40, 40 and 20 bytes, marked 0x28, 0x28 and
    // 0x80000014.
    for (std::size_t at = 0; at < body.size() || at == 0; at += fragment) {
        const auto n = std::min(fragment, body.size() - at);
        const bool last = at + n >= body.size();
        out.u32((last ? 0x8000'0000U : 0) | static_cast<std::uint32_t>(n));
        wire.insert(wire.end(), body.begin() + static_cast<std::ptrdiff_t>(at),
                    body.begin() + static_cast<std::ptrdiff_t>(at + n));
        if (body.empty()) break;
    }
    send_raw(wire);
}

namespace {

bool read_exact(int fd, std::byte* out, std::size_t n) {
    std::size_t got = 0;
    while (got < n) {
        const auto r = ::recv(fd, out + got, n - got, 0);
        if (r <= 0) return false;
        got += static_cast<std::size_t>(r);
    }
    return true;
}

}  // namespace

// Joins fragments until a mark carries the top bit, then splits off the xid. A receive that hits
// the socket's 20-second timeout also gives none.
std::optional<RawReply> RawClient::reply() {
    std::vector<std::byte> record;
    for (bool last = false; !last;) {
        std::uint32_t mark;
        if (!read_exact(fd_, reinterpret_cast<std::byte*>(&mark), 4)) return std::nullopt;
        mark = ntohl(mark);
        last = (mark & 0x8000'0000U) != 0;
        const auto at = record.size();
        record.resize(at + (mark & 0x7fff'ffffU));
        if (!read_exact(fd_, record.data() + at, record.size() - at)) return std::nullopt;
    }
    XdrReader r(record);
    RawReply reply;
    reply.xid = r.u32();
    const auto rest = r.rest();
    reply.body.assign(rest.begin(), rest.end());
    return reply;
}

std::uint32_t accept_stat(const RawReply& reply, XdrReader& rest) {
    rest = XdrReader(reply.body);
    EXPECT_EQ(rest.u32(), 1U);  // REPLY
    EXPECT_EQ(rest.u32(), 0U);  // MSG_ACCEPTED
    rest.u32();                 // verifier flavour
    rest.opaque(400);
    return rest.u32();
}

LibNfs::LibNfs(const RunningServer& server) : ctx_(nfs_init_context()) {
    nfs_set_timeout(ctx_, 20000);
    auto* url = nfs_parse_url_dir(ctx_, server.url("/").c_str());
    if (url == nullptr) return;
    mounted_ = nfs_mount(ctx_, url->server, url->path) == 0;
    nfs_destroy_url(url);
}

LibNfs::~LibNfs() {
    if (ctx_ != nullptr) nfs_destroy_context(ctx_);
}

std::string LibNfs::error() const {
    return nfs_get_error(ctx_);
}

// Advances by what the server took, so a short write continues where it ended. 700000 bytes go as
// 262144, 262144 and 175712 when each write is taken whole.
int LibNfs::write_file(const std::string& path, std::string_view bytes) {
    nfsfh* fh = nullptr;
    if (const int rc = nfs_creat(ctx_, path.c_str(), 0644, &fh); rc != 0) return rc;
    std::size_t done = 0;
    int rc = 0;
    while (done < bytes.size()) {
        const auto n = std::min<std::size_t>(bytes.size() - done, 256 * 1024);
        rc = nfs_pwrite(ctx_, fh, done, n, bytes.data() + done);
        if (rc <= 0) break;
        done += static_cast<std::size_t>(rc);
        rc = 0;
    }
    nfs_close(ctx_, fh);
    return rc < 0 ? rc : 0;
}

std::optional<std::string> LibNfs::read_file(const std::string& path) {
    nfsfh* fh = nullptr;
    if (nfs_open(ctx_, path.c_str(), O_RDONLY, &fh) != 0) return std::nullopt;
    std::string out;
    std::vector<char> buf(200 * 1024);
    while (true) {
        // out.size() doubles as the next offset, so short reads need no bookkeeping; only a read
        // of 0 bytes means the end. An empty file gives an empty string, not none.
        const int n = nfs_pread(ctx_, fh, out.size(), buf.size(), buf.data());
        if (n < 0) {
            nfs_close(ctx_, fh);
            return std::nullopt;
        }
        if (n == 0) break;
        out.append(buf.data(), static_cast<std::size_t>(n));
    }
    nfs_close(ctx_, fh);
    return out;
}

// A folder that cannot be opened gives the same empty list as an empty one. Sorting lets tests
// compare against a fixed list whatever order the server sends.
std::vector<std::string> LibNfs::list(const std::string& path) {
    std::vector<std::string> names;
    nfsdir* dir = nullptr;
    if (nfs_opendir(ctx_, path.c_str(), &dir) != 0) return names;
    while (auto* e = nfs_readdir(ctx_, dir)) {
        const std::string name = e->name;
        if (name != "." && name != "..") names.push_back(name);
    }
    nfs_closedir(ctx_, dir);
    std::ranges::sort(names);
    return names;
}

}  // namespace tundro::nfs::test
