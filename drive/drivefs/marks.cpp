/*
 * Keeps a count, size and hash as decimal text in an extended attribute, and tells later whether a
 * file's bytes still fit them. A writer measures with `mark_of` and stores with `write_mark`; a
 * checker loads with `read_mark` and hashes the bytes again in `mark_matches`. Both sides measure
 * through the same size-limited reader.
 */
#include "drive/drivefs/marks.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <string_view>

#include "base/fd.h"
#include "base/hash.h"

namespace tundro::drivefs {
namespace {

constexpr const char* kName = "user.tundro.commit";

// "count size hash", in decimal.
std::optional<Mark> parse(const char* text, ssize_t size) {
    // The size is the attribute call's own result: -1 for a failure, such as no attribute or a
    // value longer than the buffer.
    if (size <= 0) return std::nullopt;
    // Attribute values carry no terminating zero, which sscanf needs.
    const std::string s(text, static_cast<std::size_t>(size));
    Mark m;
    unsigned long long c = 0, z = 0, h = 0;
    int used = 0;
    // %n gives the characters consumed, so trailing text is refused: "3 120 77" uses 8 of 8, but
    // "3 120 77x" uses 8 of 9.
    if (std::sscanf(s.c_str(), "%llu %llu %llu%n", &c, &z, &h, &used) != 3 ||
        static_cast<std::size_t>(used) != s.size()) {
        return std::nullopt;
    }
    m.count = c;
    m.size = z;
    m.hash = h;
    return m;
}

// The size and hash of the file's bytes, when it is small enough.
std::optional<std::pair<std::uint64_t, std::uint64_t>> content_of(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0 || st.st_size < 0 ||
        static_cast<std::uint64_t>(st.st_size) > kMarkedMax) {
        return std::nullopt;
    }
    std::string bytes(static_cast<std::size_t>(st.st_size), '\0');
    std::size_t done = 0;
    while (done < bytes.size()) {
        const auto n =
            ::pread(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        // A file that shrank since fstat ends early and gets no mark.
        if (n <= 0) return std::nullopt;
        done += static_cast<std::size_t>(n);
    }
    // Grown meanwhile: not the bytes it was measured for.
    char more = 0;
    if (::pread(fd, &more, 1, static_cast<off_t>(done)) != 0) return std::nullopt;
    return std::pair{static_cast<std::uint64_t>(bytes.size()), base::fnv1a64(bytes)};
}

}  // namespace

std::optional<Mark> read_mark(const std::filesystem::path& file) {
    // Three 64-bit numbers of at most 20 digits and two spaces take 62 bytes.
    char text[96];
    return parse(text, ::getxattr(file.c_str(), kName, text, sizeof text));
}

std::optional<Mark> read_mark(int fd) {
    char text[96];
    return parse(text, ::fgetxattr(fd, kName, text, sizeof text));
}

std::optional<Mark> mark_of(int fd, std::uint64_t count) {
    const auto content = content_of(fd);
    if (!content) return std::nullopt;
    return Mark{count, content->first, content->second};
}

bool write_mark(int fd, const Mark& mark) {
    const auto text = fmt::format("{} {} {}", mark.count, mark.size, mark.hash);
    return ::fsetxattr(fd, kName, text.data(), text.size(), 0) == 0;
}

void clear_mark(int fd) {
    (void)::fremovexattr(fd, kName);
}

bool mark_matches(const std::filesystem::path& file, const Mark& mark) {
    const base::Fd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return false;
    const auto content = content_of(fd.get());
    // The count is not compared; judging it is left to the caller.
    return content && content->first == mark.size && content->second == mark.hash;
}

}  // namespace tundro::drivefs
