/*
 * Derives small facts that sends need: a content type from a file name, a fresh id, the time, and
 * the zone name behind a symbolic link. Both content type functions go through one table lookup,
 * which compares lower-cased extensions. The zone name is cut out of the link's target as plain
 * text and then has to match a strict pattern, so an unusual target gives no name instead of a
 * wrong one.
 */
#include "engine/send/content.h"

// Must come before pcre2.h, which uses it to map the generic function names to the 8-bit library.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <memory>
#include <system_error>
#include <utility>

#include "base/hash.h"
#include "base/time.h"

namespace tundro::send {
namespace {

// Extensions must be written in lower case, since lookup() lowers only the name's side.
constexpr std::pair<std::string_view, std::string_view> kVideo[] = {
    {"mp4", "video/mp4"},       {"mov", "video/quicktime"}, {"m4v", "video/x-m4v"},
    {"webm", "video/webm"},     {"mxf", "application/mxf"}, {"mkv", "video/x-matroska"},
    {"avi", "video/x-msvideo"}, {"3gp", "video/3gpp"},      {"3g2", "video/3gpp2"},
    {"flv", "video/x-flv"},     {"wmv", "video/x-ms-wmv"},
};

constexpr std::pair<std::string_view, std::string_view> kFile[] = {
    {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"png", "image/png"},
    {"gif", "image/gif"},
    {"webp", "image/webp"},
    {"tif", "image/tiff"},
    {"tiff", "image/tiff"},
    {"heic", "image/heic"},
    {"psd", "image/vnd.adobe.photoshop"},
    {"pdf", "application/pdf"},
    {"txt", "text/plain"},
    {"csv", "text/csv"},
    {"json", "application/json"},
    {"xml", "application/xml"},
    {"srt", "application/x-subrip"},
    {"vtt", "text/vtt"},
    {"wav", "audio/wav"},
    {"aif", "audio/aiff"},
    {"aiff", "audio/aiff"},
    {"mp3", "audio/mpeg"},
    {"m4a", "audio/mp4"},
    {"zip", "application/zip"},
    {"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
    {"xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
};

// Every extension in the tables is at most this long; a longer one cannot match.
constexpr std::size_t kLongestExtension = 4;

// "Clip.MOV" gives "MOV", then "mov", then video/quicktime. A name without a dot or ending in one
// has no type, while ".mp4" counts as having an extension.
template <std::size_t N>
std::optional<std::string_view> lookup(
    const std::pair<std::string_view, std::string_view> (&table)[N], std::string_view name) {
    const auto dot = name.rfind('.');
    if (dot == std::string_view::npos || dot + 1 == name.size()) return std::nullopt;
    const auto extension = name.substr(dot + 1);
    // Also protects the copy below: a longer extension would be written past the end of the
    // four-character array.
    if (extension.size() > kLongestExtension) return std::nullopt;
    std::array<char, kLongestExtension> lower{};
    // Lowers ASCII letters by hand, so the result does not depend on the locale.
    std::ranges::transform(extension, lower.begin(), [](char c) {
        return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    });
    // Cut to the extension's real length, or the zero padding after "gif" would keep it from
    // matching.
    const std::string_view key(lower.data(), extension.size());
    for (const auto& [ext, type] : table) {
        if (ext == key) return type;
    }
    return std::nullopt;
}

struct CodeFree {
    void operator()(pcre2_code* code) const { pcre2_code_free(code); }
};
struct MatchDataFree {
    void operator()(pcre2_match_data* data) const { pcre2_match_data_free(data); }
};

// Accepts one to three segments, the first starting with a letter:
// "America/Argentina/Buenos_Aires" passes, "Europe/" and "../UTC" do not. Failing to compile the
// pattern or get memory counts as no match.
bool is_zone_name(std::string_view piece) {
    // $ must not match before a final line feed, hence DOLLAR_ENDONLY.
    static constexpr std::string_view kPattern =
        R"(^[A-Za-z][A-Za-z0-9_+\-]*(/[A-Za-z0-9_+\-]+){0,2}$)";
    int error = 0;
    PCRE2_SIZE offset = 0;
    const std::unique_ptr<pcre2_code, CodeFree> code(
        pcre2_compile(reinterpret_cast<PCRE2_SPTR>(kPattern.data()), kPattern.size(),
                      PCRE2_DOLLAR_ENDONLY, &error, &offset, nullptr));
    if (!code) return false;
    const std::unique_ptr<pcre2_match_data, MatchDataFree> data(
        pcre2_match_data_create_from_pattern(code.get(), nullptr));
    if (!data) return false;
    // The length is passed along because piece is a slice without a terminating zero. Negative
    // results cover both no match and matching errors.
    return pcre2_match(code.get(), reinterpret_cast<PCRE2_SPTR>(piece.data()), piece.size(), 0, 0,
                       data.get(), nullptr) >= 0;
}

}  // namespace

std::optional<std::string_view> video_type(std::string_view name) {
    return lookup(kVideo, name);
}

std::string_view file_type(std::string_view name) {
    // Searches only the second table, so a name like "a.mp4" gets the general type here; callers
    // ask video_type() first.
    return lookup(kFile, name).value_or("application/octet-stream");
}

std::string new_id() {
    std::array<std::byte, 8> bytes{};
    // Without randomness an id could repeat another send's; nothing sound is left to do.
    if (!base::random_bytes(bytes)) std::abort();
    return base::hex(bytes);
}

std::int64_t now_unix() {
    return base::unix_now();
}

std::optional<std::string> zone_of_link(const std::filesystem::path& link) {
    std::error_code error;
    // With the error_code form, a missing path or one that is not a link gives none instead of
    // throwing.
    const auto target = std::filesystem::read_symlink(link, error);
    if (error) return std::nullopt;
    // Bytes that are not UTF-8 can never match the ASCII-only pattern, so they are left as
    // they are instead of being replaced.
    const std::string& text = target.native();
    static constexpr std::string_view kMarker = "zoneinfo/";
    const auto first = text.find(kMarker);
    if (first == std::string::npos) return std::nullopt;
    const auto start = first + kMarker.size();
    const auto next = text.find(kMarker, start);
    // "/usr/share/zoneinfo/Europe/Paris" gives "Europe/Paris". A second marker ends the piece, so
    // "/zoneinfo/posix/zoneinfo/UTC" leaves "posix/", which the pattern refuses for its final
    // slash.
    const std::string_view piece =
        std::string_view(text).substr(start, next == std::string::npos ? next : next - start);
    if (piece.size() > 64 || !is_zone_name(piece)) return std::nullopt;
    return std::string(piece);
}

std::optional<std::string> local_tz() {
    return zone_of_link("/etc/localtime");
}

}  // namespace tundro::send
