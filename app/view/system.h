// What the commands ask of this computer below the shell: showing a file in the file manager,
// opening at login through an XDG autostart entry, and describing local paths.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace tundro::view {

// Shows the item selected in its folder (`select`), or opens the folder itself, through the
// file manager's D-Bus interface; without one, opens the folder with its default handler.
std::expected<void, std::string> reveal(const std::filesystem::path& path, bool select);

// Opening at login: "registered" means the autostart entry exists and starts `executable`.
// The entry is named after the application identifier, as the shell's start-up looks for it.
class Autostart {
  public:
    // $XDG_CONFIG_HOME/autostart (~/.config/autostart when unset) and this process's program.
    static Autostart for_user();
    Autostart(std::filesystem::path folder, std::filesystem::path executable);

    std::expected<void, std::string> set(bool on) const;
    std::expected<bool, std::string> registered() const;
    std::filesystem::path entry() const;

  private:
    std::filesystem::path folder_;
    std::filesystem::path executable_;
};

// One path as the page is told about it.
struct Described {
    std::string path;
    std::string name;
    bool is_dir = false;
    std::uint64_t files = 0;
    std::uint64_t bytes = 0;
};
nlohmann::ordered_json to_json(const Described& d);

// None when the path's own metadata cannot be read. Folders are walked whole, hidden entries
// and symbolic links inside them left out.
std::optional<Described> describe(const std::string& path);

// A picker's entry as a local path: plain paths as they are, "file:" addresses without a host
// or with "localhost"; none for any other address.
std::optional<std::string> local_path(std::string_view entry);

}  // namespace tundro::view
