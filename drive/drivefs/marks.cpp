#include "drive/drivefs/marks.h"

#include <sys/xattr.h>

#include <charconv>
#include <string>

namespace tundro::drivefs {
namespace {

constexpr const char* kMark = "user.tundro.commit";

std::optional<std::uint64_t> parse(const char* text, ssize_t size) {
    if (size <= 0) return std::nullopt;
    std::uint64_t value = 0;
    const auto [end, ec] = std::from_chars(text, text + size, value);
    if (ec != std::errc{} || end != text + size) return std::nullopt;
    return value;
}

}  // namespace

std::optional<std::uint64_t> read_mark(const std::filesystem::path& file) {
    char text[32];
    return parse(text, ::getxattr(file.c_str(), kMark, text, sizeof text));
}

std::optional<std::uint64_t> read_mark(int fd) {
    char text[32];
    return parse(text, ::fgetxattr(fd, kMark, text, sizeof text));
}

bool write_mark(int fd, std::uint64_t mark) {
    const auto text = std::to_string(mark);
    return ::fsetxattr(fd, kMark, text.data(), text.size(), 0) == 0;
}

}  // namespace tundro::drivefs
