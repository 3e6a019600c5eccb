// One NFSv3 connection to the server, with blocking calls on libnfs's raw asynchronous RPC.
// libnfs contexts are not thread-safe, so each thread that serves the mount owns one. Every
// call has a time limit: a try that gets no answer in time drops the connection, the next try
// connects again with back-off, and a call out of time fails with EIO, so a dead server never
// leaves a process stuck.
#pragma once

#include <sys/stat.h>
#include <sys/statvfs.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "mount/options.h"

struct rpc_context;

namespace tundro::mount {

// An NFS file handle as opaque bytes.
using Handle = std::string;

// An errno value (positive).
using Errno = int;

struct Entry {
    Handle handle;
    struct stat attr {};
};

struct DirEntry {
    std::string name;
    std::uint64_t cookie = 0;
    std::uint64_t fileid = 0;
    std::optional<Entry> entry;  // when the server sent both handle and attributes
};

struct DirPage {
    std::vector<DirEntry> entries;
    std::uint64_t verifier = 0;
    bool eof = false;
};

// What SETATTR changes; unset fields stay as they are.
struct SetAttr {
    std::optional<mode_t> mode;
    std::optional<uid_t> uid;
    std::optional<gid_t> gid;
    std::optional<std::uint64_t> size;
    enum class Time { keep, server, client };
    Time atime = Time::keep;
    Time mtime = Time::keep;
    struct timespec atime_value {};
    struct timespec mtime_value {};
};

struct WriteResult {
    std::uint32_t count = 0;
    std::uint64_t verifier = 0;
    bool stable = false;  // the server wrote it through
};

struct Endpoint {
    std::string host;
    std::uint16_t port = 0;
    std::uint16_t mountport = 0;
};

// Whether the server answers, shared by the connections of one mount. Once a call has run out
// of time, the others fail at once rather than each wait out its tries: with a ping, every call
// fails at once while the ping asks the server in the background until it answers; without
// one, one call at a time tries the server (one try). An answer to any call ends it.
class Liveness {
  public:
    // `ping` asks the server once and says whether it answered; it ends early when stopped.
    explicit Liveness(std::function<bool(std::stop_token)> ping = {});
    ~Liveness();
    Liveness(const Liveness&) = delete;
    Liveness& operator=(const Liveness&) = delete;

    bool down() const { return down_.load(); }
    bool pings() const { return static_cast<bool>(ping_); }
    void timed_out();
    void answered() { down_ = false; }
    // Has the ping ask now, as the server may be back between its tries, and waits at most
    // `bound` for an answer; says whether the server is up.
    bool recheck(std::chrono::milliseconds bound);
    // Whether the caller may try the server while it is down; then it calls tried() after.
    bool take_turn() { return !trying_.exchange(true); }
    void tried() { trying_ = false; }

  private:
    const std::function<bool(std::stop_token)> ping_;
    std::atomic<bool> down_{false};
    std::atomic<bool> trying_{false};
    std::mutex wake_mutex_;
    std::condition_variable_any wake_;
    std::uint64_t kicks_ = 0;  // guarded by wake_mutex_
    std::mutex pinging_;
    std::jthread pinger_;
};

class Client {
  public:
    Client(Endpoint endpoint, const Options& options,
           std::shared_ptr<Liveness> liveness = std::make_shared<Liveness>());
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // The root handle of an export, through the MOUNT program.
    std::expected<Handle, std::string> mount_root(const std::string& export_path);

    std::expected<struct stat, Errno> getattr(const Handle& fh);
    std::expected<struct stat, Errno> setattr(const Handle& fh, const SetAttr& set);
    std::expected<Entry, Errno> lookup(const Handle& dir, const std::string& name);
    // Reads up to out.size() bytes; returns how many, and whether the file ends there.
    std::expected<std::pair<std::size_t, bool>, Errno> read(const Handle& fh, std::uint64_t offset,
                                                            std::span<char> out);
    std::expected<WriteResult, Errno> write(const Handle& fh, std::uint64_t offset,
                                            std::span<const char> data, bool stable);
    std::expected<std::uint64_t, Errno> commit(const Handle& fh);
    std::expected<Entry, Errno> create(const Handle& dir, const std::string& name, mode_t mode,
                                       bool exclusive);
    std::expected<Entry, Errno> mkdir(const Handle& dir, const std::string& name, mode_t mode);
    std::expected<Entry, Errno> symlink(const Handle& dir, const std::string& name,
                                        const std::string& target);
    std::expected<std::string, Errno> readlink(const Handle& fh);
    std::expected<void, Errno> remove(const Handle& dir, const std::string& name);
    std::expected<void, Errno> rmdir(const Handle& dir, const std::string& name);
    std::expected<void, Errno> rename(const Handle& from_dir, const std::string& from,
                                      const Handle& to_dir, const std::string& to);
    std::expected<void, Errno> link(const Handle& fh, const Handle& dir, const std::string& name);
    std::expected<DirPage, Errno> readdirplus(const Handle& dir, std::uint64_t cookie,
                                              std::uint64_t verifier, std::uint32_t maxcount);
    std::expected<struct statvfs, Errno> statfs(const Handle& fh);
    // The NULL procedure, one try; false when the server did not answer in time or `stop` came.
    bool ping(std::stop_token stop);

  private:
    // Submits one call (submit(rpc, callback, private) as libnfs's *_async take them) and
    // serves the connection until it is answered; `on_reply` reads the answer in place (none
    // for a procedure without a result) and
    // returns the call's errno (0 for success). JUKEBOX answers are tried again.
    using Callback = void (*)(rpc_context*, int, void*, void*);
    using Submit = std::function<int(rpc_context*, Callback, void*)>;
    Errno call(const Submit& submit, const std::function<Errno(void*)>& on_reply,
               std::uint16_t port);
    // One NFS procedure: `submit` is libnfs's for it, `Res` its result; a status other than
    // NFS3_OK is its errno, a good result goes to `on_ok`.
    template <typename Res, typename Args, typename OnOk>
    Errno nfs(int (*submit)(rpc_context*, Callback, Args*, void*), Args& args, OnOk&& on_ok);
    // What a creating call made: its entry as answered, else looked up.
    std::expected<Entry, Errno> made(Errno e, const std::optional<Entry>& out, const Handle& dir,
                                     const std::string& name);
    bool connect(std::uint16_t port, std::chrono::steady_clock::time_point deadline);
    void drop();

    Endpoint endpoint_;
    Options options_;
    std::shared_ptr<Liveness> liveness_;
    rpc_context* rpc_ = nullptr;
    std::uint16_t connected_port_ = 0;
    int failed_connects_ = 0;
    std::stop_token stop_;  // ends the waits of a ping
};

// A liveness for the connections of one mount, which pings the server while it is down.
std::shared_ptr<Liveness> pinged_liveness(const Endpoint& endpoint, const Options& options);

// The errno for an nfsstat3 value.
Errno errno_of(int nfsstat3);

}  // namespace tundro::mount
