/*
 * Tests how command words are read, run and refused. The first three tests call run_subcommand in
 * process and pass callbacks instead of the real mount tools, so nothing is mounted and the parsed
 * values can be compared directly. The last test starts the built program, since the exit code and
 * the split between standard error and output can only be seen from outside.
 */
#include "drive/helper/command_line.h"

#include <gtest/gtest.h>

#include "testkit/fake_app.h"

namespace tundro::helper {
namespace {

using Words = std::vector<std::string>;

struct Seen {
    std::optional<std::uint16_t> port;
    std::filesystem::path at;
    MountOpts options;
    bool unmounted = false;
};

// Both callbacks keep a reference to `seen`, so it has to outlive the returned tools. Only the
// unmount callback sets `unmounted`, which tells the two calls apart when both were given the same
// path.
MountTools recording(Seen& seen) {
    return MountTools{[&seen](std::uint16_t port, const std::filesystem::path& at,
                              const MountOpts& options) -> std::expected<void, std::string> {
                          seen.port = port;
                          seen.at = at;
                          seen.options = options;
                          return {};
                      },
                      [&seen](const std::filesystem::path& at) -> std::expected<void, std::string> {
                          seen.at = at;
                          seen.unmounted = true;
                          return {};
                      }};
}

TEST(Subcommand, MountReadsItsFlagsByPosition) {
    struct Case {
        Words words;
        std::uint16_t port;
        std::string at;
    };
    // A flag's value is simply the word after it. In the last row "--port" is taken as the value
    // of --at, and it is also a --port flag with nothing after it, so the port is 0.
    const Case cases[] = {
        {{"mount", "--at", "/m", "--port", "+2049"}, 2049, "/m"},
        {{"mount", "--at", "/m", "--port"}, 0, "/m"},  // last: the default
        {{"mount", "--at", "/m", "--port", "65535", "--port", "x"}, 65535, "/m"},  // first wins
        {{"mount", "--at", "--port"}, 0, "--port"},  // a value may look like a flag
    };
    for (const auto& c : cases) {
        // Fresh for each case, so a port or path left by the row before can't satisfy the checks.
        Seen seen;
        EXPECT_EQ(run_subcommand(c.words, recording(seen)).value(), "mounted at " + c.at + "\n");
        EXPECT_EQ(seen.port, c.port);
        EXPECT_EQ(seen.at, c.at);
    }
}

TEST(Subcommand, MountOptionsAndTheirLimits) {
    Seen seen;
    ASSERT_TRUE(run_subcommand(Words{"mount", "--at", "/m", "--timeo", "4294967295", "--retrans",
                                     "+0", "--mount-extra", "soft,intr"},
                               recording(seen)));
    // 4294967295 is 2^32 - 1, the largest value --timeo takes; one more is refused below instead
    // of wrapping to 0. The 1048576, 16 and 15 were not given on the command line and are the
    // defaults.
    EXPECT_EQ(seen.options, (MountOpts{"soft,intr", 1048576, 16, 4294967295U, 0, 15}));
    EXPECT_EQ(run_subcommand(Words{"mount", "--at", "/m", "--timeo", "4294967296"}, recording(seen))
                  .error()
                  .message(),
              "--timeo is a number");
    // Both values are bad and --timeo comes first in the words, yet --readahead is named: the
    // flags are checked in the program's own order.
    EXPECT_EQ(run_subcommand(Words{"mount", "--at", "/m", "--timeo", "y", "--readahead", "x"},
                             recording(seen))
                  .error()
                  .message(),
              "--readahead is a number");
}

TEST(Subcommand, UnmountAndToolFailures) {
    Seen seen;
    EXPECT_EQ(run_subcommand(Words{"unmount", "--at", "/m"}, recording(seen)).value(),
              "unmounted\n");
    EXPECT_TRUE(seen.unmounted);
    // A tool's error text must come through word for word, with nothing put before it.
    const MountTools failing{[](std::uint16_t, const std::filesystem::path&,
                                const MountOpts&) -> std::expected<void, std::string> {
                                 return std::unexpected(std::string("no luck"));
                             },
                             [](const std::filesystem::path&) -> std::expected<void, std::string> {
                                 return std::unexpected(std::string("busy"));
                             }};
    EXPECT_EQ(run_subcommand(Words{"mount", "--at", "/m"}, failing).error().message(), "no luck");
    EXPECT_EQ(run_subcommand(Words{"unmount", "--at", "/m"}, failing).error().message(), "busy");
}

// The refusals as a user sees them: one line on standard error, exit code 2, nothing on output.
TEST(CommandLine, RefusalsOfTheProgram) {
    const std::string usage = "tundro-drive serve|mount|unmount|direct \u2026\n";
    const std::string spike =
        "build with --profile drive-bench (or debug): the spike opens mock links only\n";
    // Numbers out of range are refused, not wrapped: 70000 would otherwise become 4464. Names are
    // case-sensitive, and the subcommand must be the first word.
    const std::pair<Words, std::string> cases[] = {
        {{""}, usage},
        {{"--at", "X", "mount"}, usage},
        {{"Mount"}, usage},
        {{"mount"}, "--at is needed\n"},
        {{"mount", "--at"}, "--at is needed\n"},
        {{"mount", "--at", "/m", "--port", "70000"}, "--port is a number\n"},
        {{"mount", "--at", "/m", "--port", "-1"}, "--port is a number\n"},
        {{"mount", "--at", "/m", "--port", ""}, "--port is a number\n"},
        {{"mount", "--at", "/m", "--port", "+"}, "--port is a number\n"},
        {{"mount", "--at", "/m", "--port", "8x"}, "--port is a number\n"},
        {{"unmount"}, "--at is needed\n"},
        {{"serve"}, "--cache is needed\n"},
        {{"serve", "--cache", "/c"}, spike},
        {{"direct", "--cache"}, spike},
    };
    for (const auto& [words, err] : cases) {
        const auto ran = testkit::run_program(TUNDRO_DRIVE_PROGRAM, words);
        // Stops here when the program could not be run, since the checks below read through `ran`.
        ASSERT_TRUE(ran) << ran.error();
        EXPECT_EQ(ran->exit_code, 2) << words.front();
        EXPECT_EQ(ran->err, err) << words.front();
        EXPECT_EQ(ran->out, "") << words.front();
    }
}

}  // namespace
}  // namespace tundro::helper
