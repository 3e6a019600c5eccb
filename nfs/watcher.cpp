/*
 * Runs one thread that sleeps in epoll until an armed socket has input, then lets that socket's
 * connection act on it with a buffer the thread lends to each in turn. A socket is added silent,
 * and each arming yields at most one report. The guarded map from descriptor to weak reference is
 * shared between callers and the thread. An eventfd in the same epoll set ends the thread.
 */
#include "nfs/watcher.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <vector>

#include "nfs/connection.h"

namespace tundro::nfs {

namespace {

constexpr std::size_t kReadBuffer = 64 * 1024;

}  // namespace

Watcher::Watcher()
    : epoll_(::epoll_create1(EPOLL_CLOEXEC)), wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    if (!ok()) return;
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.fd = wake_.get();
    if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, wake_.get(), &event) != 0) {
        // Dropping the epoll descriptor makes ok() false, so callers see this failure through the
        // same check.
        epoll_.reset();
        return;
    }
    thread_ = std::thread([this] { loop(); });
}

Watcher::~Watcher() {
    if (!thread_.joinable()) return;
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto n = ::write(wake_.get(), &one, sizeof one);
    thread_.join();
}

bool Watcher::add(int fd, std::weak_ptr<Connection> connection) {
    // The entry goes in before the kernel knows fd, so a report can find its connection; a failed
    // registration takes it out again.
    connections_.lock()->insert_or_assign(fd, std::move(connection));
    epoll_event event{};
    event.data.fd = fd;  // no events until armed
    if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, fd, &event) == 0) return true;
    connections_.lock()->erase(fd);
    return false;
}

void Watcher::remove(int fd) {
    ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, fd, nullptr);
    connections_.lock()->erase(fd);
}

bool Watcher::arm(int fd) {
    epoll_event event{};
    event.events = EPOLLIN | EPOLLONESHOT;
    event.data.fd = fd;
    return ::epoll_ctl(epoll_.get(), EPOLL_CTL_MOD, fd, &event) == 0;
}

void Watcher::disarm(int fd) {
    epoll_event event{};
    event.data.fd = fd;
    ::epoll_ctl(epoll_.get(), EPOLL_CTL_MOD, fd, &event);
}

void Watcher::loop() {
    std::vector<std::byte> buffer(kReadBuffer);
    std::array<epoll_event, 16> events{};
    while (true) {
        const int n =
            ::epoll_wait(epoll_.get(), events.data(), static_cast<int>(events.size()), -1);
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        for (int i = 0; i < n; ++i) {
            const int fd = events[static_cast<std::size_t>(i)].data.fd;
            if (fd == wake_.get()) return;
            // The strong reference keeps the connection alive during stand_in(), which runs after
            // the map's lock is released. A removed or expired connection leaves this null and the
            // event is passed over.
            std::shared_ptr<Connection> connection;
            {
                const auto connections = connections_.lock();
                if (const auto it = connections->find(fd); it != connections->end()) {
                    connection = it->second.lock();
                }
            }
            if (connection) connection->stand_in(buffer, *this);
        }
    }
}

}  // namespace tundro::nfs
