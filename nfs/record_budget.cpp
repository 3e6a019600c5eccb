/*
 * Counts leased bytes under one lock and keeps a list of the connections that room() turned away,
 * which give_back() empties and resumes once the count falls below the limit.
 */
#include "nfs/record_budget.h"

#include <algorithm>

#include "nfs/connection.h"

namespace tundro::nfs {

bool RecordBudget::room(const std::shared_ptr<Connection>& waiter) {
    auto state = state_.lock();
    if (state->held < limit_) return true;
    const bool known = std::ranges::any_of(
        state->waiting, [&](const std::weak_ptr<Connection>& w) { return w.lock() == waiter; });
    if (!known) state->waiting.push_back(waiter);
    return false;
}

RecordBudget::Lease RecordBudget::take(std::size_t bytes) {
    state_.lock()->held += bytes;
    return Lease(this, bytes);
}

void RecordBudget::give_back(std::size_t bytes) {
    std::vector<std::weak_ptr<Connection>> resumed;
    {
        auto state = state_.lock();
        state->held -= bytes;
        if (state->held < limit_) resumed.swap(state->waiting);
    }
    // The lock is released by now, so a resume() that comes back to room() can take it.
    for (const auto& w : resumed) {
        if (const auto connection = w.lock()) connection->resume();
    }
}

}  // namespace tundro::nfs
