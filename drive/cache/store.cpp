/*
 * Keeps the block caches on disk within a byte budget. Opening the store scans the root for
 * bitmaps, adds up the bytes they claim and starts two workers, one for eviction and one for
 * flushing. From then on a cache file is either live, held weakly in open_, or closed, listed in
 * closed_ with its byte count; open_file and closed_file move it between the two and keep used_ in
 * step. A pass that finds used_ over the cap, or free space under the reserve, drops the least
 * recently used closed files and live blocks. Passes and forget exclude each other through
 * evicting_.
 */
#include "drive/cache/store.h"

#include <sys/statvfs.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <variant>

#include "drive/cache/config.h"
#include "drive/helper/listing.h"

namespace tundro::cache {
namespace {

namespace fs = std::filesystem;

std::uint64_t saturating_sub(std::uint64_t a, std::uint64_t b) {
    return a > b ? a - b : 0;
}

// Milliseconds since the Unix epoch. A time that can't be read, or one before 1970, becomes 0,
// which sorts as the oldest use and so among the first to be evicted.
std::uint64_t mtime_ms(const fs::path& p) {
    std::error_code ec;
    const auto t = fs::last_write_time(p, ec);
    if (ec) return 0;
    const auto sys = std::chrono::file_clock::to_sys(t);
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(sys.time_since_epoch());
    return ms.count() < 0 ? 0 : static_cast<std::uint64_t>(ms.count());
}

// The bytes a closed file's pair holds, the short last block at its real length: what the file
// counts once it is opened again. A pair that opening would start over holds none.
std::uint64_t held_bytes(const fs::path& data, const fs::path& bits) {
    std::error_code ec;
    const auto size = fs::file_size(data, ec);
    if (ec) return 0;
    std::ifstream in(bits, std::ios::binary);
    if (!in) return 0;
    const std::string raw{std::istreambuf_iterator<char>(in), {}};
    const auto blocks = block_count(size);
    // The bitmap is kept in whole 64-bit words: 70 blocks need 2 words, so exactly 16 bytes. A
    // bitmap of another length doesn't fit the data file, and none of its bits count.
    if (raw.size() != (blocks + 63) / 64 * 8) return 0;
    std::uint64_t n = 0;
    for (std::uint64_t b = 0; b < blocks; ++b) {
        // Bits count from the lowest in each byte: block 10 is bit 2 of byte 1.
        if ((static_cast<unsigned char>(raw[b / 8]) >> (b % 8)) & 1U) n += block_length(size, b);
    }
    return n;
}

IoError fs_error(std::string_view what, const fs::path& p, const std::error_code& ec) {
    return IoError{std::string(what) + " " + p.string() + ": " + ec.message(), ec};
}

}  // namespace

std::optional<std::uint64_t> free_bytes(const fs::path& path) {
    const auto& text = path.native();
    // c_str() would end at an embedded NUL, and statvfs would then measure some other, shorter
    // path.
    if (text.find('\0') != std::string::npos) return std::nullopt;
    struct statvfs st {};
    if (::statvfs(text.c_str(), &st) != 0) return std::nullopt;
    return static_cast<std::uint64_t>(st.f_bavail) * static_cast<std::uint64_t>(st.f_frsize);
}

std::uint64_t derive_cap(std::optional<std::uint64_t> limit, std::optional<std::uint64_t> free,
                         std::uint64_t used, double share, std::uint64_t floor) {
    if (limit) return *limit;
    // Adding used to free keeps the cap steady while the cache fills: 30 GiB free with 10 used and
    // 20 free with 20 used both give 20 GiB at a share of 0.5. Unknown free space counts as 0.
    const double x = (static_cast<double>(free.value_or(0)) + static_cast<double>(used)) * share;
    return std::max(to_u64(x), floor);
}

// The lower of two targets wins. Over the cap it is 90% of the cap, which leaves room before the
// next pass is due: used 120 with cap 100 gives 90. Under the cap only the missing reserve counts:
// used 80, free 2 and reserve 5 give 77. With free space unknown, the cap alone decides.
std::optional<std::uint64_t> eviction_target(std::uint64_t used, std::uint64_t cap,
                                             std::optional<std::uint64_t> free,
                                             std::uint64_t reserve) {
    const std::uint64_t need = free && *free < reserve ? reserve - *free : 0;
    if (used <= cap && (!free || *free >= reserve)) return std::nullopt;
    const std::uint64_t limit_target = used > cap ? (cap / 10) * 9 : used;
    return std::min(saturating_sub(used, need), limit_target);
}

Store::Store(Key, fs::path root, StoreOptions options)
    : options_(std::move(options)),
      root_(std::move(root)),
      open_files_(std::make_shared<OpenFiles>(options_.open_files)),
      limit_(options_.limit) {}

Store::~Store() {
    evictor_.stop();
    flusher_.stop();
}

std::expected<std::shared_ptr<Store>, IoError> Store::open(fs::path root, StoreOptions options) {
    std::error_code ec;
    fs::create_directories(root, ec);
    if (ec) return std::unexpected(fs_error("create", root, ec));
    auto store = std::make_shared<Store>(Key{}, root, std::move(options));

    std::uint64_t used = 0;
    {
        auto closed = store->closed_.lock();
        fs::directory_iterator it(root, ec);
        if (ec) return std::unexpected(fs_error("list", root, ec));
        for (; it != fs::directory_iterator(); it.increment(ec)) {
            if (ec) return std::unexpected(fs_error("list", root, ec));
            const bool folder = it->is_directory(ec);
            if (ec) return std::unexpected(fs_error("read", it->path(), ec));
            if (!folder) continue;
            const auto project = it->path().filename().string();
            std::error_code sub;
            fs::directory_iterator files(it->path(), sub);
            if (sub) continue;  // a folder we cannot list is left alone
            for (; files != fs::directory_iterator(); files.increment(sub)) {
                if (sub) return std::unexpected(fs_error("list", it->path(), sub));
                const auto name = files->path().filename().string();
                if (name.size() <= 5 || !name.ends_with(".bits")) continue;
                const auto key = name.substr(0, name.size() - 5);
                // A pair that holds nothing usable is still listed, with 0 bytes, so a later pass
                // can delete its files.
                const auto bytes = held_bytes(it->path() / (key + ".data"), files->path());
                used += bytes;
                (*closed)[it->path() / key] = Closed{project, key, bytes, mtime_ms(files->path())};
            }
            if (sub) return std::unexpected(fs_error("list", it->path(), sub));
        }
    }
    {
        std::ifstream in(root / "keep.json");
        // With exceptions off, a missing or broken file parses to a discarded value, which is no
        // array: the store opens with no kept projects instead of failing.
        const auto j = nlohmann::json::parse(in, nullptr, false);
        auto kept = store->kept_.lock();
        if (j.is_array() && std::ranges::all_of(j, [](const auto& v) { return v.is_string(); })) {
            for (const auto& v : j)
                kept->insert(v.template get<std::string>());
        }
    }
    // used_ has to be set first, since derive_cap reads it. The workers start last, once the lists
    // are filled and the shared_ptr that weak_from_this relies on exists.
    store->used_.store(used);
    store->cap_.store(store->derive_cap());
    store->start_tasks();
    return store;
}

// The workers hold the store weakly and lock it for one pass at a time, so waiting doesn't keep it
// alive. The evictor has its own share of wake_, so it can wait without the store.
void Store::start_tasks() {
    std::weak_ptr<Store> weak = weak_from_this();
    if (options_.evict_in_background)
        evictor_ = Worker([weak, wake = wake_](std::stop_token stop) {
            while (!stop.stop_requested() && !weak.expired()) {
                wake->wait_for(stop, std::chrono::seconds(10));
                if (stop.stop_requested()) return;
                const auto store = weak.lock();
                if (!store) return;
                store->evict_now();
            }
        });
    flusher_ = Worker([weak, every = options_.flush_every](std::stop_token stop) {
        while (base::sleep_for(stop, every)) {
            const auto store = weak.lock();
            if (!store) return;
            store->flush_all();
        }
    });
}

// Turns weak entries into owning ones, so callers can work on the caches after open_ is unlocked
// without one going away midway.
std::vector<std::shared_ptr<FileCache>> Store::live_files() {
    std::vector<std::shared_ptr<FileCache>> out;
    auto open = open_.lock();
    std::erase_if(*open, [](const auto& entry) { return entry.second.expired(); });
    for (const auto& [_, w] : *open) {
        if (auto c = w.lock()) out.push_back(std::move(c));
    }
    return out;
}

void Store::flush_all() {
    for (const auto& c : live_files())
        (void)c->flush();  // a failure is retried next time
}

std::expected<std::shared_ptr<FileCache>, IoError> Store::open_file(std::string_view project_id,
                                                                    std::string_view path,
                                                                    std::string_view tag,
                                                                    std::uint64_t size) {
    const std::scoped_lock one(opening_);
    const auto safe = helper::safe_project(project_id);
    const auto folder = root_ / safe;
    const auto key = cache_key(path, tag, size);
    // A remount while old users still hold the file shares its cache: one bitmap, one count.
    {
        const auto open = open_.lock();
        if (const auto it = open->find(folder / key); it != open->end()) {
            if (auto c = it->second.lock()) return c;
        }
    }
    std::shared_ptr<FileCache> cache;
    {
        // closed_ stays locked from opening the files until the cache is in open_. Both evict_now
        // and forget delete a closed file's pair under this lock, so they can't take the files
        // away in between.
        auto closed = closed_.lock();
        auto opened = FileCache::open_counted(folder, safe, path, tag, size, weak_from_this(),
                                              open_files_, options_.sync);
        if (!opened) return std::unexpected(opened.error());
        cache = std::move(*opened);
        // The bytes recorded at closing are swapped for what the opened cache found, so the file
        // isn't counted twice: 8 MiB closed and 8 MiB present leave used_ where it was.
        if (const auto it = closed->find(folder / key); it != closed->end()) {
            sub_used(it->second.bytes);
            closed->erase(it);
        }
        used_.fetch_add(cache->present_bytes());
        // Live before the closed list is let go: a release of the previous cache of this file
        // that is still under way sees it and leaves the files alone.
        (*open_.lock())[folder / key] = cache;
    }
    return cache;
}

// Nothing is added to used_ here, because the bytes are in it already. An expired entry in open_
// means no new user, so the file still goes to the closed list.
void Store::closed_file(const fs::path& path, std::string project, std::string key,
                        std::uint64_t bytes, std::uint64_t last_use) {
    auto closed = closed_.lock();
    {
        const auto open = open_.lock();
        if (const auto it = open->find(path); it != open->end() && !it->second.expired()) {
            // Opened again while this one went: the live cache counted what it found.
            sub_used(bytes);
            return;
        }
    }
    (*closed)[path] = Closed{std::move(project), std::move(key), bytes, last_use};
}

void Store::add_used(std::uint64_t n) {
    const auto before = used_.fetch_add(n);
    if (cap_.load() < before + n) wake_->notify();
}

void Store::sub_used(std::uint64_t n) {
    auto v = used_.load();
    // A failed exchange loads the current value into v, so the difference is worked out afresh. A
    // plain fetch_sub could pass 0 and wrap to a huge count.
    while (!used_.compare_exchange_weak(v, saturating_sub(v, n))) {
    }
}

std::uint64_t Store::derive_cap() {
    const auto limit = limit_.lock();
    return cache::derive_cap(*limit, *limit ? std::nullopt : options_.free(root_), used_.load(),
                             options_.share, options_.floor);
}

// The lock on limit_ ends with the first statement, so derive_cap can take it again. Passing none
// goes back to the derived cap.
void Store::set_cap(std::optional<std::uint64_t> limit) {
    *limit_.lock() = limit;
    cap_.store(derive_cap());
    wake_->notify();
}

// Runs an ordinary pass under a limit of 0: the cap and with it the target become 0, so the pass
// goes on until nothing is counted or no victim is left.
std::uint64_t Store::clear() {
    const auto before = *limit_.lock();
    *limit_.lock() = 0;
    const auto freed = evict_now();
    *limit_.lock() = before;
    cap_.store(derive_cap());
    over_cap_.store(false);
    return freed;
}

std::uint64_t Store::forget(std::string_view project_id) {
    const std::scoped_lock one(evicting_);
    const auto safe = helper::safe_project(project_id);
    const auto folder = root_ / safe;
    std::uint64_t total = 0;
    // Blocks of files still held by a user that outlived the mount (pinned ones stay).
    for (const auto& cache : live_files()) {
        if (cache->project() != safe) continue;
        for (const auto& [block, stamp] : cache->lru_candidates())
            total += cache->evict(block).value_or(0);
    }
    bool any_live = false;
    {
        auto closed = closed_.lock();
        std::erase_if(*closed, [&](const auto& entry) {
            const auto& [path, c] = entry;
            if (c.project != safe) return false;
            std::error_code ec;
            // The bitmap goes before the data: if only this removal happens, the leftover data
            // file has no bits to claim it, and the scan at opening passes it by.
            fs::remove(folder / (c.key + ".bits"), ec);
            fs::remove(folder / (c.key + ".data"), ec);
            sub_used(c.bytes);
            total += c.bytes;
            return true;
        });
        const auto open = open_.lock();
        any_live = std::ranges::any_of(*open, [&](const auto& entry) {
            return entry.first.parent_path() == folder && !entry.second.expired();
        });
    }
    // Nothing of it is in use: whatever else lies in its folder goes too.
    if (!any_live) {
        std::error_code ec;
        fs::remove_all(folder, ec);
    }
    if (is_kept(project_id)) (void)set_kept(project_id, false);
    cap_.store(derive_cap());
    over_cap_.store(used_.load() > cap_.load());
    return total;
}

bool Store::is_kept(std::string_view project_id) const {
    return kept_.lock()->contains(helper::safe_project(project_id));
}

// kept_ stays locked until the rename, so two callers can't write the temporary file at once.
// Renaming replaces the old list in one step.
std::expected<void, IoError> Store::set_kept(std::string_view project_id, bool on) {
    {
        auto kept = kept_.lock();
        const auto safe = helper::safe_project(project_id);
        if (on) {
            kept->insert(safe);
        } else {
            kept->erase(safe);
        }
        const auto text = nlohmann::json(*kept).dump();
        const auto tmp = root_ / "keep.json.tmp";
        {
            std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
            out << text;
            out.flush();
            if (!out) return std::unexpected(IoError{"write " + tmp.string(), {}});
        }
        std::error_code ec;
        fs::rename(tmp, root_ / "keep.json", ec);
        if (ec) return std::unexpected(fs_error("rename", tmp, ec));
    }
    wake_->notify();
    return {};
}

// Gathers closed files and blocks of live ones, sorts them by last use and removes them until
// used_ is down to the target. Cap and free space are measured anew each time, since both move
// with the disk.
std::uint64_t Store::evict_now() {
    const std::scoped_lock one(evicting_);
    const auto cap = derive_cap();
    cap_.store(cap);
    const auto free = options_.free(root_);
    const auto target = eviction_target(used_.load(), cap, free, options_.reserve);
    if (!target) {
        over_cap_.store(false);
        return 0;
    }
    // A copy, so marking a project doesn't wait for the whole pass; a mark set meanwhile counts
    // from the next one.
    const auto kept = *kept_.lock();

    struct ClosedVictim {
        fs::path path;
    };
    struct BlockVictim {
        std::shared_ptr<FileCache> cache;
        std::uint64_t block;
    };
    std::vector<std::pair<std::uint64_t, std::variant<ClosedVictim, BlockVictim>>> victims;
    {
        const auto closed = closed_.lock();
        for (const auto& [path, c] : *closed) {
            if (!kept.contains(c.project)) victims.push_back({c.last_use, ClosedVictim{path}});
        }
    }
    const auto live = live_files();
    for (const auto& cache : live) {
        if (kept.contains(cache->project())) continue;
        for (const auto& [block, stamp] : cache->lru_candidates()) {
            victims.push_back({stamp, BlockVictim{cache, block}});
        }
    }
    // Smallest stamp first, with both kinds in one order. The sort is stable, so on equal stamps a
    // closed file, gathered first, goes before a live block.
    std::ranges::stable_sort(victims, {}, &decltype(victims)::value_type::first);

    std::uint64_t total = 0;
    for (const auto& [stamp, victim] : victims) {
        // Read afresh for each victim, because readers may add bytes while the pass runs.
        if (used_.load() <= *target) break;
        if (const auto* b = std::get_if<BlockVictim>(&victim)) {
            total += b->cache->evict(b->block).value_or(0);
            continue;
        }
        const auto& path = std::get<ClosedVictim>(victim).path;
        std::uint64_t bytes = 0;
        {
            // Locked for one file at a time, so open_file waits for a single removal rather than
            // the whole pass.
            auto closed = closed_.lock();
            const auto it = closed->find(path);
            if (it == closed->end()) continue;  // opened again meanwhile
            bytes = it->second.bytes;
            const auto folder = path.has_parent_path() ? path.parent_path() : root_;
            std::error_code ec;
            fs::remove(folder / (it->second.key + ".bits"), ec);
            fs::remove(folder / (it->second.key + ".data"), ec);
            closed->erase(it);
        }
        sub_used(bytes);
        total += bytes;
    }
    // Still true when what is left above the cap is kept or pinned.
    over_cap_.store(used_.load() > cap);
    return total;
}

}  // namespace tundro::cache
