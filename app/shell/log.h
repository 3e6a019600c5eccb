// The desktop application's one log sink: "[orvel-tundro] " and the message, one write a line.
#pragma once

#include <fmt/format.h>

#include <string_view>

#include "base/log.h"

namespace tundro::shell {

inline void log(std::string_view message) {
    base::log_line(message);
}

template <typename... Args>
void log(fmt::format_string<Args...> format, Args&&... args) {
    base::log_line(fmt::format(format, std::forward<Args>(args)...));
}

// The drive helper's lines, relayed as "drive: " and the line.
inline void drive_helper(std::string_view line) {
    log("drive: {}", line);
}

}  // namespace tundro::shell
