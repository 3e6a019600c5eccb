// The service's file locks as one mounted project sees them: which files this user holds,
// which files other users hold, and the gate that asks for a lock before a save made over an
// original changes. The lock server is the app; the helper holds no credentials.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <vector>

#include "base/guarded.h"
#include "base/sync.h"
#include "common/protocol/records.h"
#include "drive/helper/clock.h"
#include "drive/helper/options.h"

namespace tundro::drivefs {

using Lock = protocol::Lock;

// The lock server's answer to a take.
struct Taken {
    enum class Kind { granted, held_by_other, undecided };
    Kind kind = Kind::undecided;
    Lock lock;  // the other user's lock when held_by_other

    static Taken granted() { return {Kind::granted, {}}; }
    static Taken undecided() { return {Kind::undecided, {}}; }
    static Taken held(Lock l) { return {Kind::held_by_other, std::move(l)}; }
};

class LockServer {
  public:
    virtual ~LockServer() = default;
    // Takes one file's lock; waits until answered or `stop` (then undecided). No limit of its
    // own: callers bound it.
    virtual Taken take(const std::string& file_id, std::stop_token stop) = 0;
    // The project's locks; none when the server gave no list.
    virtual std::optional<std::vector<Lock>> list(std::stop_token stop) = 0;
    // Gives locks back; returns at once.
    virtual void release(const std::vector<std::string>& file_ids) = 0;
};

// Another user holds the file.
struct Refusal {
    std::string by;
};

class Gate {
  public:
    virtual ~Gate() = default;
    // Before a change of the original known under `path`.
    virtual std::expected<void, Refusal> before_change(const std::string& path) = 0;
};

// Clocks of the lock table: limits on `clock`, ages on `now`, expiry on `unix_now`.
struct LockClocks {
    std::shared_ptr<helper::Clock> clock = helper::real_clock();
    std::function<std::chrono::steady_clock::time_point()> now = [] {
        return std::chrono::steady_clock::now();
    };
    std::function<std::int64_t()> unix_now;  // empty: the system clock, 0 before 1970
};

class Locks {
  public:
    enum class Fast { granted, held_by_other, undecided };
    struct FastAnswer {
        Fast kind = Fast::undecided;
        std::string by;
    };

    static std::shared_ptr<Locks> create(std::shared_ptr<LockServer> server,
                                         helper::LockTimings times, LockClocks clocks = {});

    // From the table alone; never waits.
    FastAnswer fast(const std::string& file_id);
    // Takes the lock when needed (one request per file at a time, at most the gate limit).
    std::expected<void, Refusal> before_change(const std::string& file_id);
    // Other users' unexpired locks, by since, then entry_id.
    std::vector<Lock> others() const;
    // Gives every held lock back in one call.
    void release_all();
    // Refreshes the other users' locks from the server.
    void poll(std::stop_token stop = {});
    // Renews held locks that are busy or recently used; gives the idle ones back in one call.
    void tick(const std::set<std::string>& busy, std::stop_token stop = {});

    // Rings when another user's lock was met; the lock loop kicks the status at once.
    base::Notify& wake() { return wake_; }
    // Goes up on every change of the other users' locks.
    std::uint64_t version() const;
    // Held file ids and whether the server confirmed each.
    std::map<std::string, bool> held() const;

  private:
    struct Key {};

  public:
    Locks(Key, std::shared_ptr<LockServer> server, helper::LockTimings times, LockClocks clocks);

  private:
    struct Held {
        std::chrono::steady_clock::time_point last_use;
        bool confirmed = false;
    };
    struct Table {
        std::map<std::string, Held> held;
        std::map<std::string, Lock> others;
        std::uint64_t version = 0;
    };
    bool expired(const Lock& lock) const;
    std::shared_ptr<std::mutex> turn_of(const std::string& file_id);
    Taken take_within(const std::string& file_id, std::chrono::nanoseconds limit,
                      std::stop_token stop);

    const std::shared_ptr<LockServer> server_;
    const helper::LockTimings times_;
    const LockClocks clocks_;
    base::Guarded<std::map<std::string, std::shared_ptr<std::mutex>>> turns_;
    mutable base::Guarded<Table> table_;
    base::Notify wake_;
};

// The gate of one project: paths of its remote files to their file ids, over its lock table.
class PathGate : public Gate {
  public:
    PathGate(std::map<std::string, std::string> file_ids, std::shared_ptr<Locks> locks);
    std::expected<void, Refusal> before_change(const std::string& path) override;
    // The file ids of those paths that are remote files of the project.
    std::set<std::string> entries(const std::set<std::string>& paths) const;

  private:
    const std::map<std::string, std::string> file_ids_;
    const std::shared_ptr<Locks> locks_;
};

}  // namespace tundro::drivefs
