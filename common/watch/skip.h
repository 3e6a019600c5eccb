// The one file-name rule of both programs: names that are never sent nor counted as saves
// (hidden and lock files, editor caches and previews, auto-save folders, temporary and
// partial-download names).
#pragma once

#include <string_view>

namespace tundro::watch {

// True when the rule excludes this file or folder name. Bytes that are not UTF-8 read as
// U+FFFD.
bool skipped(std::string_view name);

// True when the rule excludes any "/"-separated segment of a relative path; an empty segment
// counts as excluded, so a leading, trailing or doubled "/" excludes the path.
bool skipped_path(std::string_view rel_path);

}  // namespace tundro::watch
