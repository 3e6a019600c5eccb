// The read-ahead window under readers, fetchers and a writer at once: once a change of the file
// is done and dropped, no read that starts later is served bytes from before it.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/guarded.h"
#include "mount/readahead.h"

namespace {

using tundro::mount::Errno;
using tundro::mount::Handle;
using tundro::mount::ReadAhead;

TEST(ReadAheadConcurrent, NothingFromBeforeADropIsServedAfterIt) {
    constexpr std::size_t size = (3 << 20) + 12345;
    constexpr std::size_t step = 40000;  // not a divisor of the chunk
    constexpr std::uint64_t ino = 7;
    constexpr int versions = 60;
    // Every byte of the file holds the number of the last change.
    base::Guarded<std::string> file(std::string(size, '\0'));
    const auto fetch =
        [&](const Handle&, std::uint64_t offset,
            std::span<char> out) -> std::expected<std::pair<std::size_t, bool>, Errno> {
        const auto f = file.lock();
        if (offset >= f->size()) return std::pair{std::size_t{0}, true};
        const std::size_t n = std::min<std::size_t>(out.size(), f->size() - offset);
        std::memcpy(out.data(), f->data() + offset, n);
        return std::pair{n, offset + n == f->size()};
    };
    // A small bound, so that readers also meet a full window.
    ReadAhead ahead(fetch, {.chunk = 65536, .window = 4, .fetchers = 3, .most = 8});
    std::atomic<int> done{0};

    std::jthread writer([&] {
        for (int v = 1; v <= versions; ++v) {
            std::memset(file.lock()->data(), v, size);
            ahead.drop(ino);
            done = v;
            std::this_thread::sleep_for(std::chrono::microseconds(500));
        }
    });
    std::vector<std::jthread> readers;
    for (std::uint64_t id = 1; id <= 3; ++id) {
        readers.emplace_back([&, id] {
            std::mt19937 random(static_cast<unsigned>(id));
            std::vector<char> buffer(step);
            std::uint64_t at = 0;
            while (done < versions) {
                const int before = done;
                const auto served = ahead.read(id, ino, "h", at, std::span(buffer));
                std::size_t got = served ? served->bytes.size() : 0;
                if (served && served->hold) std::memcpy(buffer.data(), served->bytes.data(), got);
                bool eof = served && served->eof;
                // The rest as the mount reads it itself.
                while (!eof && got < step) {
                    const auto more =
                        fetch("h", at + got, std::span(buffer.data() + got, step - got));
                    got += more->first;
                    eof = more->second || more->first == 0;
                }
                ASSERT_EQ(got, std::min<std::size_t>(step, size - at)) << "at " << at;
                for (std::size_t i = 0; i < got; ++i)
                    ASSERT_GE(buffer[i], before) << "at " << at + i;
                // Mostly onwards, now and then elsewhere, back to the start at the end.
                at = random() % 10 == 0 ? random() % size : at + got;
                if (at >= size) at = 0;
            }
            ahead.close(id);
        });
    }
}

}  // namespace
