// A project's mount folder as it lies under the mount. While nothing is mounted the folder is
// kept unwritable, so a program that goes on saving after its mount died cannot leave files
// there; the mount tool opens it to writes only just before it mounts (fusermount3 wants a
// mount point its user can write). It is held open across the mount, so whatever was created in it
// meanwhile (root ignores the mode) can still be found once the mount covers it, and brought
// into the mount instead of lying hidden under it.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "base/fd.h"

namespace tundro::mounts {

// Whether the folder exists, can be listed and holds an entry (hidden ones count).
bool holds_entries(const std::filesystem::path& folder);
// Whether everything in the folder is a folder or a plain file that no program holds open:
// what a bring-in would move whole.
bool bringable(const std::filesystem::path& folder);

class Underneath {
  public:
    // The folder, created when missing, held by a descriptor.
    static std::expected<Underneath, std::string> hold(const std::filesystem::path& folder);

    // Lets its owner write into it (the mount tool opens it so itself, just before mounting).
    void open_to_writes() const;
    // No program writes into it while nothing is mounted on it.
    void close_to_writes() const;
    // Whether a mount now covers it: the path leads somewhere else than the held folder.
    bool covered() const;

    struct Brought {
        std::size_t files = 0;
        // Paths inside the folder that could not be brought in; they stay where they are.
        std::vector<std::string> left;
    };
    // Moves every file and folder found in the covered folder into the mount at the same
    // place inside it, each file written whole and synced before its copy underneath goes. A
    // file that a program still holds open is left where it is.
    Brought bring_in() const;

  private:
    Underneath(std::filesystem::path folder, base::Fd fd);

    std::filesystem::path folder_;
    base::Fd fd_;
};

}  // namespace tundro::mounts
