// How a piece of work grows with its size, for tests that catch quadratic behaviour without
// asserting any absolute time.
#pragma once

#include <time.h>

#include <algorithm>
#include <cstddef>
#include <functional>

namespace testkit {

// The best of five runs of work(4n) over the best of five runs of work(n): about 4 for
// linear work, about 16 for quadratic. Work done on the calling thread is timed by that
// thread's CPU clock, so time spent waiting for a core on a busy machine is not counted.
inline double growth(const std::function<void(std::size_t)>& work, std::size_t n) {
    const auto cpu_seconds = [] {
        timespec t{};
        ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
        return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
    };
    const auto best = [&](std::size_t size) {
        double fastest = 1e300;
        for (int i = 0; i < 5; ++i) {
            const double start = cpu_seconds();
            work(size);
            fastest = std::min(fastest, cpu_seconds() - start);
        }
        return fastest;
    };
    const double small = best(n);
    return best(4 * n) / std::max(small, 1e-6);
}

}  // namespace testkit
