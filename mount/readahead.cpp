#include "mount/readahead.h"

#include <algorithm>
#include <cstring>

namespace tundro::mount {

ReadAhead::ReadAhead(Fetch fetch, ReadAheadOptions options)
    : fetch_(std::move(fetch)), options_(options) {}

ReadAhead::~ReadAhead() {
    jobs_.close();
    for (auto& t : fetchers_)
        t.request_stop();
}

void ReadAhead::start() {
    // Started at the first sequential read, after the mount tool went to the background.
    std::call_once(started_, [&] {
        for (std::size_t i = 0; i < options_.fetchers; ++i)
            fetchers_.emplace_back([this](std::stop_token stop) { run(stop); });
    });
}

void ReadAhead::reset(Stream& s, State& state) {
    state.held -= s.chunks.size();
    s.chunks.clear();
    s.generation = ++state.generations;
}

// Queues the chunks from the one holding `offset` to the end of the window.
void ReadAhead::fill(Stream& s, State& state, std::uint64_t file, std::uint64_t offset) {
    const std::uint64_t chunk = options_.chunk;
    const std::uint64_t first = offset / chunk * chunk;
    if (!s.chunks.empty() && s.chunks.back()->offset + chunk <= first) {
        // The reader is past all of them (the bound kept the window short).
        state.held -= s.chunks.size();
        s.chunks.clear();
    }
    if (!s.chunks.empty() && s.chunks.back()->done && s.chunks.back()->eof) return;
    std::uint64_t at = s.chunks.empty() ? first : s.chunks.back()->offset + chunk;
    while (at < first + options_.window * chunk && state.held < options_.most) {
        auto c = std::make_shared<Chunk>();
        c->offset = at;
        s.chunks.push_back(c);
        ++state.held;
        jobs_.push(Job{file, s.generation, s.handle, std::move(c)});
        at += chunk;
    }
}

std::optional<ReadAhead::Served> ReadAhead::read(std::uint64_t file, std::uint64_t ino,
                                                 const Handle& handle, std::uint64_t offset,
                                                 std::span<char> out) {
    if (options_.window == 0) return std::nullopt;
    start();
    const std::uint64_t chunk = options_.chunk;
    auto state = state_.lock();
    const auto [it, fresh] = state->streams.try_emplace(file);
    auto& s = it->second;
    if (fresh) {
        s.ino = ino;
        s.handle = handle;
    }
    // The kernel's reads of one stream may arrive a little out of order: a read in the window
    // follows too.
    const bool in_window = !s.chunks.empty() && offset >= s.chunks.front()->offset &&
                           offset < s.chunks.back()->offset + chunk;
    if (fresh || (!in_window && offset != s.next)) {
        // A first read, or one elsewhere: the window starts at the next read if it follows.
        reset(s, *state);
        s.next = offset + out.size();
        return std::nullopt;
    }
    s.next = std::max(s.next, offset + out.size());
    // Chunks wholly behind the reader go, but one: a read of it may still be on its way.
    while (s.chunks.size() > 1 && s.chunks.front()->offset + 2 * chunk <= offset) {
        s.chunks.pop_front();
        --state->held;
    }
    fill(s, *state, file, offset);

    const std::uint64_t generation = s.generation;
    struct {
        std::size_t count = 0;
        bool eof = false;
        Errno error = 0;
    } served;
    while (served.count < out.size()) {
        const auto now = state->streams.find(file);
        if (now == state->streams.end() || now->second.generation != generation) {
            return std::nullopt;  // dropped meanwhile: what was copied may be old
        }
        const std::uint64_t at = offset + served.count;
        const auto& chunks = now->second.chunks;
        const auto found = std::ranges::find_if(
            chunks, [&](const auto& c) { return c->offset <= at && at < c->offset + chunk; });
        if (found == chunks.end()) break;
        const std::shared_ptr<Chunk> c = *found;
        state.wait(fetched_, {}, [&](const State&) { return c->done; });
        const auto after = state->streams.find(file);
        if (after == state->streams.end() || after->second.generation != generation) {
            return std::nullopt;
        }
        if (c->failed) {
            // Told once: the next read asks the server again.
            served.error = c->error;
            if (c->error != 0) reset(after->second, *state);
            break;
        }
        const std::size_t within = at - c->offset;
        if (served.count == 0 && within + out.size() <= c->size) {
            // All in one chunk: answered from it, without a copy.
            return Served{std::span<const char>(c->data.get() + within, out.size()), c,
                          c->eof && within + out.size() == c->size, 0};
        }
        if (within >= c->size) {
            // Past what the chunk holds: the end of the file, or a short answer the caller
            // completes itself.
            served.eof = c->eof;
            break;
        }
        const std::size_t n = std::min<std::size_t>(c->size - within, out.size() - served.count);
        std::memcpy(out.data() + served.count, c->data.get() + within, n);
        served.count += n;
    }
    return Served{out.first(served.count), nullptr, served.eof, served.error};
}

void ReadAhead::drop(std::uint64_t ino) {
    auto state = state_.lock();
    for (auto& [file, s] : state->streams)
        if (s.ino == ino) reset(s, *state);
}

void ReadAhead::close(std::uint64_t file) {
    auto state = state_.lock();
    const auto it = state->streams.find(file);
    if (it == state->streams.end()) return;
    state->held -= it->second.chunks.size();
    state->streams.erase(it);
}

void ReadAhead::run(std::stop_token stop) {
    while (auto job = jobs_.pop(stop)) {
        {
            // Nothing is fetched for a stream that was dropped or closed meanwhile.
            auto state = state_.lock();
            const auto it = state->streams.find(job->file);
            if (it == state->streams.end() || it->second.generation != job->generation) {
                job->chunk->failed = true;
                job->chunk->done = true;
                fetched_.notify_all();
                continue;
            }
        }
        // Its memory only now: a dropped window's queued chunks never take any. Readers look at
        // it once done is set, under the lock.
        job->chunk->data = std::make_unique_for_overwrite<char[]>(options_.chunk);
        const auto got = fetch_(job->handle, job->chunk->offset,
                                std::span(job->chunk->data.get(), options_.chunk));
        auto state = state_.lock();
        if (got) {
            job->chunk->size = got->first;
            job->chunk->eof = got->second;
        } else {
            job->chunk->failed = true;
            job->chunk->error = got.error();
        }
        job->chunk->done = true;
        fetched_.notify_all();
    }
}

}  // namespace tundro::mount
