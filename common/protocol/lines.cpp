/*
 * Encodes JSON values as lines and moves lines over descriptors. LineReader::next() loops between
 * take(), which cuts a line from the front of buffer_, and fill(), which appends one read to it,
 * until there is a line, the end or an error. LineWriter::write() holds its lock until the whole
 * line is out or refused.
 */
#include "common/protocol/lines.h"

#include <errno.h>
#include <unistd.h>

#include <array>

namespace tundro::protocol {
namespace {

template <typename Json>
std::expected<std::string, std::string> encode(const Json& value) {
    try {
        // dump() escapes line feeds inside strings, so the one pushed below is the only raw one.
        // It throws on text that is not UTF-8.
        std::string line = value.dump();
        line.push_back('\n');
        return line;
    } catch (const std::exception&) {
        return std::unexpected(std::string("a text in it is not UTF-8"));
    }
}

}  // namespace

std::expected<std::string, std::string> encode_line(const nlohmann::json& value) {
    return encode(value);
}

std::expected<std::string, std::string> encode_line(const nlohmann::ordered_json& value) {
    return encode(value);
}

std::optional<std::string> LineReader::take() {
    const std::size_t end = buffer_.find('\n', scanned_);
    if (end == std::string::npos) {
        // The next search starts here, so a long line arriving over many reads is not searched
        // again from its start.
        scanned_ = buffer_.size();
        if (!ended_ || buffer_.empty()) return std::nullopt;
        std::string last = std::move(buffer_);
        buffer_.clear();
        scanned_ = 0;
        return last;
    }
    std::string line = buffer_.substr(0, end);
    buffer_.erase(0, end + 1);
    scanned_ = 0;
    return line;
}

LineReader::Fill LineReader::fill() {
    std::array<char, 8192> chunk{};
    for (;;) {
        const ssize_t n = ::read(fd_, chunk.data(), chunk.size());
        if (n > 0) {
            buffer_.append(chunk.data(), static_cast<std::size_t>(n));
            return Fill::data;
        }
        if (n == 0) {
            ended_ = true;
            return Fill::end;
        }
        if (errno != EINTR) return Fill::error;
    }
}

std::optional<std::string> LineReader::next() {
    for (;;) {
        // Buffered lines go out before ended_ is looked at, so lines left after the last read are
        // not lost.
        if (auto line = take()) return line;
        if (ended_) return std::nullopt;
        if (fill() == Fill::error) return std::nullopt;
    }
}

bool LineWriter::write(std::string_view line) {
    const std::scoped_lock lock(mutex_);
    while (!line.empty()) {
        const ssize_t n = ::write(fd_, line.data(), line.size());
        if (n < 0 && errno == EINTR) continue;
        // A result of 0 also ends the loop, which would otherwise repeat without progress.
        if (n <= 0) return false;
        line.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

}  // namespace tundro::protocol
