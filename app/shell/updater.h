// The updater: a JSON feed (version, package address, minisign signature), the signature
// checked with Ed25519 against the build's public key, the package installed by an atomic
// rename over the installed executable, and the restart once the core is idle.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/http.h"

namespace tundro::shell {

struct Feed {
    std::string version;
    std::string url;
    std::string signature;  // Base64 of the whole .minisig file
};

std::expected<Feed, std::string> read_feed(std::string_view body);

// The build's key: Base64 of the whole minisign public key file.
struct PublicKey {
    std::array<unsigned char, 8> key_id{};
    std::array<unsigned char, 32> key{};
};
std::expected<PublicKey, std::string> read_public_key(std::string_view base64_key_file);

// Checks a minisign signature (Base64 of the .minisig file) over data: the key id, the
// signature (prehashed with BLAKE2b-512 or not, as the file says) and the trusted comment's.
std::expected<void, std::string> verify_minisign(const PublicKey& key, std::string_view data,
                                                 std::string_view base64_signature);

// "1.2.10" > "1.2.9"; a text that is not dotted numbers is never newer.
bool newer_version(std::string_view candidate, std::string_view current);

struct UpdaterConfig {
    std::string pubkey;    // the build setting, trimmed
    std::string feed_url;  // the build setting
    std::string current_version;
    std::filesystem::path installed;  // the executable the package replaces
};

enum class CheckOutcome { installed, nothing };

std::expected<CheckOutcome, std::string> check_once(const UpdaterConfig& config,
                                                    const base::HttpClient& http,
                                                    std::stop_token stop = {});

struct UpdateTaskHooks {
    // Waits that long; false when the task is to end.
    std::function<bool(std::chrono::seconds)> wait;
    std::function<bool()> idle_for_restart;
    std::function<void()> restart;
};

// The update task: a check at once and every six hours; after an install, the restart as
// soon as the core is idle, asked at once and every 60 s.
void check_for_updates(const UpdaterConfig& config, const base::HttpClient& http,
                       const UpdateTaskHooks& hooks, std::stop_token stop = {});

}  // namespace tundro::shell
