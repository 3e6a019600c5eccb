// The command line of tundro-drive: no argument runs the app's helper; "mount" and "unmount"
// mount and unmount a folder by hand; "serve" and "direct" are refused; anything else gets the
// usage line. Every refusal is one line on standard error and exit code 2.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "drive/helper/options.h"

namespace tundro::helper {

// Why the command line is refused: the line for standard error.
struct Refusal {
    std::string text;
    const std::string& message() const { return text; }
};

// The arguments after the subcommand word; flags are found by position.
class Args {
  public:
    explicit Args(std::vector<std::string> args) : args_(std::move(args)) {}

    // The argument after the first one equal to `flag`; "{flag} is needed" when there is none.
    std::expected<std::string, Refusal> need(std::string_view flag) const;

    // The unsigned decimal after the first `flag` ("+" allowed in front), or `fallback` when the
    // flag is absent or last; "{flag} is a number" when it does not read or is out of range.
    std::expected<std::uint16_t, Refusal> num16(std::string_view flag,
                                                std::uint16_t fallback) const;
    std::expected<std::uint32_t, Refusal> num32(std::string_view flag,
                                                std::uint32_t fallback) const;

  private:
    const std::string* after(std::string_view flag) const;
    std::expected<std::uint64_t, Refusal> num(std::string_view flag, std::uint64_t fallback,
                                              std::uint64_t max) const;

    std::vector<std::string> args_;
};

// --readahead, --timeo, --retrans, --deadtimeout (read in that order), then --mount-extra.
std::expected<MountOpts, Refusal> mount_opts(const Args& args);

// The system mount tools the subcommands use; an error is the text for standard error.
struct MountTools {
    std::function<std::expected<void, std::string>(
        std::uint16_t port, const std::filesystem::path& at, const MountOpts& options)>
        mount;
    std::function<std::expected<void, std::string>(const std::filesystem::path& at)> unmount;
};

// Runs a subcommand (`words` is the command line without the program name, not empty): the line
// for standard output on success ("\n" included), or the refusal.
std::expected<std::string, Refusal> run_subcommand(std::span<const std::string> words,
                                                   const MountTools& tools);

}  // namespace tundro::helper
