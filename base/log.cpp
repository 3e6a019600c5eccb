/*
 * Writes prefixed lines to standard error and strips credentials from text meant for logs or
 * errors. The redaction functions keep no state, and log_line does not call them, so callers must
 * redact before they log. The prefix is the only shared state, guarded by its mutex.
 */
#include "base/log.h"

#include <unistd.h>

#include <algorithm>
#include <mutex>

namespace base {
namespace {

std::mutex prefix_mutex;
std::string prefix_text = "[orvel-tundro] ";

}  // namespace

void set_log_prefix(std::string_view prefix) {
    const std::scoped_lock lock(prefix_mutex);
    prefix_text = prefix;
}

void log_line(std::string_view text) {
    std::string line;
    {
        // The prefix is copied under the lock and written after it is released, so a slow standard
        // error doesn't hold up other threads here.
        const std::scoped_lock lock(prefix_mutex);
        line = prefix_text;
    }
    line.append(text);
    line.push_back('\n');
    std::string_view rest = line;
    while (!rest.empty()) {
        // write() may take only part: if 60 of 100 bytes go out, the next round sends the other
        // 40. An error ends the loop and the rest of the line is dropped.
        const ssize_t n = ::write(STDERR_FILENO, rest.data(), rest.size());
        if (n <= 0) break;
        rest.remove_prefix(static_cast<size_t>(n));
    }
}

}  // namespace base

namespace base {
namespace {

bool iequals(std::string_view a, std::string_view b) {
    // The loop indexes both texts by the length of `a`, so the lengths must be equal.
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

bool istarts_with(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && iequals(text.substr(0, prefix.size()), prefix);
}

}  // namespace

std::string redact_url(std::string_view url) {
    const std::size_t scheme_end = url.find("://");
    const std::size_t cut = url.find_first_of("?#");
    if (scheme_end == std::string_view::npos || (cut != url.npos && cut < scheme_end)) {
        return std::string(url.substr(0, cut));
    }
    const std::size_t host_start = scheme_end + 3;
    const std::size_t authority_end = std::min(url.find_first_of("/?#", host_start), url.size());
    std::string_view authority = url.substr(host_start, authority_end - host_start);
    // The last '@' counts, so a password that itself contains one is removed whole.
    if (const std::size_t at = authority.rfind('@'); at != authority.npos) {
        authority.remove_prefix(at + 1);
    }
    const std::size_t path_end = std::min(cut, url.size());
    std::string out(url.substr(0, host_start));
    out.append(authority);
    if (authority_end < path_end) out.append(url.substr(authority_end, path_end - authority_end));
    return out;
}

std::string redact_token(std::string_view secret) {
    if (secret.empty()) return {};
    std::string out = "***";
    if (secret.size() >= 24) out.append(secret.substr(secret.size() - 4));
    return out;
}

bool is_secret_header(std::string_view name) {
    // Entries can be in lower case because iequals folds both sides.
    static constexpr std::string_view secret[] = {
        "authorization", "proxy-authorization", "cookie", "set-cookie", "apikey", "x-api-key"};
    for (const std::string_view s : secret) {
        if (iequals(name, s)) return true;
    }
    return false;
}

std::string redact_header(std::string_view name, std::string_view value) {
    return is_secret_header(name) ? redact_token(value) : std::string(value);
}

std::string redact_urls_in(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t start = pos;
        while (start < text.size() && !istarts_with(text.substr(start), "http://") &&
               !istarts_with(text.substr(start), "https://")) {
            ++start;
        }
        out.append(text.substr(pos, start - pos));
        // No further address: the tail has just been copied.
        if (start == text.size()) break;
        // An address ends at white space or a character that cannot appear in one unquoted.
        std::size_t end = text.find_first_of(" \t\r\n\"'<>", start);
        if (end == std::string_view::npos) end = text.size();
        // Closing punctuation such as ")" counts as part of the address, so it vanishes along with
        // a query before it.
        out.append(redact_url(text.substr(start, end - start)));
        pos = end;
    }
    return out;
}

}  // namespace base
