// One diagnostic line per call to standard error, and redaction of secrets before they get there.
#pragma once

#include <fmt/format.h>

#include <string>
#include <string_view>

namespace base {

// Sets the prefix of every line ("[orvel-tundro] " in the app, "drive: " in the helper).
void set_log_prefix(std::string_view prefix);

// Writes prefix + text + "\n" to standard error in one write, so lines of threads never interleave.
void log_line(std::string_view text);

// Redaction: what may be logged or put in an error text in place of a secret.

// "scheme://host[:port]/path" of an address: user and password, query and fragment are dropped
// (signed addresses carry their signature there). Text without "://" keeps only what comes
// before any '?' or '#'.
std::string redact_url(std::string_view url);

// A fixed mask for a token, key, code or password: "***", or "***" and the last 4 characters
// when the secret is long enough (24 characters or more) that they tell tokens apart without
// giving anything away. An empty secret stays empty.
std::string redact_token(std::string_view secret);

// True for headers whose value is a credential (Authorization, Proxy-Authorization, Cookie,
// Set-Cookie, apikey, X-Api-Key), in any case.
bool is_secret_header(std::string_view name);

// The header's value, or its redact_token mask when the header holds a credential.
std::string redact_header(std::string_view name, std::string_view value);

// Free text (an error message, a response snippet) with every http:// or https:// address in
// it passed through redact_url.
std::string redact_urls_in(std::string_view text);

template <typename... Args>
void log(fmt::format_string<Args...> format, Args&&... args) {
    log_line(fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace base
