// The cached blocks of one remote file: a sparse `{key}.data` as long as the file and a bitmap
// `{key}.bits`, one bit per 1 MiB block.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "base/fd.h"
#include "base/guarded.h"
#include "drive/cache/open_files.h"

namespace tundro::cache {

class Store;

struct IoError {
    std::string text;
    std::error_code code{};
    [[nodiscard]] const std::string& message() const { return text; }
    static IoError from_errno(std::string_view what);
};

// Makes the bytes written through a descriptor durable (fdatasync); tests put a double of the
// disk here.
using SyncFn = std::function<int(int fd)>;
SyncFn real_sync();

// 16 lower-case hex digits of the FNV-1a hash of "b1m\0path\0tag\0size".
std::string cache_key(std::string_view path, std::string_view tag, std::uint64_t size);

// Milliseconds since the epoch, strictly increasing across every cache of the process.
std::uint64_t use_stamp();

class FileCache;

// Keeps blocks first..=last from eviction while it lives.
class Pin {
  public:
    Pin() = default;
    Pin(std::shared_ptr<FileCache> cache, std::uint64_t first, std::uint64_t last)
        : cache_(std::move(cache)), first_(first), last_(last) {}
    Pin(Pin&& other) noexcept = default;
    Pin& operator=(Pin&& other) noexcept {
        if (this != &other) {
            release();
            cache_ = std::move(other.cache_);
            first_ = other.first_;
            last_ = other.last_;
        }
        return *this;
    }
    Pin(const Pin&) = delete;
    Pin& operator=(const Pin&) = delete;
    ~Pin() { release(); }
    void release();

  private:
    std::shared_ptr<FileCache> cache_;
    std::uint64_t first_ = 0;
    std::uint64_t last_ = 0;
};

// The descriptors of the pair are opened on first use and may be closed again while idle when
// `open_files` has more files open than its bound; bits and stamps stay in memory meanwhile.
class FileCache : public std::enable_shared_from_this<FileCache>, public OpenFiles::Member {
  public:
    using Result = std::expected<void, IoError>;

    // Opens or creates the pair in `folder`, repairing files of the wrong length.
    static std::expected<std::shared_ptr<FileCache>, IoError> open_counted(
        const std::filesystem::path& folder, std::string project, std::string_view path,
        std::string_view tag, std::uint64_t size, std::weak_ptr<Store> store,
        std::shared_ptr<OpenFiles> open_files, SyncFn sync = real_sync());
    ~FileCache() override;
    FileCache(const FileCache&) = delete;
    FileCache& operator=(const FileCache&) = delete;

    [[nodiscard]] bool has(std::uint64_t block) const;
    // Stores one whole block; its bit reaches the disk only after flush() made the bytes durable.
    Result put(std::uint64_t block, std::string_view bytes);
    // Bytes of [offset, min(size, offset + length)); the caller knows them present.
    std::expected<std::string, IoError> read(std::uint64_t offset, std::uint64_t length);
    // The same bytes for a length of out.size(), straight into `out`; how many there are.
    std::expected<std::size_t, IoError> read_into(std::uint64_t offset, std::span<std::byte> out);
    [[nodiscard]] Pin pin(std::uint64_t first, std::uint64_t last);
    void touch(std::uint64_t first, std::uint64_t last);
    [[nodiscard]] std::uint64_t present() const;
    // Present bytes, the short last block at its real length.
    [[nodiscard]] std::uint64_t present_bytes() const;
    // (block, last use) of every present, unpinned block, ascending.
    [[nodiscard]] std::vector<std::pair<std::uint64_t, std::uint64_t>> lru_candidates() const;
    // Frees one present, unpinned block: its length, or nothing. The cleared bit is on disk
    // before the hole is punched, so a power cut never leaves a set bit over a hole.
    std::optional<std::uint64_t> evict(std::uint64_t block);
    // Syncs the data file, then writes the bits set since the last flush.
    Result flush();
    // Closes the descriptors (after a flush) unless they are in use or the flush fails.
    bool close_idle() override;
    [[nodiscard]] bool is_open() const;

    [[nodiscard]] const std::string& key() const { return key_; }
    [[nodiscard]] const std::string& project() const { return project_; }
    [[nodiscard]] const std::filesystem::path& folder() const { return folder_; }
    [[nodiscard]] const std::filesystem::path& data_path() const { return data_path_; }
    [[nodiscard]] std::uint64_t size() const { return size_; }
    [[nodiscard]] std::uint64_t block_count() const { return blocks_; }

  private:
    friend class Pin;
    struct Handles {
        base::Fd data;
        base::Fd bits;
        std::uint32_t users = 0;
    };
    // The open descriptors, kept open while it lives.
    class Lease {
      public:
        Lease(FileCache& owner, int data, int bits) : owner_(&owner), data_(data), bits_(bits) {}
        Lease(Lease&& o) noexcept
            : owner_(std::exchange(o.owner_, nullptr)), data_(o.data_), bits_(o.bits_) {}
        Lease& operator=(Lease&&) = delete;
        Lease(const Lease&) = delete;
        Lease& operator=(const Lease&) = delete;
        ~Lease() {
            if (owner_) --owner_->handles_.lock()->users;
        }
        [[nodiscard]] int data() const { return data_; }
        [[nodiscard]] int bits() const { return bits_; }

      private:
        FileCache* owner_;
        int data_;
        int bits_;
    };
    struct Bits {
        std::vector<std::uint64_t> words;    // the truth while open
        std::vector<std::uint64_t> durable;  // what `{key}.bits` holds
        std::vector<bool> dirty;             // words with bits not yet on disk
        std::vector<std::uint64_t> evicted;  // bits evicted since the running flush looked
        std::map<std::uint64_t, std::uint32_t> pins;
    };
    FileCache(std::string key, std::string project, std::filesystem::path folder,
              std::uint64_t size, std::weak_ptr<Store> store, std::shared_ptr<OpenFiles> open_files,
              SyncFn sync, std::vector<std::uint64_t> words, std::uint64_t stamp);
    // The descriptors, opened when closed.
    std::expected<Lease, IoError> use();
    // flush() on descriptors at hand.
    Result flush_with(int data, int bits);
    void unpin(std::uint64_t first, std::uint64_t last);
    static Result write_word(int bits, std::uint64_t index, std::uint64_t word);
    [[nodiscard]] std::uint64_t bytes_of(std::uint64_t present, bool last_present) const;

    const std::string key_;
    const std::string project_;
    const std::filesystem::path folder_;
    const std::filesystem::path data_path_;
    const std::uint64_t size_;
    const std::uint64_t blocks_;
    const std::filesystem::path bits_path_;
    const std::weak_ptr<Store> store_;
    const std::shared_ptr<OpenFiles> open_files_;
    const SyncFn sync_;
    // Locked before bits_ where both are.
    base::Guarded<Handles> handles_;
    mutable base::Guarded<Bits> bits_;
    mutable base::Guarded<std::vector<std::uint64_t>> last_use_;
    std::atomic<bool> any_dirty_{false};
};

}  // namespace tundro::cache
