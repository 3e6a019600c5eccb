// The kept-offline fill: every part of a kept project's files that is not cached yet is read
// through the scheduler, chunk by chunk, and dropped.
#include <fmt/format.h>

#include "base/log.h"
#include "drive/mounts/mounts.h"

namespace tundro::mounts {
namespace {

// A background task walks the chosen files in position order and hands a chunk to read_through if
// the cache lacks a block of it. read_through asks the scheduler for the missing blocks and waits;
// it hands back success or an error text, no bytes. Chunks start at offset 0 and advance by whole
// blocks, so two never share a block. The walk ends at the first failed read or stop request and
// records no progress: a later fill starts over and passes over what is cached by then.
constexpr std::uint64_t kChunk = 4 * cache::kBlock;

// Whole seconds print as seconds, the rest as milliseconds: 30000 ms gives 30s, 1500 ms gives
// 1500ms. The cast drops what is finer than a millisecond.
std::string seconds_text(cache::Duration d) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
    return ms % 1000 == 0 ? fmt::format("{}s", ms / 1000) : fmt::format("{}ms", ms);
}

}  // namespace

std::string debug_quoted(std::string_view text) {
    std::string out = "\"";
    for (const char c : text) {
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                if (static_cast<unsigned char>(c) < 0x20) {
                    out += fmt::format("\\u{{{:x}}}", static_cast<unsigned>(c));
                } else {
                    out += c;
                }
        }
    }
    return out + "\"";
}

std::expected<void, std::string> read_through(cache::Scheduler& s, std::size_t file,
                                              std::uint64_t offset, std::uint64_t length) {
    auto& state = s.file(file);
    const auto size = state.cache->size();
    if (length == 0 || offset >= size) return {};
    const auto end = std::min(size, offset + length);
    const auto first = offset / cache::kBlock;
    // The end is exclusive, hence the minus one: in a file of 5.5 blocks, a read of four blocks
    // from the start of block 4 ends at 5.5 and covers blocks 4 and 5.
    const auto last = (end - 1) / cache::kBlock;
    const auto pin = state.cache->pin(first, last);
    std::vector<std::uint64_t> missing;
    for (auto b = first; b <= last; ++b) {
        if (!state.cache->has(b)) missing.push_back(b);
    }
    if (missing.empty()) return {};
    // Health matters once a block is missing; a fully cached range succeeds offline too.
    if (const auto h = s.health(); h != cache::Health::online) {
        return std::unexpected(fmt::format("{}: block {} is not on this computer",
                                           cache::health_name(h), missing.front()));
    }
    const auto plan = s.note_read(file, offset, end);
    std::vector<std::pair<std::uint64_t, cache::Waiter>> waits;
    for (const auto b : missing) {
        if (auto w = s.ensure(file, b, std::max(b + 1, plan.until))) {
            waits.emplace_back(b, std::move(*w));
        }
    }
    s.start_ahead(file, plan);
    const auto started = cache::Clock::now();
    const auto& config = s.config();
    // Both waits count from the same start: with shed_after at 5 s and eio_after at 30 s, the
    // second lasts at most 25 s. A false result means the time ran out, which first costs the
    // read-ahead and then fails the read.
    auto r = s.read(file, waits, plan.until, started, {}, started + config.shed_after);
    if (r && !*r) {
        s.shed_ahead();
        r = s.read(file, waits, plan.until, started, {}, started + config.eio_after);
    }
    // Done ahead of the error returns, so a failed read ends its stream as well.
    waits.clear();
    s.stream_done(file, plan.stream);
    if (!r) return std::unexpected(r.error().text);
    if (!*r) return std::unexpected("no bytes within " + seconds_text(config.eio_after));
    return {};
}

void ProjectMounts::fill(const Mounted& m, std::optional<std::set<std::size_t>> positions) {
    // The task captures the scheduler and the current token, not the Mounted. Renewing the fill
    // slot therefore stops this task, while a fill started afterwards gets the fresh token.
    spawn([scheduler = m.scheduler, token = m.fill_token(), count = m.file_count(),
           positions = std::move(positions)](std::stop_token closing) {
        for (std::size_t p = 0; p < count; ++p) {
            // No set means all files; an empty set fills none.
            if (positions && !positions->contains(p)) continue;
            const auto& c = *scheduler->file(p).cache;
            const auto size = c.size();
            for (std::uint64_t offset = 0; offset < size;) {
                if (token.stop_requested() || closing.stop_requested()) {
                    base::log("keep offline stopped: cancelled");
                    return;
                }
                const auto end = std::min(size, offset + kChunk);
                bool whole = true;
                for (auto b = offset / cache::kBlock; whole && b <= (end - 1) / cache::kBlock;
                     ++b) {
                    whole = c.has(b);
                }
                if (!whole) {
                    if (auto read = read_through(*scheduler, p, offset, end - offset); !read) {
                        base::log("keep offline stopped: Io({})", debug_quoted(read.error()));
                        return;
                    }
                }
                offset = end;
            }
        }
    });
}

}  // namespace tundro::mounts
