/*
 * Keeps blocks of a remote file in a sparse data file beside an on-disk bitmap, and survives a
 * power cut by ordering the writes. A put writes the bytes, then sets a bit in memory; a flush
 * syncs the data before it writes changed bitmap words. Eviction goes the other way: bit cleared
 * and synced, then the hole punched. File access goes through a counted lease from use(), which
 * reopens closed descriptors and holds off close_idle(). Where locks nest, the order is handles_,
 * then bits_, then last_use_, so a lease must not be dropped while bits_ is held.
 */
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

// A clock set before 1970 gives 0 here; a plain cast would wrap to a huge stamp.
std::uint64_t wall_ms() {
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now).count();
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// A short write is not a failure: the loop moves pointer, count and file position on by what was
// taken and goes on with the rest.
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
        // End of file before n bytes would otherwise loop forever. No system call failed, so the
        // error carries an empty code.
        if (r == 0) return std::unexpected(IoError{"read: the file is shorter than expected", {}});
        p += r;
        n -= static_cast<std::size_t>(r);
        at += static_cast<std::uint64_t>(r);
    }
    return {};
}

// The byte order is fixed here, so the bitmap reads the same on any host. The lowest byte goes
// first: 0x0102 is stored as 02 01 and six zero bytes, which puts block 70 in byte 8, bit 6.
void store_le(std::uint64_t word, char* out) {
    for (int i = 0; i < 8; ++i)
        out[i] = static_cast<char>((word >> (8 * i)) & 0xff);
}

// The bytes must be unsigned: a signed 0x80 would be sign-extended and set all the higher bits of
// the word.
std::uint64_t load_le(const unsigned char* in) {
    std::uint64_t w = 0;
    for (int i = 0; i < 8; ++i)
        w |= static_cast<std::uint64_t>(in[i]) << (8 * i);
    return w;
}

}  // namespace

// A failure is a non-zero result with the reason in errno, which flush_with() turns into its
// error; a replacement has to keep to that.
SyncFn real_sync() {
    return [](int fd) { return ::fdatasync(fd); };
}

// Must run straight after the failed call. errno is copied first because formatting the text may
// change it.
IoError IoError::from_errno(std::string_view what) {
    const int e = errno;
    return IoError{fmt::format("{}: {}", what, std::strerror(e)),
                   std::error_code(e, std::generic_category())};
}

// The zero bytes between the parts keep path "ab" with tag "c" apart from path "a" with tag "bc".
// The sv suffix is needed: without it each literal would end at its zero byte. The result names
// the files on disk, so any change to the parts or their order makes existing pairs unreachable.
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
        // When the clock stands still or steps back, the stamp still moves on by one: clock 1000
        // with last stamp 1000 gives 1001.
        const auto next = std::max(now, last + 1);
        // A failed exchange loads the other thread's stamp into last, so the next round computes
        // from that and no two callers get the same value.
        if (last_stamp.compare_exchange_weak(last, next)) return next;
    }
}

// Does nothing on an empty, moved-from or already released pin. The pointer is dropped after
// unpin() because it may be the last owner, and dropping it then destroys the cache.
void Pin::release() {
    if (cache_) cache_->unpin(first_, last_);
    cache_.reset();
}

std::expected<std::shared_ptr<FileCache>, IoError> FileCache::open_counted(
    const std::filesystem::path& folder, std::string project, std::string_view path,
    std::string_view tag, std::uint64_t size, std::weak_ptr<Store> store,
    std::shared_ptr<OpenFiles> open_files, SyncFn sync) {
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
    // A newly created data file has length 0 and comes through here too, unless size is 0. That
    // gives it its full sparse length and removes a bitmap left behind by a data file that is
    // gone.
    if (static_cast<std::uint64_t>(st.st_size) != size) {
        // Another length means other contents: start over with one hole.
        if (::ftruncate(data.get(), 0) != 0 ||
            ::ftruncate(data.get(), static_cast<off_t>(size)) != 0) {
            return std::unexpected(IoError::from_errno("resize data"));
        }
        ::unlink(bits_path.c_str());
    }
    const auto blocks = cache::block_count(size);
    // Rounded up to whole 64-bit words: 65 blocks need 2 words, so a bitmap of 16 bytes.
    const auto words = (blocks + 63) / 64;
    const auto length = words * 8;
    base::Fd bits(::open(bits_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666));
    if (!bits) return std::unexpected(IoError::from_errno("open bits"));
    if (::fstat(bits.get(), &st) != 0) return std::unexpected(IoError::from_errno("stat bits"));
    // Starts as zeros, so with a bitmap just created every block counts as missing.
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
    // Last uses per block are not stored, so all blocks start with the bitmap's modification time
    // in milliseconds: 12 s and 345,678,901 ns give 12345. The file is asked again because the
    // resize above may have changed that time. If it can't be had, 0 makes the blocks the oldest.
    std::uint64_t stamp = 0;
    if (::fstat(bits.get(), &st) == 0 && st.st_mtim.tv_sec >= 0) {
        stamp = static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1000 +
                static_cast<std::uint64_t>(st.st_mtim.tv_nsec) / 1'000'000;
    }
    // The descriptors close here; the first use opens them again.
    return std::shared_ptr<FileCache>(new FileCache(key, std::move(project), folder, size,
                                                    std::move(store), std::move(open_files),
                                                    std::move(sync), std::move(w), stamp));
}

// The paths and the stamps are built from members set before them, since the parameters are
// already moved from; the declaration order in the class therefore matters.
FileCache::FileCache(std::string key, std::string project, std::filesystem::path folder,
                     std::uint64_t size, std::weak_ptr<Store> store,
                     std::shared_ptr<OpenFiles> open_files, SyncFn sync,
                     std::vector<std::uint64_t> words, std::uint64_t stamp)
    : key_(std::move(key)),
      project_(std::move(project)),
      folder_(std::move(folder)),
      data_path_(folder_ / (key_ + ".data")),
      size_(size),
      blocks_(cache::block_count(size)),
      bits_path_(folder_ / (key_ + ".bits")),
      store_(std::move(store)),
      open_files_(std::move(open_files)),
      sync_(std::move(sync)),
      last_use_(std::vector<std::uint64_t>(blocks_, stamp)) {
    auto b = bits_.lock();
    // What was just read from disk is both the current and the durable state, so nothing is dirty.
    // words is moved last because the lines before still need it.
    b->durable = words;
    b->dirty.assign(words.size(), false);
    b->evicted.assign(words.size(), 0);
    b->words = std::move(words);
}

FileCache::~FileCache() {
    // A destructor can't report failure, so it is logged; bits not written only mean that those
    // blocks are missing at the next open.
    if (auto r = flush(); !r) base::log("cache: flush of {}: {}", key_, r.error().message());
    if (open_files_) open_files_->gone(this);
    if (const auto store = store_.lock()) {
        std::uint64_t last = 0;
        {
            const auto stamps = last_use_.lock();
            for (const auto s : *stamps)
                last = std::max(last, s);
        }
        // The store gets the newest stamp of any block as the last use of the whole file.
        store->closed_file(folder_ / key_, project_, key_, present_bytes(), last);
    }
}

bool FileCache::has(std::uint64_t block) const {
    if (block >= blocks_) return false;
    const auto b = bits_.lock();
    // Block 70 is bit 6 of word 1. The range check above keeps the index inside the vector.
    return (b->words[block / 64] >> (block % 64)) & 1U;
}

// Counts every block as full, then takes off what the last one lacks: 2.5 MiB make 3 blocks, and
// with all present 3 MiB less 0.5 MiB is 2.5 MiB.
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

// Word 2 lands at byte 16. Nothing is synced here; evict() does that itself because its hole must
// come after the cleared bit.
FileCache::Result FileCache::write_word(int bits, std::uint64_t index, std::uint64_t word) {
    char raw[8];
    store_le(word, raw);
    return pwrite_all(bits, raw, 8, index * 8);
}

// Opens both files or neither: if the second open fails, the first descriptor closes with its
// local owner and the handles stay empty.
std::expected<FileCache::Lease, IoError> FileCache::use() {
    int data = -1;
    int bits = -1;
    {
        auto h = handles_.lock();
        if (!h->data) {
            // No O_CREAT: the pair was made when the cache opened, and a file gone since must
            // fail its reads rather than come back empty under bits that say it is present.
            base::Fd d(::open(data_path_.c_str(), O_RDWR | O_CLOEXEC));
            if (!d) return std::unexpected(IoError::from_errno("open data"));
            base::Fd b(::open(bits_path_.c_str(), O_RDWR | O_CLOEXEC));
            if (!b) return std::unexpected(IoError::from_errno("open bits"));
            h->data = std::move(d);
            h->bits = std::move(b);
        }
        // Counted under the same lock that close_idle() checks, so the descriptor numbers copied
        // below stay valid until the lease ends.
        ++h->users;
        data = h->data.get();
        bits = h->bits.get();
    }
    Lease lease(*this, data, bits);
    // None while the last owner is gone (the destructor's flush): nothing to order then.
    if (const auto self = weak_from_this(); open_files_ && !self.expired()) {
        // Called with handles_ unlocked, and with the lease already counted, so a close_idle() on
        // this file now returns false.
        open_files_->used(this, self);
    }
    return lease;
}

// Holds handles_ throughout, so no new lease can start between the user check and the close. It
// calls flush_with() because flush() would go through use() and lock handles_ again.
bool FileCache::close_idle() {
    auto h = handles_.lock();
    if (h->users > 0) return false;
    if (!h->data) return true;
    // The bits set so far reach the disk first, after their bytes, as on every flush.
    if (auto r = flush_with(h->data.get(), h->bits.get()); !r) {
        base::log("cache: flush of {} before closing it: {} (kept open)", key_,
                  r.error().message());
        return false;
    }
    h->data.reset();
    h->bits.reset();
    return true;
}

bool FileCache::is_open() const {
    return static_cast<bool>(handles_.lock()->data);
}

// Takes whole blocks only, the last one at its real length; a partial block can't be expressed by
// one bit.
FileCache::Result FileCache::put(std::uint64_t block, std::string_view bytes) {
    if (block >= blocks_ || bytes.size() != block_length(size_, block)) {
        return std::unexpected(
            IoError{"block length", std::make_error_code(std::errc::invalid_argument)});
    }
    const auto lease = use();
    if (!lease) return std::unexpected(lease.error());
    // The bytes are written before the bit is set, so a reader that sees a newly set bit finds
    // them in the file.
    if (auto r = pwrite_all(lease->data(), bytes.data(), bytes.size(), block * kBlock); !r) {
        return r;
    }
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
    // Storing a present block again overwrites its bytes but must not count its space twice.
    if (!was) {
        if (const auto store = store_.lock()) store->add_used(bytes.size());
    }
    return {};
}

FileCache::Result FileCache::flush() {
    if (!any_dirty_.load()) return {};
    const auto lease = use();
    if (!lease) return std::unexpected(lease.error());
    return flush_with(lease->data(), lease->bits());
}

FileCache::Result FileCache::flush_with(int data, int bits) {
    // Cleared before the words are looked at: a put that comes later sets the flag again, so its
    // bit is at worst found by one more flush and never forgotten.
    if (!any_dirty_.exchange(false)) return {};
    std::vector<std::pair<std::uint64_t, std::uint64_t>> taken;  // (word index, word then)
    {
        auto b = bits_.lock();
        for (std::uint64_t i = 0; i < b->dirty.size(); ++i) {
            if (b->dirty[i]) {
                taken.emplace_back(i, b->words[i]);
                // From here on, the mask collects just the evictions that happen while this flush
                // runs.
                b->evicted[i] = 0;
            }
            b->dirty[i] = false;
        }
    }
    if (taken.empty()) return {};
    // The slow sync runs without bits_, so other threads can go on setting and clearing bits; the
    // snapshot in taken is what makes that workable.
    if (sync_(data) != 0) {
        const auto err = IoError::from_errno("sync data");
        auto b = bits_.lock();
        // No bitmap word was written, so the words taken are marked again for the next flush to
        // retry.
        for (const auto& [i, _] : taken)
            b->dirty[i] = true;
        any_dirty_.store(true);
        return std::unexpected(err);
    }
    auto b = bits_.lock();
    for (const auto& [i, then] : taken) {
        // Only bits set before the sync and still set now may reach the disk; a block evicted
        // meanwhile may hold bytes fetched again after the sync began: its bit waits.
        const auto word = b->words[i] & ((then & ~b->evicted[i]) | b->durable[i]);
        if (word == b->durable[i]) continue;
        if (auto r = write_word(bits, i, word); !r) {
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
    // Comparing with the rest of the file avoids the overflow offset + length could have: size 10,
    // offset 7, length 100 gives 3.
    const std::size_t want = std::min(length, size_ - offset);
    std::string out;
    std::optional<IoError> failed;
    // No zero fill first: the read overwrites every byte. GCC 12's library hands the operation
    // the capacity, not the size asked: use `want`.
    out.resize_and_overwrite(want, [&](char* p, std::size_t) {
        auto r = read_into(offset, std::as_writable_bytes(std::span(p, want)));
        if (!r) failed = r.error();
        return r.value_or(0);
    });
    if (failed) return std::unexpected(*failed);
    return out;
}

// No bit is checked: an absent block gives no error, just zeros where the file has a hole. Callers
// check has() and hold a pin so that the block can't be evicted meanwhile.
std::expected<std::size_t, IoError> FileCache::read_into(std::uint64_t offset,
                                                         std::span<std::byte> out) {
    if (offset >= size_ || out.empty()) return 0;
    const std::size_t want = std::min<std::uint64_t>(out.size(), size_ - offset);
    const auto lease = use();
    if (!lease) return std::unexpected(lease.error());
    if (auto r = pread_all(lease->data(), reinterpret_cast<char*>(out.data()), want, offset); !r) {
        return std::unexpected(r.error());
    }
    // Only a read that succeeded counts as use. The last block is that of the last byte: 2 bytes
    // from 1,048,575 touch blocks 0 and 1.
    touch(offset / kBlock, (offset + want - 1) / kBlock);
    return want;
}

void FileCache::touch(std::uint64_t first, std::uint64_t last) {
    const auto stamp = use_stamp();
    auto stamps = last_use_.lock();
    // With no blocks, size() - 1 below would wrap round and the loop would write outside the
    // vector.
    if (stamps->empty()) return;
    last = std::min<std::uint64_t>(last, stamps->size() - 1);
    for (auto b = first; b <= last; ++b)
        (*stamps)[b] = stamp;
}

// Pins are counted, so ranges may overlap. A block need not be present to be pinned. The cache
// must be owned by a shared_ptr, as open_counted() returns it, or shared_from_this() throws.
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
        // The entry goes at zero because lru_candidates() and evict() take its mere existence as
        // pinned.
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
            // Clears the lowest set bit, so the loop runs once per present block: 1010 gives
            // blocks 1 and 3 of the word.
            w &= w - 1;
            if (!b->pins.contains(block)) out.emplace_back(block, (*stamps)[block]);
        }
    }
    return out;
}

std::optional<std::uint64_t> FileCache::evict(std::uint64_t block) {
    // A cheap first look that saves opening the files for an absent block.
    if (block >= blocks_ || !has(block)) return std::nullopt;
    const auto length = block_length(size_, block);
    const auto lease = use();
    if (!lease) {
        base::log("evict: block {} of {}: {}", block, data_path_.string(), lease.error().message());
        return std::nullopt;
    }
    {
        auto b = bits_.lock();
        const auto i = block / 64;
        const auto bit = std::uint64_t{1} << (block % 64);
        // Checked again because the block may have been evicted or pinned since the first look.
        // bits_ stays locked until the punch is done, so no pin can come in between.
        if (!(b->words[i] & bit) || b->pins.contains(block)) return std::nullopt;
        b->words[i] &= ~bit;
        // Tells a flush now waiting in its sync not to write this bit from its snapshot, even if
        // the block is fetched again by then.
        b->evicted[i] |= bit;
        if (b->durable[i] & bit) {
            // The cleared bit reaches the disk before the hole does.
            if (auto r = write_word(lease->bits(), i, b->durable[i] & ~bit);
                !r || sync_(lease->bits()) != 0) {
                base::log("evict: block {} of {}: the bitmap can't be synced (kept)", block,
                          data_path_.string());
                b->words[i] |= bit;
                b->dirty[i] = true;  // the next flush writes the word back
                any_dirty_.store(true);
                return std::nullopt;
            }
            b->durable[i] &= ~bit;
        }
        const auto start = block * kBlock;
        // Rounded down to whole 4096-byte units, as a partial one would be zeroed without freeing
        // space. A last block of 5000 bytes punches 4096; one of 3000 gives 0 and skips the call,
        // which rejects an empty range. The file keeps its length, which open_counted() compares
        // with size.
        const auto punch = ((start + length) / 4096) * 4096 - start;
        if (punch > 0 && ::fallocate(lease->data(), FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE,
                                     static_cast<off_t>(start), static_cast<off_t>(punch)) != 0) {
            base::log("evict: punch hole at block {} of {}: {} (bit cleared, space not freed)",
                      block, data_path_.string(), std::strerror(errno));
        }
    }
    if (const auto store = store_.lock()) store->sub_used(length);
    return length;
}

}  // namespace tundro::cache
