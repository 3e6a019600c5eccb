// Poster images of review assets: signing their storage paths with the media function and
// fetching one signed poster within a time and size bound.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <unordered_map>
#include <vector>

#include "engine/service/send_api.h"

namespace tundro::library {

inline constexpr std::string_view kPosterBucket = "review-posters";
inline constexpr std::size_t kPostersPerSigning = 100;
inline constexpr int kPosterUrlSeconds = 600;
inline constexpr std::uint64_t kPosterMaxBytes = 8'000'000;
inline constexpr std::chrono::seconds kPosterTimeout{20};

// Poster storage path → signed download address.
using SignedPosters = std::unordered_map<std::string, std::string>;

// Signs the paths, 100 to a request; a refused request loses only its own paths, and an
// address the endpoints would not fetch (not https, nor http to this machine where allowed,
// or with a user name or password) is left out.
SignedPosters sign_posters(const SendApi& api, const std::vector<std::string>& paths,
                           std::stop_token stop = {});

// The poster's bytes, or none: no signed address, a failed or refused download, a redirect
// (never followed, so the address check cannot be stepped around), or more than 8,000,000
// bytes announced or received (the download stops as soon as the body passes the bound).
std::optional<std::string> fetch_poster(const SignedPosters& signed_posters,
                                        const std::string& path, std::stop_token stop = {});

}  // namespace tundro::library
