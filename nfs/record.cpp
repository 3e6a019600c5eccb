/*
 * Rebuilds RPC records from a TCP stream, where each fragment follows a 4-byte header giving its
 * length and whether it is the last. Bytes arrive either through feed(), which copies them, or
 * straight into fragment_space(), followed by commit(). Both count down fragment_left_ and set
 * ready_ when the last fragment is full; after that no more bytes are accepted until take() hands
 * the record over.
 */
#include "nfs/record.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>

namespace tundro::nfs {

namespace {
constexpr std::uint32_t kLastBit = 0x8000'0000U;
}

std::expected<void, Error> RecordAssembler::start_fragment(std::uint32_t header) {
    // The top bit marks the last fragment and the rest is the length: 0x80000064 is a last
    // fragment of 100 bytes.
    const std::size_t length = header & ~kLastBit;
    // The limit is on the whole record, and is checked before memory is reserved. The subtraction
    // cannot wrap, because this same check keeps record_ within max_record_.
    if (length > max_record_ - record_.size()) {
        return std::unexpected(Error("RPC record over " + std::to_string(max_record_) + " bytes"));
    }
    last_ = (header & kLastBit) != 0;
    fragment_left_ = length;
    in_fragment_ = true;
    // Room for the whole fragment, growing at least twofold: a record of many small fragments
    // would otherwise be copied once per fragment.
    const auto need = record_.size() + length;
    if (need > record_.capacity()) {
        record_.reserve(std::min(std::max(need, 2 * record_.capacity()), max_record_));
    }
    return {};
}

std::expected<std::size_t, Error> RecordAssembler::feed(std::span<const std::byte> bytes) {
    std::size_t used = 0;
    while (!ready_ && used < bytes.size()) {
        if (!in_fragment_) {
            // A header may be split between two calls; header_have_ remembers how much of it has
            // come.
            const auto n = std::min(4 - header_have_, bytes.size() - used);
            std::memcpy(header_ + header_have_, bytes.data() + used, n);
            header_have_ += n;
            used += n;
            if (header_have_ < 4) break;
            header_have_ = 0;
            std::uint32_t be;
            std::memcpy(&be, header_, 4);
            if (auto started = start_fragment(__builtin_bswap32(be)); !started) {
                return std::unexpected(started.error());
            }
        }
        // Also runs when the header ended the input, so an empty last fragment completes the
        // record at once.
        const auto n = std::min(fragment_left_, bytes.size() - used);
        record_.insert(record_.end(), bytes.begin() + static_cast<std::ptrdiff_t>(used),
                       bytes.begin() + static_cast<std::ptrdiff_t>(used + n));
        used += n;
        fragment_left_ -= n;
        if (fragment_left_ == 0) {
            in_fragment_ = false;
            if (last_) ready_ = true;
        }
    }
    // Less than bytes.size() when a record became ready; the caller must offer the rest again
    // after take().
    return used;
}

// The record already counts the space as filled, so commit() must follow before any feed().
std::span<std::byte> RecordAssembler::fragment_space() {
    if (!in_fragment_ || ready_ || fragment_left_ == 0) return {};
    const auto at = record_.size();
    record_.resize(at + fragment_left_);
    space_open_ = true;
    return {record_.data() + at, fragment_left_};
}

void RecordAssembler::commit(std::size_t n) {
    if (!space_open_) return;
    space_open_ = false;
    // With 100 bytes left and 40 written, the record shrinks by 60 and 60 stay due.
    n = std::min(n, fragment_left_);
    // fragment_space() grew the record by fragment_left_; keep only what was written.
    record_.resize(record_.size() - fragment_left_ + n);
    fragment_left_ -= n;
    if (fragment_left_ == 0) {
        in_fragment_ = false;
        if (last_) ready_ = true;
    }
}

std::vector<std::byte> RecordAssembler::take() {
    ready_ = false;
    last_ = false;
    return std::exchange(record_, {});
}

// length must stay below 2^31, or it would run into the marker bit.
std::uint32_t last_fragment_header(std::size_t length) {
    return kLastBit | static_cast<std::uint32_t>(length);
}

}  // namespace tundro::nfs
