// The bytes of call records a server holds at once, read and not yet answered. Past the limit no
// connection reads more until calls finish, so clients that pipeline large records faster than
// the workers answer them cannot make the server's memory grow without bound.
#pragma once

#include <cstddef>
#include <memory>
#include <utility>
#include <vector>

#include "base/guarded.h"

namespace tundro::nfs {

class Connection;

class RecordBudget {
  public:
    // Bytes of one record, given back when it goes.
    class Lease {
      public:
        Lease() = default;
        Lease(Lease&& other) noexcept
            : budget_(std::exchange(other.budget_, nullptr)), bytes_(other.bytes_) {}
        Lease& operator=(Lease&& other) noexcept {
            if (this != &other) {
                give_back();
                budget_ = std::exchange(other.budget_, nullptr);
                bytes_ = other.bytes_;
            }
            return *this;
        }
        ~Lease() { give_back(); }

      private:
        friend class RecordBudget;
        Lease(RecordBudget* budget, std::size_t bytes) : budget_(budget), bytes_(bytes) {}
        void give_back() {
            if (budget_ != nullptr) std::exchange(budget_, nullptr)->give_back(bytes_);
        }
        RecordBudget* budget_ = nullptr;
        std::size_t bytes_ = 0;
    };

    explicit RecordBudget(std::size_t limit) : limit_(limit) {}
    RecordBudget(const RecordBudget&) = delete;
    RecordBudget& operator=(const RecordBudget&) = delete;

    // Whether records may be read now. When not, `waiter` is resumed once some are given back.
    // Below the limit one more record is always taken, so a record larger than the limit still
    // goes through.
    bool room(const std::shared_ptr<Connection>& waiter);
    Lease take(std::size_t bytes);

  private:
    void give_back(std::size_t bytes);

    struct State {
        std::size_t held = 0;
        std::vector<std::weak_ptr<Connection>> waiting;
    };
    const std::size_t limit_;
    base::Guarded<State> state_;
};

}  // namespace tundro::nfs
