// Small rules the main window's commands share: the sentence of a failed read, file format
// labels, thumbnail keys and addresses, the web app's origin and the last part of a path.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "engine/service/send_error.h"

namespace tundro::projects::main_window {

// "Sign in to ORVEL Tundro to keep going." when signed out, else "Couldn't load {what}." and
// what to do about it.
std::string read_error(const SendError& error, std::string_view what);

// The text after the last "." upper-cased when it is 1 to 5 bytes long.
std::optional<std::string> format_of(std::string_view name);

// The thumbnail key of a poster's storage path: 16 lower-case hex digits of its SipHash-1-3
// with both keys 0, over the path's bytes and one byte 0xFF. Stable across runs and machines,
// since it names files in the thumbnail cache. None only when OpenSSL lacks SipHash.
std::optional<std::string> thumb_key(std::string_view poster_path);

// "tundro-thumb://localhost/{key}".
std::string thumb_address(std::string_view key);

// The web app's path of an item: "/projects/{project}/assets/{item}", or the project's assets
// page for a document ("doc:" id). Ids of anything but ASCII letters, digits and "-" are
// refused, never put into the path.
std::expected<std::string, std::string> orvel_path(const std::optional<std::string>& project_id,
                                                   std::string_view item_id);

// The origin of the web app's address (a build setting), without a trailing "/".
std::string app_origin();

// The text after the last "/"; the whole text without one.
std::string_view leaf(std::string_view path);

}  // namespace tundro::projects::main_window
