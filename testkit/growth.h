// How a piece of work grows with its size, for tests that catch quadratic behaviour without
// asserting any absolute time.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <functional>

namespace testkit {

// The best of three runs of work(4n) over the best of three runs of work(n): about 4 for
// linear work, about 16 for quadratic.
inline double growth(const std::function<void(std::size_t)>& work, std::size_t n) {
    const auto best = [&](std::size_t size) {
        auto fastest = std::chrono::steady_clock::duration::max();
        for (int i = 0; i < 3; ++i) {
            const auto start = std::chrono::steady_clock::now();
            work(size);
            fastest = std::min(fastest, std::chrono::steady_clock::now() - start);
        }
        return std::chrono::duration<double>(fastest).count();
    };
    const double small = best(n);
    return best(4 * n) / std::max(small, 1e-6);
}

}  // namespace testkit
