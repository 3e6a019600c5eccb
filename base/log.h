// One diagnostic line per call to standard error, and redaction of secrets before they get there.
#pragma once

#include <string>
#include <string_view>

#include <fmt/format.h>

namespace base {

// Sets the prefix of every line ("[orvel-tundro] " in the app, "drive: " in the helper).
void set_log_prefix(std::string_view prefix);

// Writes prefix + text + "\n" to standard error in one write, so lines of threads never interleave.
void log_line(std::string_view text);

template <typename... Args>
void log(fmt::format_string<Args...> format, Args&&... args) {
    log_line(fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace base
