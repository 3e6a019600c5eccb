// Stands by for connections whose reading thread is answering a call itself. While that call
// runs, the connection's socket is armed here; should another call arrive meanwhile, this
// thread reads it and hands it to a worker lane, so a slow call holds up no other call.
#pragma once

#include <memory>
#include <thread>
#include <unordered_map>

#include "base/fd.h"
#include "base/guarded.h"

namespace tundro::nfs {

class Connection;

class Watcher {
  public:
    Watcher();
    // Stops the thread; connections must have left by then.
    ~Watcher();
    Watcher(const Watcher&) = delete;
    Watcher& operator=(const Watcher&) = delete;

    // False when the kernel gave no epoll instance: connections then hand every call on.
    bool ok() const { return static_cast<bool>(epoll_) && static_cast<bool>(wake_); }

    // False when fd cannot be watched.
    bool add(int fd, std::weak_ptr<Connection> connection);
    void remove(int fd);
    // Reports the next bytes to arrive on fd once (or at once when some wait already); false
    // when the kernel refuses.
    bool arm(int fd);
    void disarm(int fd);

  private:
    void loop();

    base::Fd epoll_;
    base::Fd wake_;
    base::Guarded<std::unordered_map<int, std::weak_ptr<Connection>>> connections_;
    std::thread thread_;
};

}  // namespace tundro::nfs
