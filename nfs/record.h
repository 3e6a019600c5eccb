// ONC RPC record marking on TCP (RFC 5531 section 11): a record is one or more fragments, each
// behind a 4-byte header whose top bit marks the last fragment and whose low 31 bits give its
// length. Records above a size cap are refused, so a peer cannot make the server allocate
// without bound.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "nfs/error.h"

namespace tundro::nfs {

class RecordAssembler {
  public:
    explicit RecordAssembler(std::size_t max_record) : max_record_(max_record) {}

    // Takes bytes from the stream up to the end of the next complete record. Returns how many
    // were taken; once ready(), take() yields the record and assembly starts afresh.
    std::expected<std::size_t, Error> feed(std::span<const std::byte> bytes);

    // Space in the current fragment that the caller may fill straight from the socket (empty
    // between fragments); commit(n) must follow, with the number of bytes written there.
    std::size_t fragment_left() const { return in_fragment_ && !ready_ ? fragment_left_ : 0; }
    std::span<std::byte> fragment_space();
    void commit(std::size_t n);

    bool ready() const { return ready_; }
    // Some of a record has arrived, not all of it.
    bool in_progress() const {
        return !ready_ && (header_have_ > 0 || in_fragment_ || !record_.empty());
    }
    std::vector<std::byte> take();

  private:
    std::expected<void, Error> start_fragment(std::uint32_t header);

    std::size_t max_record_;
    std::vector<std::byte> record_;
    std::byte header_[4]{};
    std::size_t header_have_ = 0;
    std::size_t fragment_left_ = 0;
    bool in_fragment_ = false;
    bool last_ = false;
    bool ready_ = false;
    bool space_open_ = false;
};

// The 4-byte header of a record sent as one fragment of the given length.
std::uint32_t last_fragment_header(std::size_t length);

}  // namespace tundro::nfs
