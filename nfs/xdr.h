// XDR (RFC 4506) reading and writing. The reader checks every bound: a short or oversized
// field marks the reader failed and yields zero values, so a decoder runs to its end and asks
// ok() once instead of checking each field.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>
#include <vector>

namespace tundro::nfs {

class XdrReader {
  public:
    explicit XdrReader(std::span<const std::byte> data) : data_(data) {}

    bool ok() const { return ok_; }
    void fail() { ok_ = false; }
    std::size_t remaining() const { return ok_ ? data_.size() - pos_ : 0; }
    // True when every byte was decoded and nothing failed.
    bool done() const { return ok_ && pos_ == data_.size(); }
    std::span<const std::byte> rest() const {
        return ok_ ? data_.subspan(pos_) : data_.subspan(0, 0);
    }

    std::uint32_t u32() {
        const auto* p = take(4);
        if (p == nullptr) return 0;
        std::uint32_t v;
        std::memcpy(&v, p, 4);
        return from_be(v);
    }
    std::int32_t i32() { return static_cast<std::int32_t>(u32()); }
    std::uint64_t u64() {
        const std::uint64_t hi = u32();
        return (hi << 32) | u32();
    }
    // XDR booleans are 0 or 1; anything else is malformed.
    bool boolean() {
        const auto v = u32();
        if (v > 1) fail();
        return v == 1;
    }
    // Fixed-length opaque: n bytes plus padding to a multiple of 4.
    std::span<const std::byte> fixed(std::size_t n) {
        const auto* p = take(padded(n));
        if (p == nullptr) return {};
        return {p, n};
    }
    // Variable-length opaque of at most max bytes.
    std::span<const std::byte> opaque(std::size_t max) {
        const auto n = u32();
        if (!ok_) return {};
        if (n > max) {
            fail();
            return {};
        }
        return fixed(n);
    }
    std::string_view string(std::size_t max) {
        const auto b = opaque(max);
        return {reinterpret_cast<const char*>(b.data()), b.size()};
    }

  private:
    static constexpr std::size_t padded(std::size_t n) { return (n + 3) & ~std::size_t{3}; }
    static std::uint32_t from_be(std::uint32_t v) {
        if constexpr (std::endian::native == std::endian::little) return std::byteswap(v);
        return v;
    }
    const std::byte* take(std::size_t n) {
        if (!ok_ || n > data_.size() - pos_) {
            ok_ = false;
            return nullptr;
        }
        const auto* p = data_.data() + pos_;
        pos_ += n;
        return p;
    }

    std::span<const std::byte> data_;
    std::size_t pos_ = 0;
    bool ok_ = true;
};

// Appends XDR to a byte vector that the caller owns.
class XdrWriter {
  public:
    explicit XdrWriter(std::vector<std::byte>& out) : out_(out) {}

    std::size_t size() const { return out_.size(); }
    void truncate(std::size_t size) { out_.resize(size); }

    void u32(std::uint32_t v) {
        if constexpr (std::endian::native == std::endian::little) v = std::byteswap(v);
        const auto at = out_.size();
        out_.resize(at + 4);
        std::memcpy(out_.data() + at, &v, 4);
    }
    void i32(std::int32_t v) { u32(static_cast<std::uint32_t>(v)); }
    void u64(std::uint64_t v) {
        u32(static_cast<std::uint32_t>(v >> 32));
        u32(static_cast<std::uint32_t>(v));
    }
    void boolean(bool v) { u32(v ? 1 : 0); }
    void fixed(std::span<const std::byte> bytes) {
        out_.insert(out_.end(), bytes.begin(), bytes.end());
        out_.resize(out_.size() + ((4 - bytes.size() % 4) % 4), std::byte{0});
    }
    void opaque(std::span<const std::byte> bytes) {
        u32(static_cast<std::uint32_t>(bytes.size()));
        fixed(bytes);
    }
    void string(std::string_view s) { opaque(std::as_bytes(std::span(s.data(), s.size()))); }

  private:
    std::vector<std::byte>& out_;
};

}  // namespace tundro::nfs
