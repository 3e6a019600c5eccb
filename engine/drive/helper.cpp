/*
 * Supplies the error texts, the refusing send of a copy without the helper, and the search for the
 * helper program, which only looks for the file and starts nothing.
 */
#include "engine/drive/helper.h"

#include <system_error>

#include "base/overload.h"

namespace tundro::drive {

std::string DriveError::message() const {
    return std::visit(base::Overload{
                          [](const NotInstalled&) -> std::string {
                              return "The Live drive isn't in this copy of ORVEL Tundro.";
                          },
                          [](const Failed&) -> std::string {
                              return "The drive didn't mount. Restart ORVEL Tundro and try again.";
                          },
                      },
                      kind());
}

std::expected<void, DriveError> NoHelper::send(Op) {
    return std::unexpected(DriveError::NotInstalled{});
}

// A bare name such as "app" has no directory part and gives nothing, so the current directory is
// not searched.
std::optional<std::filesystem::path> find_program(const std::filesystem::path& executable) {
    if (executable.empty() || !executable.has_parent_path()) return std::nullopt;
    auto program = executable.parent_path() / "tundro-drive";
    std::error_code ec;
    // With ec, a failed lookup counts as no file instead of throwing.
    if (!std::filesystem::is_regular_file(program, ec)) return std::nullopt;
    return program;
}

}  // namespace tundro::drive
