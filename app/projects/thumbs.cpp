#include "app/projects/thumbs.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <iterator>
#include <semaphore>
#include <system_error>

#include "engine/library/posters.h"

namespace tundro::projects {

namespace {

bool hex_key(std::string_view key) {
    return !key.empty() && std::ranges::all_of(key, [](char ch) {
        return (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f') || (ch >= 'A' && ch <= 'F');
    });
}

std::optional<std::string> read_file(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return std::nullopt;
    return bytes;
}

// Written beside the file and renamed over it, so that a request reading the cache at the
// same moment never answers a half-written thumbnail.
void keep(const std::filesystem::path& folder, std::string_view key, const std::string& bytes) {
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) return;
    static std::atomic<unsigned> serial{0};
    const auto temp = folder / (std::string(key) + ".jpg." + std::to_string(::getpid()) + "." +
                                std::to_string(serial.fetch_add(1)) + ".part");
    {
        std::ofstream out(temp, std::ios::binary | std::ios::trunc);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        out.close();
        if (!out) {
            std::filesystem::remove(temp, ec);
            return;
        }
    }
    std::filesystem::rename(temp, folder / (std::string(key) + ".jpg"), ec);
    if (ec) std::filesystem::remove(temp, ec);
}

// Signings and downloads in flight at once, across every thumbnail. The HTTP clients keep 16
// idle connections each: with more at once, a page of thumbnails opened a connection for
// nearly every request only to drop it afterwards, and the server had as many more to serve.
constexpr std::ptrdiff_t kFetchesAtOnce = 16;
std::counting_semaphore<kFetchesAtOnce> fetch_slots(kFetchesAtOnce);

class FetchSlot {
  public:
    FetchSlot() { fetch_slots.acquire(); }
    ~FetchSlot() { fetch_slots.release(); }
    FetchSlot(const FetchSlot&) = delete;
    FetchSlot& operator=(const FetchSlot&) = delete;
};

}  // namespace

std::optional<std::string> thumb_bytes(
    MainLock& main, const std::filesystem::path& data_dir,
    const std::function<std::expected<SendApi, std::string>()>& api, std::string_view key) {
    if (!hex_key(key)) return std::nullopt;
    const auto folder = data_dir / "thumbs";
    if (auto cached = read_file(folder / (std::string(key) + ".jpg"))) return cached;

    std::optional<std::string> path;
    {
        auto m = main.lock();
        if (const auto it = m->thumbs.find(std::string(key)); it != m->thumbs.end()) {
            path = it->second;
        }
    }
    if (!path) return std::nullopt;
    const auto client = api();
    if (!client) return std::nullopt;
    std::optional<std::string> bytes;
    {
        const FetchSlot slot;
        const auto signed_posters = library::sign_posters(*client, {*path});
        bytes = library::fetch_poster(signed_posters, *path);
    }
    if (!bytes) return std::nullopt;
    keep(folder, key, *bytes);
    return bytes;
}

}  // namespace tundro::projects
