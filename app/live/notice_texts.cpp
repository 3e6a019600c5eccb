/*
 * Builds the sentence telling a user who has a file open for editing.
 */
#include "app/live/notice_texts.h"

#include <fmt/format.h>

namespace tundro::live {

std::string locked_notice(std::string_view user_name, std::string_view file_name) {
    return fmt::format("{} is editing {}. Wait, or save a copy.", user_name, file_name);
}

}  // namespace tundro::live
