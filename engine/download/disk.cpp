#include "engine/download/disk.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>

#include "base/hash.h"
#include "base/sync.h"

namespace tundro::download {

namespace {

constexpr std::uint64_t read_block = 8 * 1024 * 1024;
constexpr std::size_t direct_align = 4096;

IoError last_error() {
    return IoError::from_errno(errno);
}

// One block the read-back's reader filled: which buffer, how many bytes, or the read's errno.
struct Block {
    std::size_t buffer = 0;
    std::uint64_t bytes = 0;
    int error = 0;
};

struct FreeDeleter {
    void operator()(void* p) const { std::free(p); }
};

std::optional<std::uint64_t> decimal(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

std::string_view trim(std::string_view s) {
    const auto ws = " \t\r\n\v\f";
    const auto a = s.find_first_not_of(ws);
    if (a == std::string_view::npos) return {};
    return s.substr(a, s.find_last_not_of(ws) - a + 1);
}

}  // namespace

std::expected<void, IoError> pwrite_all(int fd, std::string_view data, std::uint64_t offset) {
    while (!data.empty()) {
        const auto n = ::pwrite(fd, data.data(), data.size(), static_cast<off_t>(offset));
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(last_error());
        }
        if (n == 0)
            return std::unexpected(IoError(std::errc::io_error, "failed to write whole buffer"));
        data.remove_prefix(static_cast<std::size_t>(n));
        offset += static_cast<std::uint64_t>(n);
    }
    return {};
}

std::jthread spawn_thread(const Spawn& spawn, std::function<void(std::stop_token)> body) {
    if (spawn) return spawn(std::move(body));
    return std::jthread(std::move(body));
}

std::expected<void, IoError> preallocate(int fd, std::uint64_t len) {
    // fallocate, not posix_fallocate: where the file system cannot reserve, the latter writes a
    // byte into every block instead, which costs a second write of the whole file.
    if (len > 0 && ::fallocate(fd, 0, 0, static_cast<off_t>(len)) != 0) {
        // Only a full disk matters; a file system that cannot reserve still takes the writes.
        if (errno == ENOSPC) return std::unexpected(last_error());
    }
    if (::ftruncate(fd, static_cast<off_t>(len)) != 0) return std::unexpected(last_error());
    return {};
}

std::expected<void, IoError> full_sync(int fd) {
    if (::fsync(fd) == 0) return {};
    int rc = 0;
    do {
        rc = ::fsync(fd);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) return std::unexpected(last_error());
    return {};
}

std::expected<std::optional<std::string>, IoError> read_back_md5(const std::filesystem::path& path,
                                                                 std::stop_token stop,
                                                                 const Spawn& spawn) {
    const Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return std::unexpected(last_error());
    // Written pages must reach the disk before the cache can drop them.
    if (::fdatasync(fd.get()) != 0 && errno != EINVAL) return std::unexpected(last_error());
    ::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_DONTNEED);

    const Fd direct(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_DIRECT));
    // No bigger than the file: a direct read pins and faults in its whole buffer, which for an
    // 8 MiB buffer costs more than reading a small file.
    struct stat st {};
    const auto size = ::fstat(fd.get(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
    const auto block = std::min<std::uint64_t>(
        read_block, std::max<std::uint64_t>(
                        direct_align, (size + direct_align - 1) / direct_align * direct_align));
    std::array<std::unique_ptr<char, FreeDeleter>, 2> buffers;
    for (auto& b : buffers) {
        b.reset(static_cast<char*>(std::aligned_alloc(direct_align, block)));
        if (!b) return std::unexpected(IoError(std::errc::not_enough_memory, "out of memory"));
    }

    // Reads the block at `offset` into buffer i: the bytes read (0 at the end) or the errno.
    bool use_direct = static_cast<bool>(direct);
    std::uint64_t offset = 0;
    const auto read_next = [&](std::size_t i) -> Block {
        for (;;) {
            const int from = use_direct ? direct.get() : fd.get();
            const auto n = ::pread(from, buffers[i].get(), block, static_cast<off_t>(offset));
            if (n < 0) {
                const int err = errno;
                if (err == EINTR) continue;
                // Some file systems open with O_DIRECT but refuse the reads (tmpfs, some FUSE),
                // and a direct read cannot go on from an offset a short read left unaligned.
                if (err == EINVAL && use_direct) {
                    use_direct = false;
                    continue;
                }
                return {i, 0, err};
            }
            const auto got = static_cast<std::uint64_t>(n);
            if (got > 0 && !use_direct) {
                // Drop what was read, so the next read-back also comes from the disk.
                ::posix_fadvise(from, static_cast<off_t>(offset), n, POSIX_FADV_DONTNEED);
            }
            offset += got;
            return {i, got, 0};
        }
    };
    // Only a read of nothing ends the file, or a short direct read that reached the length the
    // file had: a direct read may also come back short before the end.
    const auto at_end = [&](const Block& b) {
        return b.bytes == 0 || (use_direct && b.bytes < block && offset >= size);
    };

    base::Md5 md5;
    // The disk reads the next block on a thread of its own while the digest takes this one.
    base::Queue<std::size_t> empty;  // buffers the reader may fill
    base::Queue<Block> filled;       // in file order, then one of no bytes at the end
    empty.push(0);
    empty.push(1);
    std::jthread reader;
    try {
        reader = spawn_thread(spawn, [&](std::stop_token own) {
            while (const auto i = empty.pop(own)) {
                const auto b = read_next(*i);
                filled.push(b);
                if (b.error != 0 || b.bytes == 0) return;
                if (at_end(b)) {
                    filled.push({*i, 0, 0});
                    return;
                }
            }
        });
    } catch (const std::system_error&) {
        // No thread to read ahead: read and digest in turn.
        for (;;) {
            if (stop.stop_requested()) return std::optional<std::string>{};
            const auto b = read_next(0);
            if (b.error != 0) return std::unexpected(IoError::from_errno(b.error));
            md5.update(std::string_view(buffers[0].get(), b.bytes));
            if (at_end(b)) return std::optional<std::string>(base::hex(md5.finish()));
        }
    }

    for (;;) {
        if (stop.stop_requested()) return std::optional<std::string>{};
        const auto next = filled.pop({});  // the reader always ends with an empty block or an error
        if (next->error != 0) return std::unexpected(IoError::from_errno(next->error));
        if (next->bytes == 0) break;
        md5.update(std::string_view(buffers[next->buffer].get(), next->bytes));
        empty.push(next->buffer);
    }
    return std::optional<std::string>(base::hex(md5.finish()));
}

std::expected<void, IoError> rename_new(const std::filesystem::path& from,
                                        const std::filesystem::path& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) {
        return {};
    }
    const int err = errno;
    if (err != EINVAL && err != ENOSYS && err != EOPNOTSUPP) {
        return std::unexpected(IoError::from_errno(err));
    }
    // No exclusive rename here: look first, then a plain rename.
    struct stat st {};
    if (::lstat(to.c_str(), &st) == 0) return std::unexpected(IoError::from_errno(EEXIST));
    if (::rename(from.c_str(), to.c_str()) != 0) return std::unexpected(last_error());
    return {};
}

std::expected<Verdict, IoError> verify_blocking(const std::filesystem::path& part,
                                                const std::filesystem::path& final_path,
                                                std::uint64_t size,
                                                const std::optional<std::string>& md5, bool replace,
                                                std::stop_token stop, const Spawn& spawn) {
    {
        Fd fd(::open(part.c_str(), O_WRONLY | O_CLOEXEC));
        if (!fd) return std::unexpected(last_error());
        if (auto synced = full_sync(fd.get()); !synced) return std::unexpected(synced.error());
        struct stat st {};
        if (::fstat(fd.get(), &st) != 0) return std::unexpected(last_error());
        if (static_cast<std::uint64_t>(st.st_size) != size) return Verdict::mismatch;
    }
    if (md5) {
        auto digest = read_back_md5(part, stop, spawn);
        if (!digest) return std::unexpected(digest.error());
        if (!*digest) return Verdict::cancelled;
        if (**digest != *md5) return Verdict::mismatch;
    }
    struct stat st {};
    if (::lstat(final_path.c_str(), &st) == 0 && (S_ISLNK(st.st_mode) || S_ISDIR(st.st_mode))) {
        return std::unexpected(IoError::unsafe_path());
    }
    if (replace) {
        if (::rename(part.c_str(), final_path.c_str()) != 0) return std::unexpected(last_error());
    } else if (auto renamed = rename_new(part, final_path); !renamed) {
        return std::unexpected(renamed.error());
    }
    return md5 ? Verdict::verified : Verdict::unchecked;
}

std::optional<ContentRange> parse_content_range(std::optional<std::string_view> value) {
    if (!value) return std::nullopt;
    auto text = trim(*value);
    if (!text.starts_with("bytes ")) return std::nullopt;
    text.remove_prefix(6);
    const auto slash = text.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    const auto range = text.substr(0, slash);
    const auto total_text = text.substr(slash + 1);
    ContentRange out;
    if (total_text != "*") {
        out.total = decimal(total_text);
        if (!out.total) return std::nullopt;
    }
    const auto dash = range.find('-');
    if (dash == std::string_view::npos) return std::nullopt;
    const auto first = decimal(range.substr(0, dash));
    const auto last = decimal(range.substr(dash + 1));
    if (!first || !last) return std::nullopt;
    out.first = *first;
    out.last = *last;
    return out;
}

}  // namespace tundro::download
