// The FUSE low-level file system that serves one NFSv3 export: nodes are NFS file handles, the
// node id is the file's NFS fileid, and every FUSE worker thread talks to the server on a
// connection of its own.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "base/guarded.h"
#include "base/sync.h"
#include "mount/client.h"
#include "mount/options.h"
#include "mount/readahead.h"

struct fuse_lowlevel_ops;
struct fuse_session;

namespace tundro::mount {

class Fs {
  public:
    Fs(Endpoint endpoint, Options options, Handle root);

    // The operation table; its callbacks find this object through the session's user data.
    static const fuse_lowlevel_ops& ops();

    // This thread's connection.
    Client& client();

    struct Node {
        Handle handle;
        std::uint64_t lookups = 0;
        int opens = 0;
        // Set while the file is unlinked but still open: its hidden name until the last close.
        std::optional<std::pair<Handle, std::string>> hidden;
        // The folder and name the kernel last learnt the node under, so that its entry can be
        // dropped with what it caches.
        std::uint64_t parent = 0;
        std::string name;
    };

    struct OpenFile {
        std::uint64_t ino = 0;
        Handle handle;
    };

    // Uncommitted data of one file, whichever descriptor the kernel wrote it back through, kept
    // until COMMIT so that it can be sent again when the server restarted in between (the write
    // verifier changed); sent again in the order it was written, so that a later write over
    // the same bytes lands last.
    struct Unstable {
        struct Write {
            std::uint64_t offset = 0;
            std::string bytes;
        };
        std::map<std::uint64_t, Write> writes;  // by the order they were sent
        std::uint64_t next = 0;
        std::size_t bytes = 0;
        std::optional<std::uint64_t> verifier;
        // Created or truncated since the last commit: the server takes such a file as whole
        // only once it is committed, even with no data written.
        bool reshaped = false;
    };

    struct State {
        std::map<std::uint64_t, Node> nodes;
        std::map<std::uint64_t, std::shared_ptr<base::Guarded<OpenFile>>> files;
        // By node id, while the file is open.
        std::map<std::uint64_t, std::shared_ptr<base::Guarded<Unstable>>> unstable;
        std::uint64_t next_file = 1;
        std::uint64_t hidden_counter = 0;
    };

    const Options& options() const { return options_; }
    base::Guarded<State>& state() { return state_; }
    // The node id for an NFS fileid (the root is always 1).
    std::uint64_t ino_of(std::uint64_t fileid, const Handle& handle) const;
    // The handle of a node, or none when the kernel no longer knows it.
    std::optional<Handle> handle_of(std::uint64_t ino);
    ReadAhead& read_ahead() { return read_ahead_; }

    // Has the kernel drop the pages and attributes it caches of a node, so that readers see the
    // server's file after a write it refused. Sent from a thread of its own: from a request of
    // that file, the kernel would wait for the very request being served.
    void forget_cached(std::uint64_t ino);
    // Notices go out on `session` from here on (once serving: not across a fork), until
    // stop_notices, which comes before the session goes.
    void start_notices(fuse_session* session);
    void stop_notices();

  private:
    Endpoint endpoint_;
    Options options_;
    const std::shared_ptr<Liveness> liveness_;
    Handle root_;
    base::Guarded<State> state_;
    ReadAhead read_ahead_;
    base::Queue<std::uint64_t> notices_;
    std::jthread notifier_;
};

}  // namespace tundro::mount
