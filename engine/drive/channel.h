// An unbounded queue with counted sending ends and one receiving end: the receiver sees the
// queue closed once every sender is gone, and a sender learns when the receiver is gone.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <stop_token>

#include "base/sync.h"

namespace tundro::drive {

namespace channel_detail {
template <typename T>
struct Shared {
    base::Queue<T> queue;
    std::atomic<std::size_t> senders{0};
    std::atomic<bool> receiver_gone{false};
};
}  // namespace channel_detail

template <typename T>
class Sender {
  public:
    explicit Sender(std::shared_ptr<channel_detail::Shared<T>> shared)
        : shared_(std::move(shared)) {
        shared_->senders.fetch_add(1);
    }
    Sender(const Sender& other) : Sender(other.shared_) {}
    Sender& operator=(const Sender&) = delete;
    ~Sender() {
        if (shared_->senders.fetch_sub(1) == 1) shared_->queue.close();
    }

    // False (and the value dropped) when the receiver is gone.
    bool send(T value) const {
        if (shared_->receiver_gone.load()) return false;
        return shared_->queue.push(std::move(value));
    }

    // Puts the value on the queue whether or not anyone will take it.
    void push(T value) const { shared_->queue.push(std::move(value)); }

  private:
    std::shared_ptr<channel_detail::Shared<T>> shared_;
};

template <typename T>
class Receiver {
  public:
    explicit Receiver(std::shared_ptr<channel_detail::Shared<T>> shared)
        : shared_(std::move(shared)) {}
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&& other) noexcept {
        if (this != &other) {
            if (shared_) shared_->receiver_gone.store(true);
            shared_ = std::move(other.shared_);
        }
        return *this;
    }
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    ~Receiver() {
        if (shared_) shared_->receiver_gone.store(true);
    }

    // The oldest value; nothing when stopped, or when every sender is gone and the queue empty.
    std::optional<T> recv(std::stop_token stop = {}) { return shared_->queue.pop(stop); }

    template <typename Rep, typename Period>
    std::optional<T> recv_for(std::chrono::duration<Rep, Period> timeout,
                              std::stop_token stop = {}) {
        return shared_->queue.pop_for(stop, timeout);
    }

    std::optional<T> try_recv() { return shared_->queue.try_pop(); }

  private:
    std::shared_ptr<channel_detail::Shared<T>> shared_;
};

template <typename T>
std::pair<Sender<T>, Receiver<T>> make_channel() {
    auto shared = std::make_shared<channel_detail::Shared<T>>();
    return {Sender<T>(shared), Receiver<T>(shared)};
}

}  // namespace tundro::drive
