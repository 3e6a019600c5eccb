// Reading ahead of a sequential reader. The kernel reads a FUSE file ahead by at most a few
// hundred KiB (more only when root raises the mount's read_ahead_kb), so a stream waits for a
// round trip every 256 KiB. Once an open file's reads follow each other, the next chunks are
// fetched side by side, each fetcher on a connection of its own, into a bounded window that
// later reads are served from. A read elsewhere in the file, a write or a size change drops it.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <vector>

#include "base/guarded.h"
#include "base/sync.h"
#include "mount/client.h"

namespace tundro::mount {

struct ReadAheadOptions {
    std::size_t chunk = 1 << 20;  // bytes of one fetch
    std::size_t window = 8;       // chunks held or fetched ahead of the reader; 0: none
    std::size_t fetchers = 4;     // threads, each with its own connection
    std::size_t most = 64;        // chunks held by all open files together
};

// Reads up to out.size() bytes at offset; how many, and whether the file ends there. Called on
// the fetcher threads.
using Fetch = std::function<std::expected<std::pair<std::size_t, bool>, Errno>(
    const Handle& handle, std::uint64_t offset, std::span<char> out)>;

class ReadAhead {
  public:
    ReadAhead(Fetch fetch, ReadAheadOptions options);
    ~ReadAhead();
    ReadAhead(const ReadAhead&) = delete;
    ReadAhead& operator=(const ReadAhead&) = delete;

    struct Served {
        // In the window itself when one chunk holds them all (`hold` keeps it), else copied
        // into the caller's buffer.
        std::span<const char> bytes;
        std::shared_ptr<const void> hold;
        bool eof = false;  // the file ends after these bytes
        Errno error = 0;   // fetching what follows these bytes failed so: no point asking again
    };
    // A read of open file `file` (node `ino`, `handle`) of out.size() bytes: those the window
    // holds from `offset` on, or none when the caller reads them itself (not sequential, not
    // fetched, failed, dropped). Fewer than asked without eof: the caller reads the rest.
    std::optional<Served> read(std::uint64_t file, std::uint64_t ino, const Handle& handle,
                               std::uint64_t offset, std::span<char> out);
    // The node's data changed here (written, resized): nothing fetched before is served.
    void drop(std::uint64_t ino);
    // The open file is closed.
    void close(std::uint64_t file);

  private:
    struct Chunk {
        std::uint64_t offset = 0;
        std::unique_ptr<char[]> data;
        std::size_t size = 0;
        bool eof = false;
        bool done = false;
        bool failed = false;
        Errno error = 0;  // of the fetch, when it failed
    };
    struct Stream {
        std::uint64_t ino = 0;
        Handle handle;
        std::uint64_t next = 0;  // where the last read ended
        std::uint64_t generation = 0;
        std::deque<std::shared_ptr<Chunk>> chunks;  // contiguous, in file order
    };
    struct Job {
        std::uint64_t file = 0;
        std::uint64_t generation = 0;
        Handle handle;
        std::shared_ptr<Chunk> chunk;
    };
    struct State {
        std::map<std::uint64_t, Stream> streams;
        std::uint64_t generations = 0;
        std::size_t held = 0;  // chunks of all streams
    };

    static void reset(Stream& s, State& state);
    void fill(Stream& s, State& state, std::uint64_t file, std::uint64_t offset);
    void run(std::stop_token stop);
    void start();

    const Fetch fetch_;
    const ReadAheadOptions options_;
    base::Guarded<State> state_;
    std::condition_variable_any fetched_;
    base::Queue<Job> jobs_;
    std::once_flag started_;
    std::vector<std::jthread> fetchers_;
};

}  // namespace tundro::mount
