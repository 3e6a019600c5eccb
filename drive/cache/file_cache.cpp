#include "drive/cache/file_cache.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "base/hash.h"
#include "base/log.h"
#include "drive/cache/config.h"
#include "drive/cache/store.h"

namespace tundro::cache {
namespace {

std::atomic<std::uint64_t> last_stamp{0};

std::uint64_t wall_ms() {
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now).count();
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

std::expected<void, IoError> pwrite_all(int fd, const char* p, std::size_t n, std::uint64_t at) {
    while (n > 0) {
        const auto w = ::pwrite(fd, p, n, static_cast<off_t>(at));
        if (w < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(IoError::from_errno("write"));
        }
        p += w;
        n -= static_cast<std::size_t>(w);
        at += static_cast<std::uint64_t>(w);
    }
    return {};
}

std::expected<void, IoError> pread_all(int fd, char* p, std::size_t n, std::uint64_t at) {
    while (n > 0) {
        const auto r = ::pread(fd, p, n, static_cast<off_t>(at));
        if (r < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(IoError::from_errno("read"));
        }
        if (r == 0) return std::unexpected(IoError{"read: the file is shorter than expected", {}});
        p += r;
        n -= static_cast<std::size_t>(r);
        at += static_cast<std::uint64_t>(r);
    }
    return {};
}

void store_le(std::uint64_t word, char* out) {
    for (int i = 0; i < 8; ++i)
        out[i] = static_cast<char>((word >> (8 * i)) & 0xff);
}

std::uint64_t load_le(const unsigned char* in) {
    std::uint64_t w = 0;
    for (int i = 0; i < 8; ++i)
        w |= static_cast<std::uint64_t>(in[i]) << (8 * i);
    return w;
}

}  // namespace

IoError IoError::from_errno(std::string_view what) {
    const int e = errno;
    return IoError{fmt::format("{}: {}", what, std::strerror(e)),
                   std::error_code(e, std::generic_category())};
}

std::string cache_key(std::string_view path, std::string_view tag, std::uint64_t size) {
    std::uint64_t h = base::kFnv1aStart;
    const auto eat = [&](std::string_view s) { h = base::fnv1a64(s, h); };
    using namespace std::string_view_literals;
    eat("b1m\0"sv);
    eat(path);
    eat("\0"sv);
    eat(tag);
    eat("\0"sv);
    eat(std::to_string(size));
    return fmt::format("{:016x}", h);
}

std::uint64_t use_stamp() {
    const auto now = wall_ms();
    auto last = last_stamp.load();
    for (;;) {
        const auto next = std::max(now, last + 1);
        if (last_stamp.compare_exchange_weak(last, next)) return next;
    }
}

void Pin::release() {
    if (cache_) cache_->unpin(first_, last_);
    cache_.reset();
}

std::expected<std::shared_ptr<FileCache>, IoError> FileCache::open_counted(
    const std::filesystem::path& folder, std::string project, std::string_view path,
    std::string_view tag, std::uint64_t size, std::weak_ptr<Store> store) {
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec)
        return std::unexpected(
            IoError{fmt::format("create {}: {}", folder.string(), ec.message()), ec});
    const auto key = cache_key(path, tag, size);
    const auto data_path = folder / (key + ".data");
    const auto bits_path = folder / (key + ".bits");

    base::Fd data(::open(data_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666));
    if (!data) return std::unexpected(IoError::from_errno("open data"));
    struct stat st {};
    if (::fstat(data.get(), &st) != 0) return std::unexpected(IoError::from_errno("stat data"));
    if (static_cast<std::uint64_t>(st.st_size) != size) {
        // Another length means other contents: start over with one hole.
        if (::ftruncate(data.get(), 0) != 0 ||
            ::ftruncate(data.get(), static_cast<off_t>(size)) != 0) {
            return std::unexpected(IoError::from_errno("resize data"));
        }
        ::unlink(bits_path.c_str());
    }
    const auto blocks = cache::block_count(size);
    const auto words = (blocks + 63) / 64;
    const auto length = words * 8;
    base::Fd bits(::open(bits_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666));
    if (!bits) return std::unexpected(IoError::from_errno("open bits"));
    if (::fstat(bits.get(), &st) != 0) return std::unexpected(IoError::from_errno("stat bits"));
    std::vector<unsigned char> raw(length, 0);
    if (static_cast<std::uint64_t>(st.st_size) == length) {
        if (auto r = pread_all(bits.get(), reinterpret_cast<char*>(raw.data()), length, 0); !r) {
            return std::unexpected(r.error());
        }
    } else if (::ftruncate(bits.get(), static_cast<off_t>(length)) != 0) {
        return std::unexpected(IoError::from_errno("resize bits"));
    }
    std::vector<std::uint64_t> w(words, 0);
    for (std::uint64_t i = 0; i < words; ++i)
        w[i] = load_le(raw.data() + i * 8);
    std::uint64_t stamp = 0;
    if (::fstat(bits.get(), &st) == 0 && st.st_mtim.tv_sec >= 0) {
        stamp = static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1000 +
                static_cast<std::uint64_t>(st.st_mtim.tv_nsec) / 1'000'000;
    }
    return std::shared_ptr<FileCache>(new FileCache(key, std::move(project), folder, size,
                                                    std::move(store), std::move(data),
                                                    std::move(bits), std::move(w), stamp));
}

FileCache::FileCache(std::string key, std::string project, std::filesystem::path folder,
                     std::uint64_t size, std::weak_ptr<Store> store, base::Fd data, base::Fd bits,
                     std::vector<std::uint64_t> words, std::uint64_t stamp)
    : key_(std::move(key)),
      project_(std::move(project)),
      folder_(std::move(folder)),
      data_path_(folder_ / (key_ + ".data")),
      size_(size),
      blocks_(cache::block_count(size)),
      store_(std::move(store)),
      data_(std::move(data)),
      bits_file_(std::move(bits)),
      last_use_(std::vector<std::uint64_t>(blocks_, stamp)) {
    auto b = bits_.lock();
    b->durable = words;
    b->dirty.assign(words.size(), false);
    b->words = std::move(words);
}

FileCache::~FileCache() {
    if (auto r = flush(); !r) base::log("cache: flush of {}: {}", key_, r.error().message());
    if (const auto store = store_.lock()) {
        std::uint64_t last = 0;
        {
            const auto stamps = last_use_.lock();
            for (const auto s : *stamps)
                last = std::max(last, s);
        }
        store->closed_file(folder_ / key_, project_, key_, present_bytes(), last);
    }
}

bool FileCache::has(std::uint64_t block) const {
    if (block >= blocks_) return false;
    const auto b = bits_.lock();
    return (b->words[block / 64] >> (block % 64)) & 1U;
}

std::uint64_t FileCache::bytes_of(std::uint64_t present, bool last_present) const {
    const auto bytes = present * kBlock;
    return last_present ? bytes - (blocks_ * kBlock - size_) : bytes;
}

std::uint64_t FileCache::present() const {
    const auto b = bits_.lock();
    std::uint64_t n = 0;
    for (const auto w : b->words)
        n += static_cast<std::uint64_t>(std::popcount(w));
    return n;
}

std::uint64_t FileCache::present_bytes() const {
    return bytes_of(present(), blocks_ > 0 && has(blocks_ - 1));
}

FileCache::Result FileCache::write_word(std::uint64_t index, std::uint64_t word) {
    char raw[8];
    store_le(word, raw);
    return pwrite_all(bits_file_.get(), raw, 8, index * 8);
}

FileCache::Result FileCache::put(std::uint64_t block, std::string_view bytes) {
    if (block >= blocks_ || bytes.size() != block_length(size_, block)) {
        return std::unexpected(
            IoError{"block length", std::make_error_code(std::errc::invalid_argument)});
    }
    if (auto r = pwrite_all(data_.get(), bytes.data(), bytes.size(), block * kBlock); !r) return r;
    bool was = false;
    {
        auto b = bits_.lock();
        auto& word = b->words[block / 64];
        const auto bit = std::uint64_t{1} << (block % 64);
        was = (word & bit) != 0;
        word |= bit;
        // The bit goes to disk with the next flush, after the bytes are durable.
        if (!(b->durable[block / 64] & bit)) {
            b->dirty[block / 64] = true;
            any_dirty_.store(true);
        }
    }
    touch(block, block);
    if (!was) {
        if (const auto store = store_.lock()) store->add_used(bytes.size());
    }
    return {};
}

FileCache::Result FileCache::flush() {
    if (!any_dirty_.exchange(false)) return {};
    std::vector<std::pair<std::uint64_t, std::uint64_t>> taken;  // (word index, word then)
    {
        auto b = bits_.lock();
        for (std::uint64_t i = 0; i < b->dirty.size(); ++i) {
            if (b->dirty[i]) taken.emplace_back(i, b->words[i]);
            b->dirty[i] = false;
        }
    }
    if (taken.empty()) return {};
    if (::fdatasync(data_.get()) != 0) {
        const auto err = IoError::from_errno("sync data");
        auto b = bits_.lock();
        for (const auto& [i, _] : taken)
            b->dirty[i] = true;
        any_dirty_.store(true);
        return std::unexpected(err);
    }
    auto b = bits_.lock();
    for (const auto& [i, then] : taken) {
        // Only bits set before the sync and still set now may reach the disk.
        const auto word = b->words[i] & (then | b->durable[i]);
        if (word == b->durable[i]) continue;
        if (auto r = write_word(i, word); !r) {
            b->dirty[i] = true;
            any_dirty_.store(true);
            return r;
        }
        b->durable[i] = word;
    }
    return {};
}

std::expected<std::string, IoError> FileCache::read(std::uint64_t offset, std::uint64_t length) {
    if (offset >= size_ || length == 0) return std::string();
    const auto end = offset + std::min(length, size_ - offset);
    std::string out;
    std::optional<IoError> failed;
    // No zero fill first: the read overwrites every byte.
    const std::size_t want = end - offset;
    // GCC 12's library hands the operation the capacity, not the size asked: use `want`.
    out.resize_and_overwrite(want, [&](char* p, std::size_t) {
        const std::size_t n = want;
        if (auto r = pread_all(data_.get(), p, n, offset); !r) {
            failed = r.error();
            return std::size_t{0};
        }
        return n;
    });
    if (failed) return std::unexpected(*failed);
    touch(offset / kBlock, (end - 1) / kBlock);
    return out;
}

void FileCache::touch(std::uint64_t first, std::uint64_t last) {
    const auto stamp = use_stamp();
    auto stamps = last_use_.lock();
    if (stamps->empty()) return;
    last = std::min<std::uint64_t>(last, stamps->size() - 1);
    for (auto b = first; b <= last; ++b)
        (*stamps)[b] = stamp;
}

Pin FileCache::pin(std::uint64_t first, std::uint64_t last) {
    {
        auto b = bits_.lock();
        for (auto i = first; i <= last; ++i)
            ++b->pins[i];
    }
    return Pin(shared_from_this(), first, last);
}

void FileCache::unpin(std::uint64_t first, std::uint64_t last) {
    auto b = bits_.lock();
    for (auto i = first; i <= last && !b->pins.empty(); ++i) {
        const auto it = b->pins.find(i);
        if (it == b->pins.end()) continue;
        if (--it->second == 0) b->pins.erase(it);
    }
}

std::vector<std::pair<std::uint64_t, std::uint64_t>> FileCache::lru_candidates() const {
    std::vector<std::pair<std::uint64_t, std::uint64_t>> out;
    const auto b = bits_.lock();
    const auto stamps = last_use_.lock();
    for (std::uint64_t i = 0; i < b->words.size(); ++i) {
        auto w = b->words[i];
        while (w != 0) {
            const auto block = i * 64 + static_cast<std::uint64_t>(std::countr_zero(w));
            w &= w - 1;
            if (!b->pins.contains(block)) out.emplace_back(block, (*stamps)[block]);
        }
    }
    return out;
}

std::optional<std::uint64_t> FileCache::evict(std::uint64_t block) {
    if (block >= blocks_) return std::nullopt;
    const auto length = block_length(size_, block);
    {
        auto b = bits_.lock();
        const auto i = block / 64;
        const auto bit = std::uint64_t{1} << (block % 64);
        if (!(b->words[i] & bit) || b->pins.contains(block)) return std::nullopt;
        b->words[i] &= ~bit;
        if (b->durable[i] & bit) {
            if (auto r = write_word(i, b->durable[i] & ~bit); !r) {
                b->words[i] |= bit;
                return std::nullopt;
            }
            b->durable[i] &= ~bit;
        }
        const auto start = block * kBlock;
        const auto punch = ((start + length) / 4096) * 4096 - start;
        if (punch > 0 && ::fallocate(data_.get(), FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE,
                                     static_cast<off_t>(start), static_cast<off_t>(punch)) != 0) {
            base::log("evict: punch hole at block {} of {}: {} (bit cleared, space not freed)",
                      block, data_path_.string(), std::strerror(errno));
        }
    }
    if (const auto store = store_.lock()) store->sub_used(length);
    return length;
}

}  // namespace tundro::cache
