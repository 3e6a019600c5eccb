// The sentences of the drive's notices that the View shows as they are; their one home, below
// the View, so that the drive's events and the View say them alike.
#pragma once

#include <string>
#include <string_view>

namespace tundro::live {

// "{name} is editing {file}. Wait, or save a copy."
std::string locked_notice(std::string_view user_name, std::string_view file_name);

}  // namespace tundro::live
