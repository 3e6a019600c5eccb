// Thumbnail bytes behind the "tundro-thumb" scheme: from the cache folder "thumbs" when it has
// them, else signed and fetched from the service and kept there.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "app/projects/main_state.h"
#include "engine/service/send_api.h"

namespace tundro::projects {

// The JPEG bytes of a thumbnail key, or none (the scheme answers 404). A key that is empty or
// holds anything but hex digits touches no file and calls nothing. A cached file is answered
// as it is; otherwise the key must have been recorded by a page, and `api` is asked for a
// client only then. A failed cache write still answers the bytes. Blocking: run it on the
// pool for blocking work.
std::optional<std::string> thumb_bytes(
    MainLock& main, const std::filesystem::path& data_dir,
    const std::function<std::expected<SendApi, std::string>()>& api, std::string_view key);

}  // namespace tundro::projects
