// The two e-mail rules shared by send recipients, the workspace's people and the UI's picks.
#pragma once

#include <string>
#include <string_view>

namespace tundro::send {

// Unicode white space trimmed at both ends, then Unicode lower case.
std::string normalize_email(std::string_view text);

// A deliberately loose shape check of the normalised text: at most 320 bytes, no white space,
// a local part before the first "@", no second "@", and a domain whose first "." is neither
// its first nor its last character.
bool is_email(std::string_view text);

}  // namespace tundro::send
