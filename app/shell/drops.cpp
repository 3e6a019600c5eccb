/*
 * Checks a drag against what the page reported, expands it into a flat file list and keeps that
 * list for a later upload. Page JSON becomes Dropped items in dropped_from_json, matches_drop
 * compares them with the drag's paths, and walk_one collects files in the form Drops::add stores.
 * A file's index in the returned view is its position in the stored list, so the order must not
 * change between Drops::add and Drops::get. The stored drops sit behind one lock, while the keys
 * for identifiers belong to a thread.
 */
#include "app/shell/drops.h"

#include <fmt/format.h>
#include <glib.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <memory>
#include <random>

namespace tundro::shell {
namespace {

// The last component as text, invalid UTF-8 replaced; empty when the path has none.
std::string last_name(const std::filesystem::path& path) {
    // A path ending in a slash has an empty filename, which matches_drop takes as a mismatch and
    // walk_one as nothing to add.
    const std::string raw = path.filename().string();
    if (raw.empty()) return {};
    gchar* valid = g_utf8_make_valid(raw.data(), static_cast<gssize>(raw.size()));
    std::string out = valid;
    g_free(valid);
    return out;
}

struct MacFree {
    void operator()(EVP_MAC* m) const { EVP_MAC_free(m); }
};
struct MacCtxFree {
    void operator()(EVP_MAC_CTX* c) const { EVP_MAC_CTX_free(c); }
};

// SipHash-1-3 with a 64-bit output, as OpenSSL's MAC gives it; none when it cannot.
std::optional<std::uint64_t> siphash13(const std::array<std::uint8_t, 16>& key,
                                       std::span<const unsigned char> data) {
    // Fetched on the first call and shared from then on; a failed fetch is kept too, so later
    // calls return none without trying again.
    static const std::unique_ptr<EVP_MAC, MacFree> mac(EVP_MAC_fetch(nullptr, "SIPHASH", nullptr));
    if (!mac) return std::nullopt;
    const std::unique_ptr<EVP_MAC_CTX, MacCtxFree> ctx(EVP_MAC_CTX_new(mac.get()));
    if (!ctx) return std::nullopt;
    // The parameters point at these variables instead of copying them, so they must outlive
    // EVP_MAC_init. OpenSSL's defaults are 2 and 4 rounds and 16 bytes, hence the explicit values.
    unsigned int size = 8, c = 1, d = 3;
    const OSSL_PARAM params[] = {
        OSSL_PARAM_construct_uint(OSSL_MAC_PARAM_SIZE, &size),
        OSSL_PARAM_construct_uint(OSSL_MAC_PARAM_C_ROUNDS, &c),
        OSSL_PARAM_construct_uint(OSSL_MAC_PARAM_D_ROUNDS, &d),
        OSSL_PARAM_construct_end(),
    };
    std::array<unsigned char, 8> out{};
    std::size_t written = 0;
    if (EVP_MAC_init(ctx.get(), key.data(), key.size(), params) != 1 ||
        EVP_MAC_update(ctx.get(), data.data(), data.size()) != 1 ||
        EVP_MAC_final(ctx.get(), out.data(), &written, out.size()) != 1 || written != 8) {
        return std::nullopt;
    }
    // The output is little-endian: going from the last byte to the first leaves out[0] lowest, so
    // bytes 01 02 followed by zeros give 0x0201.
    std::uint64_t value = 0;
    for (int i = 7; i >= 0; --i)
        value = (value << 8) | out[static_cast<std::size_t>(i)];
    return value;
}

}  // namespace

nlohmann::ordered_json to_json(const DropView& view) {
    // Starting from an array makes a drop without files come out as [] and not null.
    nlohmann::ordered_json files = nlohmann::ordered_json::array();
    for (const auto& f : view.files) {
        nlohmann::ordered_json j;
        j["index"] = f.index;
        j["name"] = f.name;
        j["dir"] = f.dir;
        j["size"] = f.size;
        j["video"] = f.video;
        files.push_back(std::move(j));
    }
    nlohmann::ordered_json out;
    out["drop_id"] = view.drop_id;
    out["files"] = std::move(files);
    return out;
}

// One bad item fails the whole list. A missing or null size stays unset, which matches_drop
// accepts for a file of whatever size; a missing or null dir means a file.
std::expected<std::vector<Dropped>, std::string> dropped_from_json(const nlohmann::json& items) {
    if (!items.is_array()) return std::unexpected(std::string("items must be a list."));
    std::vector<Dropped> out;
    for (const auto& item : items) {
        const auto name = item.is_object() ? item.find("name") : items.end();
        if (!item.is_object() || name == item.end() || !name->is_string())
            return std::unexpected(std::string("Every dropped item needs a name."));
        Dropped d{name->get<std::string>(), std::nullopt, false};
        if (const auto s = item.find("size"); s != item.end() && !s->is_null()) {
            // The JSON parser stores non-negative integers as unsigned, so 1000 passes while -1
            // and 1.5 are refused.
            if (!s->is_number_unsigned())
                return std::unexpected(std::string("A dropped item's size must be a number."));
            d.size = s->get<std::uint64_t>();
        }
        if (const auto dir = item.find("dir"); dir != item.end() && !dir->is_null()) {
            if (!dir->is_boolean())
                return std::unexpected(std::string("A dropped item's dir must be true or false."));
            d.dir = dir->get<bool>();
        }
        out.push_back(std::move(d));
    }
    return out;
}

bool is_video(std::string_view name, std::uint64_t size, const VideoRule& video) {
    // The limit itself still counts as a video. Testing `video` first keeps an empty rule from
    // throwing when called.
    return size <= video_size_limit && video && video(name);
}

bool matches_drop(std::span<const std::filesystem::path> paths, std::span<const Dropped> items) {
    // With equal counts and one item used up per path, no item can be left over at the end.
    if (paths.size() != items.size() || paths.empty()) return false;
    std::vector<const Dropped*> remaining;
    for (const auto& i : items)
        remaining.push_back(&i);
    for (const auto& path : paths) {
        const std::string name = last_name(path);
        if (name.empty()) return false;
        struct stat st {};
        // lstat describes a link itself, so a link to a folder counts here as a non-folder.
        if (::lstat(path.c_str(), &st) != 0) return false;
        const bool dir = S_ISDIR(st.st_mode);
        const auto size = static_cast<std::uint64_t>(st.st_size);
        const auto it = std::ranges::find_if(remaining, [&](const Dropped* d) {
            if (d->name != name || d->dir != dir) return false;
            // A folder matches by name alone, since the size lstat gives for it says nothing about
            // its contents.
            return dir || !d->size || *d->size == size;
        });
        if (it == remaining.end()) return false;
        // A taken item is gone, so two paths named a.mov need two such items.
        remaining.erase(it);
    }
    return true;
}

void walk_one(const std::filesystem::path& path, const std::vector<std::string>& dir,
              std::vector<DropFile>& files) {
    // Tested on entry to every call, so the recursion also stops adding once the limit is reached,
    // without reporting it.
    if (files.size() >= drop_file_limit) return;
    const std::string name = last_name(path);
    if (name.empty() || name.starts_with('.')) return;
    struct stat st {};
    // Links are seen as links and fall through both branches below, so a link back to a parent
    // folder cannot make the walk endless.
    if (::lstat(path.c_str(), &st) != 0) return;
    if (S_ISDIR(st.st_mode)) {
        std::vector<std::filesystem::path> entries;
        std::error_code ec;
        for (std::filesystem::directory_iterator it(path, ec), end; !ec && it != end;
             it.increment(ec)) {
            entries.push_back(it->path());
        }
        // Directory order is unspecified; sorting gives the files, and so their indexes, a
        // repeatable order.
        std::ranges::stable_sort(entries);
        // A copy, so sibling folders don't see each other's names: A/B/x.mov under a dropped A
        // gets the folders A, B.
        auto inner = dir;
        inner.push_back(name);
        for (const auto& e : entries)
            walk_one(e, inner, files);
    } else if (S_ISREG(st.st_mode)) {
        // Seconds and nanoseconds are joined in signed arithmetic, so a time before the epoch
        // shows as negative and is stored as 0.
        const std::int64_t ns =
            static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
        files.push_back(DropFile{path, name, dir, static_cast<std::uint64_t>(st.st_size),
                                 ns > 0 ? static_cast<std::uint64_t>(ns) : 0});
    }
}

std::string make_drop_id() {
    thread_local std::array<std::uint64_t, 2> keys = [] {
        std::random_device rd;
        const auto draw = [&] { return (std::uint64_t{rd()} << 32) | rd(); };
        return std::array<std::uint64_t, 2>{draw(), draw()};
    }();
    // Changing the key on each call lets two identifiers made at the same clock reading hash
    // differently.
    keys[0] += 1;
    std::array<std::uint8_t, 16> key{};
    for (int i = 0; i < 8; ++i) {
        key[i] = static_cast<std::uint8_t>(keys[0] >> (8 * i));
        key[8 + i] = static_cast<std::uint8_t>(keys[1] >> (8 * i));
    }
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    const auto ns = std::max<std::int64_t>(
        0, std::chrono::duration_cast<std::chrono::nanoseconds>(now).count());
    std::array<unsigned char, 16> data{};  // a 128-bit little-endian number
    for (int i = 0; i < 8; ++i)
        data[i] = static_cast<unsigned char>(static_cast<std::uint64_t>(ns) >> (8 * i));
    const auto hash = siphash13(key, data);
    // Without OpenSSL's SipHash the keys alone still make each identifier differ.
    return fmt::format("{:016x}",
                       hash.value_or(keys[0] ^ keys[1] ^ static_cast<std::uint64_t>(ns)));
}

Drops::Drops(VideoRule video, Clock clock) : video_(std::move(video)), clock_(std::move(clock)) {}

DropView Drops::add(std::vector<DropFile> files) {
    return add(make_drop_id(), std::move(files));
}

DropView Drops::add(std::string id, std::vector<DropFile> files) {
    DropView view{id, {}};
    for (std::size_t i = 0; i < files.size(); ++i) {
        const auto& f = files[i];
        // Built before `files` is moved into the store below.
        view.files.push_back({i, f.name, f.dir, f.size, is_video(f.name, f.size, video_)});
    }
    const auto now = clock_();
    auto drops = drops_.lock();
    // Ages are cut to whole seconds: 1799.9 s counts as 1799 and stays, 1800 s goes.
    std::erase_if(*drops, [&](const auto& kv) {
        return std::chrono::duration_cast<std::chrono::seconds>(now - kv.second.stored) >=
               drop_life;
    });
    // Stops at one below the limit, which leaves room for the new entry: 20 stored drops lose
    // their oldest and end at 20 again.
    while (drops->size() >= drops_kept) {
        const auto oldest = std::ranges::min_element(
            *drops, [](const auto& a, const auto& b) { return a.second.stored < b.second.stored; });
        drops->erase(oldest);
    }
    (*drops)[std::move(id)] = Entry{now, std::move(files)};
    return view;
}

std::optional<std::vector<DropFile>> Drops::get(std::string_view id) const {
    const auto now = clock_();
    const auto drops = drops_.lock();
    const auto it = drops->find(id);
    if (it == drops->end()) return std::nullopt;
    // An expired drop is only hidden here; the next add removes it.
    if (std::chrono::duration_cast<std::chrono::seconds>(now - it->second.stored) >= drop_life)
        return std::nullopt;
    return it->second.files;
}

}  // namespace tundro::shell
