/*
 * Stores objects whose bytes come from a file, from memory or from a generator, and assembles
 * uploads sent in parts. put() is the way in for new objects: it moves bytes to disk when a folder
 * is set, gives an ETag and publishes the object, which readers then share through shared_ptr.
 * complete() joins parts and goes through put() as well. mu_ guards the maps, while hashing of
 * contents and durable writes run outside it, so results are checked again before they are
 * recorded. For a restart, keep_in() comes first, then seed(), then restore() over the seeded
 * files.
 */
#include "testkit/store.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <vector>

#include "testkit/kept.h"
#include "testkit/state.h"

namespace testkit {

using nlohmann::json;

namespace {

// Every step can be undone (a shift-xor, or a multiplication by an odd number), so different
// inputs give different outputs. Zero stays zero.
constexpr std::uint64_t mix(std::uint64_t z) {
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
}

// Gives word w straight from its index, without the words before it. The multiplier is odd, so
// different w under one base give different words.
constexpr std::uint64_t word(std::uint64_t base, std::uint64_t w) {
    return mix(base + w * 0x9e3779b97f4a7c15ULL);
}

std::string hex(std::span<const unsigned char> raw) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(raw.size() * 2);
    for (const unsigned char b : raw) {
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 15]);
    }
    return out;
}

// Lets a unique_ptr free the digest context on every way out of the scope.
struct MdCtxFree {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// The ETag comes from the key and two numbers, not from the content, so a large generated object
// needs no hashing. put() passes a new generation as b, so putting the same object again changes
// the second half. The result is 32 hex digits inside quotes.
std::string quoted_hash_etag(std::string_view key, std::uint64_t a, std::uint64_t b) {
    std::uint64_t h = 0xcbf29ce484222325ULL;
    // Each byte is xored in and then multiplied, so the order of the bytes counts as well as their
    // values.
    for (const char c : key)
        h = (h ^ static_cast<unsigned char>(c)) * 0x100000001b3ULL;
    const std::array<std::uint64_t, 2> words{mix(h ^ a), mix(h + b * 0x9e3779b97f4a7c15ULL)};
    std::array<unsigned char, 16> raw{};
    // The words are copied in the machine's byte order, so the text can differ between platforms
    // of different endianness.
    std::memcpy(raw.data(), words.data(), raw.size());
    return "\"" + hex(raw) + "\"";
}

std::optional<std::string> base64_decode(std::string_view in) {
    // The decoder writes 3 bytes for every 4 characters, and the extra group leaves spare room.
    // "TWE=" gets a buffer of 6 bytes.
    std::string out((in.size() / 4 + 1) * 3, '\0');
    const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(in.data()),
                                  static_cast<int>(in.size()));
    if (n < 0) return std::nullopt;
    std::size_t len = static_cast<std::size_t>(n);
    // EVP_DecodeBlock counts the padding as zero bytes.
    for (auto it = in.rbegin(); it != in.rend() && *it == '='; ++it)
        --len;
    out.resize(len);
    return out;
}

// Word w of a generated object is pattern[w % kWords] ^ key(w / kWords): a 64 KiB pattern per
// seed, kept in cache, and one key per block, so no two blocks repeat and a range put at the
// wrong place never matches, while making the bytes costs little more than copying them.
constexpr std::size_t kWords = 8192;

// The reference points into this thread's single cache, so a later call on the same thread with
// another seed overwrites what it shows. Being per thread, the cache needs no lock.
const std::array<std::uint64_t, kWords>& pattern(std::uint64_t seed) {
    struct Cache {
        std::uint64_t seed = 0;
        bool valid = false;
        std::array<std::uint64_t, kWords> words;
    };
    thread_local Cache cache;
    // The valid flag is needed for seed 0, which equals the initial cache.seed and would otherwise
    // match before the words were filled.
    if (!cache.valid || cache.seed != seed) {
        const std::uint64_t base = mix(seed ^ 0x5deece66dULL);
        for (std::size_t j = 0; j < kWords; ++j)
            cache.words[j] = word(base, j);
        cache.seed = seed;
        cache.valid = true;
    }
    return cache.words;
}

// Block 0 has key 0, so the first 64 KiB of an object are the pattern itself.
std::uint64_t block_key(std::uint64_t seed, std::uint64_t block) {
    return block == 0 ? 0 : mix(seed + 0x632be59bd9b4e019ULL * block);
}

}  // namespace

// Fills out with the bytes from offset on, the same ones whatever ranges they are asked for in. It
// knows nothing of an object's size, so the caller has to bound the range.
void generate(std::uint64_t seed, std::uint64_t offset, std::span<char> out) {
    const auto& pat = pattern(seed);
    const auto value = [&](std::uint64_t w) {
        return pat[w % kWords] ^ block_key(seed, w / kWords);
    };
    std::size_t i = 0;
    std::uint64_t w = offset / 8;
    // A range may start inside a word. Offset 65541 gives w = 8192 and skip = 5, so the last 3
    // bytes of that word come first; it is pattern[0] under the key of block 1.
    if (const auto skip = offset % 8; skip != 0) {
        const std::uint64_t v = value(w++);
        // A short out may end inside this same word. Then i equals out.size() and the two steps
        // below do nothing.
        const auto n = std::min<std::size_t>(8 - skip, out.size());
        std::memcpy(out.data(), reinterpret_cast<const char*>(&v) + skip, n);
        i = n;
    }
    while (i + 8 <= out.size()) {
        const std::uint64_t key = block_key(seed, w / kWords);
        const std::size_t j0 = w % kWords;
        // A run stops at the end of its block, so one key serves the whole inner loop. At w =
        // 8193, j0 is 1 and at most 8191 words follow before the key changes.
        const std::size_t words = std::min<std::size_t>(kWords - j0, (out.size() - i) / 8);
        char* dst = out.data() + i;
        for (std::size_t j = 0; j < words; ++j) {
            const std::uint64_t v = pat[j0 + j] ^ key;
            // After an offset that is not a multiple of 8, dst need not be aligned for a 64-bit
            // store, which memcpy does not mind.
            std::memcpy(dst + j * 8, &v, 8);
        }
        i += words * 8;
        w += words;
    }
    // Up to 7 bytes can be left, taken from the front of the next word.
    if (i < out.size()) {
        const std::uint64_t v = value(w);
        std::memcpy(out.data() + i, &v, out.size() - i);
    }
}

std::string md5_hex(std::string_view data) {
    std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
    unsigned int len = 0;
    EVP_Digest(data.data(), data.size(), md.data(), &len, EVP_md5(), nullptr);
    return hex(std::span(md.data(), len));
}

std::string file_md5(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(),
                                                                      EVP_MD_CTX_free);
    EVP_DigestInit_ex(ctx.get(), EVP_md5(), nullptr);
    std::string buf(1 << 20, '\0');
    // The last read is usually short and sets the fail state, but gcount() still tells how much
    // arrived. A file of 2.5 MiB gives two full chunks and one of half a MiB, then a read of
    // nothing ends the loop.
    while (in.read(buf.data(), static_cast<std::streamsize>(buf.size())) || in.gcount() > 0)
        EVP_DigestUpdate(ctx.get(), buf.data(), static_cast<std::size_t>(in.gcount()));
    std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx.get(), md.data(), &len);
    return hex(std::span(md.data(), len));
}

// Always fills the whole of out. With a file or bytes, whatever lies past the end of the data
// becomes zeros; a generated object goes on producing its pattern.
void Object::read(std::uint64_t offset, std::span<char> out) const {
    if (file) {
        std::size_t done = 0;
        while (done < out.size()) {
            // pread() takes its own offset and leaves the descriptor's position alone, so several
            // threads can read through one shared descriptor.
            const ssize_t n = ::pread(file->get(), out.data() + done, out.size() - done,
                                      static_cast<off_t>(offset + done));
            if (n < 0 && errno == EINTR) continue;
            // Zero is the end of the file and a negative value an error; both leave the rest to
            // the zero fill below.
            if (n <= 0) break;
            done += static_cast<std::size_t>(n);
        }
        std::fill(out.begin() + static_cast<std::ptrdiff_t>(done), out.end(), 0);
    } else if (bytes) {
        // Guards the subtraction, which would wrap for an offset past the end. With 10 bytes,
        // offset 8 and room for 4, it copies 2 bytes and adds 2 zeros.
        const auto avail = offset < bytes->size() ? bytes->size() - offset : 0;
        const auto n = std::min<std::size_t>(avail, out.size());
        if (n > 0) std::memcpy(out.data(), bytes->data() + offset, n);
        if (n < out.size()) std::fill(out.begin() + static_cast<std::ptrdiff_t>(n), out.end(), 0);
    } else {
        generate(seed, offset, out);
    }
}

// Stops at the first bad entry, and the files before it stay stored. Null means there are no files
// and is fine.
std::expected<void, StoreError> Store::seed(const json& files) {
    if (files.is_null()) return {};
    if (!files.is_array()) return std::unexpected(StoreError{"\"files\" must be an array"});
    for (const auto& f : files) {
        if (!f.is_object() || !f.value("key", json()).is_string()) {
            return std::unexpected(StoreError{"every file needs a \"key\""});
        }
        const auto key = f["key"].get<std::string>();
        const auto type = f.value("content_type", std::string("application/octet-stream"));
        try {
            // "text" wins over "base64", and a file with neither is generated from "size" and
            // "seed", both 0 by default.
            if (const auto t = f.find("text"); t != f.end()) {
                put_bytes(key, t->get<std::string>(), type);
            } else if (const auto b = f.find("base64"); b != f.end()) {
                auto bytes = base64_decode(b->get<std::string>());
                if (!bytes) return std::unexpected(StoreError{"bad base64 in file " + key});
                put_bytes(key, std::move(*bytes), type);
            } else {
                put_generated(key, f.value("size", std::uint64_t{0}),
                              f.value("seed", std::uint64_t{0}), type);
            }
        } catch (const json::exception& e) {
            return std::unexpected(StoreError{"file " + key + ": " + e.what()});
        }
        const std::scoped_lock lock(mu_);
        // This has to follow the put, because put() takes the key out of seeded_. The mark tells
        // kept() that the next seed() will bring the object back.
        seeded_.insert(key);
    }
    return {};
}

std::filesystem::path Store::object_file(const std::filesystem::path& dir, std::string_view key) {
    // Hashing the key gives a flat name of 32 hex digits, so slashes or dots in a key cannot lead
    // to another folder. kept() records the same hash as "file", and restore() looks it up under
    // "objects".
    return dir / "objects" / md5_hex(key);
}

// The object may be changed freely until it enters objects_. From then on other threads can hold
// it, and they see it as const.
void Store::put(std::shared_ptr<Object> obj) {
    std::optional<std::filesystem::path> dir;
    {
        // The folder is copied so that the slow write below does not hold up other users of the
        // store.
        const std::scoped_lock lock(mu_);
        dir = dir_;
    }
    // A kept store holds the bytes in a file, and reads them from there.
    if (dir && obj->bytes) {
        const auto path = object_file(*dir, obj->key);
        auto fd = std::make_shared<base::Fd>();
        if (auto written = write_durably(path, *obj->bytes); !written) {
            // After a failed write or open the object keeps its bytes in memory and can still be
            // served, but kept() leaves it out.
            std::fprintf(stderr, "stand-in: %s\n", written.error().c_str());
        } else if (*fd = base::Fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC)); *fd) {
            obj->file = std::move(fd);
            obj->bytes.reset();
        }
    }
    const std::scoped_lock lock(mu_);
    ++changes_;
    // The key no longer holds what seed() gave it, so kept() must record it from now on.
    seeded_.erase(obj->key);
    obj->etag = quoted_hash_etag(obj->key, obj->size ^ obj->seed, ++generation_);
    // A cached digest belongs to the object being replaced.
    md5_.erase(obj->key);
    auto key = obj->key;
    // Readers that already hold the old object keep it alive through their shared_ptr and finish
    // with its bytes.
    objects_.insert_or_assign(std::move(key), std::move(obj));
}

// Leaves bytes empty, which makes Object::read() generate the content and put() skip the disk.
// Even a huge size costs no storage.
void Store::put_generated(std::string key, std::uint64_t size, std::uint64_t seed,
                          std::string content_type) {
    auto o = std::make_shared<Object>();
    o->key = std::move(key);
    o->size = size;
    o->seed = seed;
    o->content_type = std::move(content_type);
    put(std::move(o));
}

void Store::put_bytes(std::string key, std::string bytes, std::string content_type) {
    auto o = std::make_shared<Object>();
    o->key = std::move(key);
    o->size = bytes.size();
    o->bytes = std::make_shared<const std::string>(std::move(bytes));
    o->content_type = std::move(content_type);
    put(std::move(o));
}

bool Store::erase(std::string_view key) {
    const std::scoped_lock lock(mu_);
    const auto it = objects_.find(key);
    if (it == objects_.end()) return false;
    objects_.erase(it);
    ++changes_;
    // A seeded key stays in seeded_ after its object is gone, and that is how kept() knows to list
    // it under "gone".
    if (dir_ && !seeded_.contains(key)) {
        std::error_code ec;
        std::filesystem::remove(object_file(*dir_, key), ec);
    }
    return true;
}

// Null means there is no such key. The returned object stays readable after a later put or erase
// of the key.
std::shared_ptr<const Object> Store::object(std::string_view key) const {
    const std::scoped_lock lock(mu_);
    const auto it = objects_.find(key);
    return it == objects_.end() ? nullptr : it->second;
}

std::vector<std::string> Store::keys() const {
    const std::scoped_lock lock(mu_);
    std::vector<std::string> out;
    for (const auto& [k, _] : objects_)
        out.push_back(k);
    return out;
}

// Answers from the cache when it can. Otherwise it hashes without the lock, so a large object does
// not block the store.
std::optional<std::string> Store::md5(std::string_view key) {
    const auto obj = object(key);
    if (!obj) return std::nullopt;
    {
        const std::scoped_lock lock(mu_);
        if (const auto it = md5_.find(key); it != md5_.end()) return it->second;
    }
    std::string digest;
    if (obj->bytes) {
        digest = md5_hex(*obj->bytes);
    } else {
        const std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
        EVP_DigestInit_ex(ctx.get(), EVP_md5(), nullptr);
        std::vector<char> buf(std::size_t{4} << 20);
        // Goes through the object in pieces of 4 MiB, so memory use does not grow with its size.
        // An object of 9 MiB takes pieces of 4, 4 and 1 MiB.
        for (std::uint64_t off = 0; off < obj->size; off += buf.size()) {
            const auto n = std::min<std::uint64_t>(buf.size(), obj->size - off);
            const std::span<char> chunk(buf.data(), n);
            obj->read(off, chunk);
            EVP_DigestUpdate(ctx.get(), chunk.data(), chunk.size());
        }
        std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
        unsigned int len = 0;
        EVP_DigestFinal_ex(ctx.get(), md.data(), &len);
        digest = hex(std::span(md.data(), len));
    }
    const std::scoped_lock lock(mu_);
    // Only keep it when the object was not replaced meanwhile.
    if (const auto it = objects_.find(key); it != objects_.end() && it->second == obj) {
        md5_.insert_or_assign(std::string(key), digest);
    }
    // The caller gets the digest of the object it asked about, even when that was too old to
    // cache.
    return digest;
}

std::string Store::sign_download(std::string_view key, std::chrono::seconds ttl) {
    auto token = random_token();
    // The time is read before the lock is taken, so the store's mutex and the state's are not held
    // together.
    const auto expires = state_.now() + ttl;
    const std::scoped_lock lock(mu_);
    ++changes_;
    signed_.insert_or_assign(
        token, SignedAddress{SignedAddress::Kind::Download, std::string(key), 0, expires});
    return token;
}

std::string Store::sign_part(std::string_view upload_id, std::uint32_t part,
                             std::chrono::seconds ttl) {
    auto token = random_token();
    const auto expires = state_.now() + ttl;
    const std::scoped_lock lock(mu_);
    ++changes_;
    // For a part the key field holds the upload id, and the part number stands beside it; a
    // download has 0 there.
    signed_.insert_or_assign(
        token, SignedAddress{SignedAddress::Kind::Part, std::string(upload_id), part, expires});
    return token;
}

// Does not look at the expiry. An expired address comes back like a live one, and the caller has
// to compare its expires with the clock.
std::optional<SignedAddress> Store::resolve(std::string_view token) const {
    const std::scoped_lock lock(mu_);
    const auto it = signed_.find(token);
    if (it == signed_.end()) return std::nullopt;
    return it->second;
}

void Store::expire(std::string_view token) {
    const auto now = state_.now();
    const std::scoped_lock lock(mu_);
    // The entry stays with its expiry set to now, so resolve() still finds it, whereas an unknown
    // token gives nothing.
    if (const auto it = signed_.find(token); it != signed_.end()) it->second.expires = now;
    ++changes_;
}

std::string Store::create_upload(std::string key, std::string content_type) {
    auto id = "up_" + random_token();
    const std::scoped_lock lock(mu_);
    ++changes_;
    uploads_.insert_or_assign(id, Upload{std::move(key), std::move(content_type), {}});
    return id;
}

bool Store::has_upload(std::string_view upload_id) const {
    const std::scoped_lock lock(mu_);
    return uploads_.contains(upload_id);
}

// Checks the upload, writes the part without the lock, then checks again. The ETag is the quoted
// MD5 of the bytes, and sending a number again replaces the earlier part.
std::expected<std::string, StoreError> Store::put_part(std::string_view upload_id,
                                                       std::uint32_t number, std::string bytes) {
    Part p;
    p.number = number;
    p.etag = "\"" + md5_hex(bytes) + "\"";
    p.bytes = std::make_shared<const std::string>(std::move(bytes));
    std::optional<std::filesystem::path> dir;
    {
        const std::scoped_lock lock(mu_);
        if (!uploads_.contains(upload_id)) return std::unexpected(StoreError{"no such upload"});
        dir = dir_;
    }
    // Kept before it is answered: a part the client was told of survives a restart.
    if (dir) {
        const auto path = *dir / "parts" / std::string(upload_id) / std::to_string(number);
        if (auto written = write_durably(path, *p.bytes); !written) {
            return std::unexpected(StoreError{written.error()});
        }
    }
    const std::scoped_lock lock(mu_);
    const auto it = uploads_.find(upload_id);
    if (it == uploads_.end()) {
        // Completed or aborted meanwhile: its folder goes.
        if (dir) {
            // complete() or abort() may have removed the folder before the write above created it
            // again, so it is removed once more here.
            std::error_code ec;
            std::filesystem::remove_all(*dir / "parts" / std::string(upload_id), ec);
        }
        return std::unexpected(StoreError{"no such upload"});
    }
    ++changes_;
    auto etag = p.etag;
    it->second.parts.insert_or_assign(number, std::move(p));
    return etag;
}

// An unknown upload gives an empty list, the same as one without parts. The copies share the bytes
// and do not duplicate them.
std::vector<Part> Store::parts(std::string_view upload_id) const {
    const std::scoped_lock lock(mu_);
    std::vector<Part> out;
    if (const auto it = uploads_.find(upload_id); it != uploads_.end()) {
        for (const auto& [_, p] : it->second.parts)
            out.push_back(p);
    }
    return out;
}

// Joins the parts into one object and returns its MD5. With etags, only the listed parts are used
// and each must match; without, all of them are. A repeated call gets the digest from completed_,
// and a call made during the assembly waits for it.
std::expected<std::string, StoreError> Store::complete(
    std::string_view upload_id, const std::optional<std::map<std::uint32_t, std::string>>& etags) {
    Upload up;
    {
        std::unique_lock lock(mu_);
        auto it = uploads_.end();
        for (;;) {
            // Looked up first, because a finished upload is no longer in uploads_ and would
            // otherwise be reported as unknown.
            if (const auto done = completed_.find(upload_id); done != completed_.end()) {
                return done->second;
            }
            it = uploads_.find(upload_id);
            if (it == uploads_.end()) return std::unexpected(StoreError{"no such upload"});
            if (!it->second.completing) break;
            // Waiting releases the lock and the upload may be erased meanwhile, so the loop looks
            // everything up again instead of trusting the old iterator.
            assembled_.wait(lock);
        }
        // A missing or different part returns before completing is set, so the upload stays open
        // and the client can send the part and try again.
        if (etags) {
            for (const auto& [n, tag] : *etags) {
                const auto p = it->second.parts.find(n);
                if (p == it->second.parts.end()) {
                    return std::unexpected(StoreError{"part " + std::to_string(n) + " is missing"});
                }
                if (p->second.etag != tag) {
                    return std::unexpected(
                        StoreError{"part " + std::to_string(n) + " has another ETag"});
                }
            }
        }
        // Set under the same lock as the checks, so one caller at a time does the assembly. The
        // copy taken next lets it work without the lock.
        it->second.completing = true;
        up = it->second;
    }
    std::string whole;
    std::size_t total = 0;
    for (const auto& [_, p] : up.parts)
        total += p.bytes->size();
    whole.reserve(total);
    for (const auto& [n, p] : up.parts) {
        // With parts 1, 2 and 3 and etags for 1 and 3, whole holds part 1 followed by part 3,
        // though room was reserved for all three.
        if (!etags || etags->contains(n)) whole += *p.bytes;
    }
    auto digest = md5_hex(whole);
    // Takes mu_ itself, so the lock must be free here.
    put_bytes(up.key, std::move(whole), up.content_type);
    {
        const std::scoped_lock lock(mu_);
        uploads_.erase(std::string(upload_id));
        // Comes after put_bytes(), which drops the cached digest of the key.
        md5_.insert_or_assign(up.key, digest);
        // Erasing the upload and recording its digest happen under one lock, so a waiter finds the
        // digest and not a missing upload.
        completed_.insert_or_assign(std::string(upload_id), digest);
        ++changes_;
        if (dir_) {
            std::error_code ec;
            std::filesystem::remove_all(*dir_ / "parts" / std::string(upload_id), ec);
        }
    }
    assembled_.notify_all();
    return digest;
}

// An unknown id is no error. A put_part() still writing notices that the upload is gone and
// removes the folder again.
void Store::abort(std::string_view upload_id) {
    const std::scoped_lock lock(mu_);
    if (const auto it = uploads_.find(upload_id); it != uploads_.end()) uploads_.erase(it);
    ++changes_;
    if (dir_) {
        std::error_code ec;
        std::filesystem::remove_all(*dir_ / "parts" / std::string(upload_id), ec);
    }
}

// Affects later calls only. Bytes put before this stay in memory and are not kept, and restore()
// fails without a folder.
void Store::keep_in(std::filesystem::path dir) {
    const std::scoped_lock lock(mu_);
    dir_ = std::move(dir);
}

// Describes the store without the object bytes: they are in files named by "file" or can be made
// again from "seed".
json Store::kept() const {
    const auto now = state_.now();
    const std::scoped_lock lock(mu_);
    json objects = json::array();
    for (const auto& [key, obj] : objects_) {
        // seed() puts these again on the next start.
        if (seeded_.contains(key)) continue;
        json o = {{"key", key},
                  {"size", obj->size},
                  {"content_type", obj->content_type},
                  {"etag", obj->etag}};
        if (obj->file) {
            o["file"] = md5_hex(key);
        } else if (!obj->bytes) {
            o["seed"] = obj->seed;
        } else {
            continue;  // its file could not be written: said when it was put
        }
        if (const auto m = md5_.find(key); m != md5_.end()) o["md5"] = m->second;
        objects.push_back(std::move(o));
    }
    json gone = json::array();
    for (const auto& key : seeded_) {
        if (!objects_.contains(key)) gone.push_back(key);
    }
    json uploads = json::array();
    for (const auto& [id, up] : uploads_) {
        // The parts are not listed, since restore() finds them in the upload's folder.
        uploads.push_back({{"id", id}, {"key", up.key}, {"content_type", up.content_type}});
    }
    json signed_addresses = json::array();
    for (const auto& [token, a] : signed_) {
        if (a.expires <= now) continue;
        signed_addresses.push_back({{"token", token},
                                    {"part", a.kind == SignedAddress::Kind::Part},
                                    {"key", a.key},
                                    {"number", a.part},
                                    {"expires", std::chrono::duration_cast<std::chrono::seconds>(
                                                    a.expires.time_since_epoch())
                                                    .count()}});
    }
    // "completed" lets a client repeat complete() after a restart, and "generation" lets new ETags
    // carry on from the old count.
    return {{"objects", std::move(objects)},         {"gone", std::move(gone)},
            {"uploads", std::move(uploads)},         {"completed", completed_},
            {"signed", std::move(signed_addresses)}, {"generation", generation_}};
}

// Reads objects, uploads and addresses into local maps first, so an error in those leaves the
// store as it was. The result is laid over what seed() put in place.
std::expected<void, StoreError> Store::restore(const json& kept) {
    if (!kept.is_object()) return std::unexpected(StoreError{"the kept store is no object"});
    std::optional<std::filesystem::path> dir;
    {
        const std::scoped_lock lock(mu_);
        dir = dir_;
    }
    if (!dir) return std::unexpected(StoreError{"the store keeps no folder"});
    try {
        std::map<std::string, std::shared_ptr<const Object>, std::less<>> objects;
        std::map<std::string, std::string, std::less<>> digests;
        for (const auto& o : kept.value("objects", json::array())) {
            auto obj = std::make_shared<Object>();
            obj->key = o.at("key").get<std::string>();
            obj->size = o.at("size").get<std::uint64_t>();
            obj->content_type = o.value("content_type", "application/octet-stream");
            // The old ETag is taken over, not made anew, so one that a client remembers still
            // matches.
            obj->etag = o.at("etag").get<std::string>();
            if (o.contains("file")) {
                const auto path = *dir / "objects" / o["file"].get<std::string>();
                base::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
                struct stat st {};
                // The size check catches a file that was cut short or replaced. One bad object
                // fails the whole restore.
                if (!fd || ::fstat(fd.get(), &st) != 0 ||
                    static_cast<std::uint64_t>(st.st_size) != obj->size) {
                    return std::unexpected(StoreError{"the kept object " + obj->key +
                                                      " is missing from " + path.string() +
                                                      " or has another size"});
                }
                obj->file = std::make_shared<const base::Fd>(std::move(fd));
            } else {
                obj->seed = o.value("seed", std::uint64_t{0});
            }
            if (o.contains("md5")) digests[obj->key] = o["md5"].get<std::string>();
            objects.insert_or_assign(obj->key, std::move(obj));
        }
        // Parts are whatever files the upload's folder holds: each was written before its
        // client heard of it.
        std::map<std::string, Upload, std::less<>> uploads;
        for (const auto& u : kept.value("uploads", json::array())) {
            Upload up{u.at("key").get<std::string>(),
                      u.value("content_type", "application/octet-stream"),
                      {}};
            const auto id = u.at("id").get<std::string>();
            std::error_code ec;
            // With ec, a missing folder gives no entries instead of an exception, and the upload
            // comes back without parts.
            for (const auto& entry : std::filesystem::directory_iterator(*dir / "parts" / id, ec)) {
                std::uint32_t number = 0;
                const auto name = entry.path().filename().string();
                const auto [end, err] =
                    std::from_chars(name.data(), name.data() + name.size(), number);
                // The whole name has to be a number: "7" is part 7, while "7.tmp" stops at the dot
                // and is skipped.
                if (err != std::errc() || end != name.data() + name.size()) continue;
                std::ifstream in(entry.path(), std::ios::binary);
                std::string bytes((std::istreambuf_iterator<char>(in)),
                                  std::istreambuf_iterator<char>());
                if (!in.good() && !in.eof()) continue;
                Part p;
                p.number = number;
                p.etag = "\"" + md5_hex(bytes) + "\"";
                p.bytes = std::make_shared<const std::string>(std::move(bytes));
                up.parts.insert_or_assign(number, std::move(p));
            }
            uploads.insert_or_assign(id, std::move(up));
        }
        std::map<std::string, SignedAddress, std::less<>> addresses;
        for (const auto& a : kept.value("signed", json::array())) {
            addresses.insert_or_assign(
                a.at("token").get<std::string>(),
                SignedAddress{a.value("part", false) ? SignedAddress::Kind::Part
                                                     : SignedAddress::Kind::Download,
                              a.at("key").get<std::string>(), a.value("number", std::uint32_t{0}),
                              std::chrono::system_clock::time_point(
                                  std::chrono::seconds(a.at("expires").get<std::int64_t>()))});
        }
        const auto completed =
            kept.value("completed", json::object()).get<std::map<std::string, std::string>>();

        const std::scoped_lock lock(mu_);
        for (const auto& key : kept.value("gone", json::array())) {
            // The key stays in seeded_, so the next kept() lists it as gone again.
            objects_.erase(key.get<std::string>());
            md5_.erase(key.get<std::string>());
        }
        for (auto& [key, obj] : objects) {
            // The kept object replaces the seeded one and has to be kept again next time, which a
            // key in seeded_ would prevent.
            seeded_.erase(key);
            md5_.erase(key);
            objects_.insert_or_assign(key, std::move(obj));
        }
        // Has to follow the loop above, which clears the cached digest of every restored key.
        for (auto& [key, digest] : digests)
            md5_.insert_or_assign(key, std::move(digest));
        uploads_ = std::move(uploads);
        signed_ = std::move(addresses);
        completed_.insert(completed.begin(), completed.end());
        // seed() has already counted up, so the larger value wins. After 3 seeded files and a kept
        // count of 40, the next put uses 41.
        generation_ = std::max(generation_, kept.value("generation", std::uint64_t{0}));
        ++changes_;
    } catch (const json::exception& e) {
        return std::unexpected(
            StoreError{std::string("the kept store does not read: ") + e.what()});
    }
    return {};
}

}  // namespace testkit
