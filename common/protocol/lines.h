// Framing of the app-helper link: one JSON object per line, UTF-8, ended by a single "\n".
#pragma once

#include <cstddef>
#include <expected>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace tundro::protocol {

// The compact text of a value followed by "\n". nlohmann::json keeps keys sorted (the helper's
// events), ordered_json keeps them as built (the app's operations). A value holding text that
// is not UTF-8 cannot be written: the error says why, without quoting it.
std::expected<std::string, std::string> encode_line(const nlohmann::json& value);
std::expected<std::string, std::string> encode_line(const nlohmann::ordered_json& value);

// Lines read from a descriptor, 8 KiB per read. A line may be longer than one read.
class LineReader {
  public:
    explicit LineReader(int fd) : fd_(fd) {}

    // A complete line already read, without its "\n"; nothing when none is buffered yet.
    std::optional<std::string> take();

    enum class Fill { data, end, error };
    // One read(2) into the buffer (EINTR retried). At the end a last line without "\n" becomes
    // a complete line.
    Fill fill();

    // take(), reading as needed: the next line, or nothing at the end or on a read error.
    std::optional<std::string> next();

    int fd() const { return fd_; }

  private:
    int fd_;
    std::string buffer_;
    std::size_t scanned_ = 0;  // bytes of buffer_ known to hold no "\n"
    bool ended_ = false;
};

// Whole lines to a descriptor: each in one write under a lock (continued after a short write),
// so lines of different threads never interleave.
class LineWriter {
  public:
    explicit LineWriter(int fd) : fd_(fd) {}

    // False when the descriptor refused the bytes (a closed pipe); the caller decides.
    bool write(std::string_view line);

  private:
    int fd_;
    std::mutex mutex_;
};

}  // namespace tundro::protocol
