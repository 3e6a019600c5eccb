// Test helpers: a server running in a thread, a raw RPC client for exact replies, and a libnfs
// client mounted on the server.
#pragma once

#include <nfsc/libnfs.h>

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "nfs/filesystem.h"
#include "nfs/server.h"
#include "nfs/xdr.h"

namespace tundro::nfs::test {

// Holds the threads that wait on it until released.
struct Gate {
    std::mutex m;
    std::condition_variable cv;
    bool open = false;
    void wait() {
        std::unique_lock lock(m);
        cv.wait(lock, [&] { return open; });
    }
    void release() {
        {
            std::scoped_lock lock(m);
            open = true;
        }
        cv.notify_all();
    }
};

class RunningServer {
  public:
    explicit RunningServer(std::shared_ptr<FileSystem> fs, ServerOptions options = {});
    ~RunningServer();
    std::uint16_t port() const { return server_->port(); }
    std::string url(const std::string& path = "/") const;
    void stop();

  private:
    std::unique_ptr<Server> server_;
    std::jthread thread_;
};

// Builds the argument bytes of a call.
class Args {
  public:
    Args& u32(std::uint32_t v) {
        w_.u32(v);
        return *this;
    }
    Args& u64(std::uint64_t v) {
        w_.u64(v);
        return *this;
    }
    Args& opaque(std::span<const std::byte> b) {
        w_.opaque(b);
        return *this;
    }
    Args& string(std::string_view s) {
        w_.string(s);
        return *this;
    }
    const std::vector<std::byte>& bytes() const { return bytes_; }

  private:
    std::vector<std::byte> bytes_;
    XdrWriter w_{bytes_};
};

struct RawReply {
    std::uint32_t xid = 0;
    std::vector<std::byte> body;  // everything after the xid
};

class RawClient {
  public:
    explicit RawClient(std::uint16_t port);
    ~RawClient();
    bool connected() const { return fd_ >= 0; }
    int fd() const { return fd_; }
    // Sends one call as a record (split into fragments of at most fragment bytes when asked).
    void call(std::uint32_t xid, std::uint32_t prog, std::uint32_t vers, std::uint32_t proc,
              std::span<const std::byte> args, std::size_t fragment = 0,
              std::uint32_t cred_flavor = 1);
    void send_raw(std::span<const std::byte> bytes);
    // The next reply record; none when the server closed the connection.
    std::optional<RawReply> reply();

  private:
    int fd_ = -1;
};

// The accept_stat of an accepted reply body, and a reader placed after it.
std::uint32_t accept_stat(const RawReply& reply, XdrReader& rest);

// A libnfs context mounted on a running server through its own port.
class LibNfs {
  public:
    explicit LibNfs(const RunningServer& server);
    ~LibNfs();
    nfs_context* ctx() const { return ctx_; }
    bool mounted() const { return mounted_; }
    std::string error() const;

    // Whole-file helpers; negative errno on failure.
    int write_file(const std::string& path, std::string_view bytes);
    std::optional<std::string> read_file(const std::string& path);
    std::vector<std::string> list(const std::string& path);

  private:
    nfs_context* ctx_ = nullptr;
    bool mounted_ = false;
};

}  // namespace tundro::nfs::test
