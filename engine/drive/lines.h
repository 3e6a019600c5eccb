// Text of the helper's output lines: invalid UTF-8 is replaced rather than fatal.
#pragma once

#include <string>
#include <string_view>

namespace tundro::drive {

// The text with every ill-formed UTF-8 sequence replaced by U+FFFD (one per maximal subpart).
[[nodiscard]] std::string utf8_lossy(std::string_view bytes);

}  // namespace tundro::drive
