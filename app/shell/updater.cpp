/*
 * Keeps the installed executable up to date. check_once reads the build's key, fetches the feed,
 * compares versions, downloads the package, verifies its signature and only then replaces the
 * file; the first step that fails ends the check with an error text. check_for_updates repeats
 * that until an install succeeds, then waits for an idle moment to restart. The helpers keep no
 * state between calls, so a failed check is simply begun again from the feed.
 */
#include "app/shell/updater.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <cstring>
#include <nlohmann/json.hpp>
#include <vector>

#include "app/shell/log.h"
#include "base/hash.h"
#include "base/url.h"

namespace tundro::shell {
namespace {

std::string trim(std::string_view s) {
    const auto first = s.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos) return {};
    const auto last = s.find_last_not_of(" \t\r\n");
    return std::string(s.substr(first, last - first + 1));
}

// Splits at newlines and drops one carriage return before each. A final newline adds no empty
// line: "a\r\nb\n" gives "a" and "b".
std::vector<std::string> lines_of(std::string_view text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start < text.size()) {
        // A last line without a newline ends at the text's size; start then lies one past it,
        // which ends the loop.
        const auto end = std::min(text.find('\n', start), text.size());
        std::string line(text.substr(start, end - start));
        if (!line.empty() && line.back() == '\r') line.pop_back();
        out.push_back(std::move(line));
        start = end + 1;
    }
    return out;
}

// Trimmed first, so a line break around the Base64 text does not spoil the decoding.
std::optional<std::string> b64_text(std::string_view b64) {
    auto bytes = base::from_base64(trim(b64));
    if (!bytes) return std::nullopt;
    return std::string(reinterpret_cast<const char*>(bytes->data()), bytes->size());
}

const unsigned char* u8(const std::string& s) {
    return reinterpret_cast<const unsigned char*>(s.data());
}

// Turns "1.2.10" into {1, 2, 10}. An empty piece, as in "1..2", or a piece that is not wholly a
// number, as in "v1", makes the whole text invalid.
std::optional<std::vector<int>> version_parts(std::string_view v) {
    std::vector<int> parts;
    std::size_t start = 0;
    while (true) {
        const auto end = std::min(v.find('.', start), v.size());
        int n = 0;
        const auto piece = v.substr(start, end - start);
        const auto [p, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), n);
        // from_chars stops at the first character it cannot use, so comparing p with the end
        // rejects "2-rc"; ec reports a number too large for int.
        if (piece.empty() || ec != std::errc() || p != piece.data() + piece.size())
            return std::nullopt;
        parts.push_back(n);
        if (end == v.size()) break;
        start = end + 1;
    }
    return parts;
}

// Writes the package beside the installed file, then renames it over that file, so the
// installed executable is always either the old one or the whole new one.
std::expected<void, std::string> install(const std::filesystem::path& target,
                                         const std::string& bytes) {
    // The temporary file sits in the target's own directory because rename cannot cross file
    // systems. The process id keeps two running processes from writing to the same file.
    const auto temp =
        target.parent_path() / (".orvel-transfer.update-" + std::to_string(::getpid()));
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0755);
    if (fd < 0)
        return std::unexpected(std::string("cannot write the update: ") + std::strerror(errno));
    std::size_t done = 0;
    while (done < bytes.size()) {
        // write may take fewer bytes than offered, so the loop continues from done. A call
        // interrupted by a signal is repeated.
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ::close(fd);
            ::unlink(temp.c_str());
            return std::unexpected("cannot write the update");
        }
        done += static_cast<std::size_t>(n);
    }
    // The data must reach the disk before the rename; otherwise a crash could leave the installed
    // name on an incomplete file.
    const bool synced = ::fsync(fd) == 0;
    ::close(fd);
    if (!synced || ::rename(temp.c_str(), target.c_str()) != 0) {
        ::unlink(temp.c_str());
        return std::unexpected(std::string("cannot install the update: ") + std::strerror(errno));
    }
    return {};
}

}  // namespace

std::expected<Feed, std::string> read_feed(std::string_view body) {
    // With exceptions switched off, malformed JSON comes back as a discarded value, which the next
    // line turns into an error.
    const auto j = nlohmann::json::parse(body, nullptr, false);
    if (j.is_discarded() || !j.is_object()) return std::unexpected("the update feed is not JSON");
    Feed f;
    for (auto [key, out] : {std::pair{"version", &f.version}, std::pair{"url", &f.url},
                            std::pair{"signature", &f.signature}}) {
        const auto it = j.find(key);
        if (it == j.end() || !it->is_string()) {
            return std::unexpected(std::string("the update feed has no ") + key);
        }
        *out = it->get<std::string>();
    }
    return f;
}

// Decodes twice: the outer Base64 gives the key file, and that file's second line is Base64 of the
// key itself.
std::expected<PublicKey, std::string> read_public_key(std::string_view base64_key_file) {
    const auto file = b64_text(base64_key_file);
    if (!file) return std::unexpected("the update key is not Base64");
    const auto lines = lines_of(*file);
    if (lines.size() < 2) return std::unexpected("the update key is not a minisign key");
    auto raw = base::from_base64(trim(lines[1]));
    // The 42 bytes are the two letters "Ed", 8 bytes of key id and 32 bytes of Ed25519 public key,
    // hence the offsets 2 and 10 below.
    if (!raw || raw->size() != 42 || static_cast<char>((*raw)[0]) != 'E' ||
        static_cast<char>((*raw)[1]) != 'd') {
        return std::unexpected("the update key is not a minisign key");
    }
    PublicKey k;
    std::memcpy(k.key_id.data(), raw->data() + 2, 8);
    std::memcpy(k.key.data(), raw->data() + 10, 32);
    return k;
}

std::expected<void, std::string> verify_minisign(const PublicKey& key, std::string_view data,
                                                 std::string_view base64_signature) {
    if (sodium_init() < 0) return std::unexpected("libsodium did not start");
    const auto file = b64_text(base64_signature);
    if (!file) return std::unexpected("the update's signature is not Base64");
    const auto lines = lines_of(*file);
    constexpr std::string_view trusted_prefix = "trusted comment: ";
    // The four lines are a free comment, the signature, the trusted comment and the signature over
    // that comment. The first is not read.
    if (lines.size() < 4 || !lines[2].starts_with(trusted_prefix)) {
        return std::unexpected("the update's signature is not a minisign signature");
    }
    const auto sig = b64_text(lines[1]);
    const auto global = b64_text(lines[3]);
    // 74 bytes are 2 for the algorithm, 8 for the key id and 64 for the signature. The second
    // signature is 64 bare bytes.
    if (!sig || sig->size() != 74 || !global || global->size() != 64) {
        return std::unexpected("the update's signature is not a minisign signature");
    }
    const std::string alg = sig->substr(0, 2);
    if (alg != "Ed" && alg != "ED") {
        return std::unexpected("the update's signature uses an unknown algorithm");
    }
    // Comparing ids first gives a clearer error for a different key than a failed verification
    // would.
    if (std::memcmp(sig->data() + 2, key.key_id.data(), 8) != 0) {
        return std::unexpected("the update was signed with another key");
    }
    const auto* signature = u8(*sig) + 10;
    int bad = 0;
    // "ED" signs the 64-byte BLAKE2b digest of the data, "Ed" the data itself.
    if (alg == "ED") {
        unsigned char digest[crypto_generichash_BYTES_MAX];
        crypto_generichash(digest, sizeof digest,
                           reinterpret_cast<const unsigned char*>(data.data()), data.size(),
                           nullptr, 0);
        bad = crypto_sign_verify_detached(signature, digest, sizeof digest, key.key.data());
    } else {
        bad = crypto_sign_verify_detached(signature,
                                          reinterpret_cast<const unsigned char*>(data.data()),
                                          data.size(), key.key.data());
    }
    if (bad != 0) return std::unexpected("the update's signature does not verify");
    // The second signature covers the 64 raw bytes of the first, followed by the comment without
    // its prefix, which binds the comment to this very signature.
    std::string signed_comment(reinterpret_cast<const char*>(signature), 64);
    signed_comment += lines[2].substr(trusted_prefix.size());
    if (crypto_sign_verify_detached(u8(*global), u8(signed_comment), signed_comment.size(),
                                    key.key.data()) != 0) {
        return std::unexpected("the update's trusted comment does not verify");
    }
    return {};
}

bool newer_version(std::string_view candidate, std::string_view current) {
    const auto a = version_parts(candidate);
    const auto b = version_parts(current);
    if (!a || !b) return false;
    // The operands are swapped to ask whether current is less than candidate: {1, 2, 9} is less
    // than {1, 2, 10}. Equal versions give false, and after an equal start the longer one wins, so
    // "1.2.0" is newer than "1.2".
    return std::lexicographical_compare(b->begin(), b->end(), a->begin(), a->end());
}

std::expected<CheckOutcome, std::string> check_once(const UpdaterConfig& config,
                                                    const base::HttpClient& http,
                                                    std::stop_token stop) {
    const auto feed_url = base::parse_url(config.feed_url);
    if (!feed_url) return std::unexpected("the update feed address is not a URL");
    // Read before any request, so an unusable key ends the check without network traffic.
    const auto key = read_public_key(config.pubkey);
    if (!key) return std::unexpected(key.error());
    const auto answer = http.send(base::HttpRequest{"GET", feed_url->url, {}, {}}, stop);
    if (!answer) return std::unexpected(answer.error().message());
    if (answer->status != 200) {
        return std::unexpected("the update feed answered " + std::to_string(answer->status));
    }
    const auto feed = read_feed(answer->body);
    if (!feed) return std::unexpected(feed.error());
    if (!newer_version(feed->version, config.current_version)) return CheckOutcome::nothing;
    log("update {} found; installing", feed->version);
    const auto package_url = base::parse_url(config.feed_url, feed->url);
    if (!package_url) return std::unexpected("the update's address is not a URL");
    const auto package = http.send(base::HttpRequest{"GET", package_url->url, {}, {}}, stop);
    if (!package) return std::unexpected(package.error().message());
    if (package->status != 200) {
        return std::unexpected("the update's download answered " + std::to_string(package->status));
    }
    // The package is held in memory until its signature verifies; install must stay after this
    // step.
    if (auto ok = verify_minisign(*key, package->body, feed->signature); !ok) {
        return std::unexpected(ok.error());
    }
    if (auto ok = install(config.installed, package->body); !ok) return std::unexpected(ok.error());
    return CheckOutcome::installed;
}

void check_for_updates(const UpdaterConfig& config, const base::HttpClient& http,
                       const UpdateTaskHooks& hooks, std::stop_token stop) {
    using namespace std::chrono_literals;
    while (!stop.stop_requested()) {
        const auto result = check_once(config, http, stop);
        // Checking stops after an install: config still names the old version, so another round
        // would fetch and install the same package again.
        if (result && *result == CheckOutcome::installed) break;
        if (!result) log("update check failed: {}", result.error());
        // A failed check waits as long as one that found nothing. A false result ends the task at
        // once.
        if (!hooks.wait(21600s)) return;
    }
    // Reached after an install or a stop request; in the latter case the loop is skipped and no
    // restart follows.
    while (!stop.stop_requested()) {
        if (hooks.idle_for_restart()) {
            log("update installed; restarting while idle");
            hooks.restart();
            return;
        }
        if (!hooks.wait(60s)) return;
    }
}

}  // namespace tundro::shell
