// The real tundro-drive under a scripted app, mounting through the real tundro-mount (FUSE) in
// a home folder under /var/tmp (mount folders under /tmp are refused): the fixture of the
// end-to-end tests of the mount step.
#pragma once

#include <dirent.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "drive/mounts/tests/scripted_app.h"
#include "drive/mounts/tools.h"
#include "testkit/fake_app.h"
#include "testkit/support.h"

namespace tundro::mounts::testing {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

using App = ScriptedApp;

inline std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// Failures are recorded without ending the test. A program that could not run gives an empty Ran,
// while one that exited badly still gives its output and status.
inline Ran must_run(std::vector<std::string> argv) {
    auto ran = run(argv, 120s);
    EXPECT_TRUE(ran) << argv[0] << ": " << (ran ? "" : ran.error());
    if (!ran) return {};
    EXPECT_TRUE(ran->ok()) << argv[0] << " " << ran->status() << ": " << ran->err;
    return *ran;
}

// The tundro-mount process serving `folder`, if one runs.
inline std::optional<pid_t> mount_process(const fs::path& folder) {
    std::error_code ec;
    // Processes end while /proc is walked, so the error code form is used: a failed step ends the
    // loop instead of throwing.
    for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
        const auto& entry = *it;
        const auto name = entry.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::string cmdline;
        try {
            // A file that can't be opened reads as empty, which leaves args empty and matches
            // nothing.
            cmdline = read_file(entry.path() / "cmdline");
        } catch (const std::ios_base::failure&) {
            continue;  // it ended while being read (ESRCH): not a mount that runs
        }
        // Arguments in cmdline each end with a NUL: "tundro-mount\0-o\0x\0/h/D\0" gives four, with
        // no empty one after the last NUL, so args.back() is the folder.
        std::vector<std::string> args;
        std::istringstream in(cmdline);
        for (std::string arg; std::getline(in, arg, '\0');)
            args.push_back(arg);
        // The whole last argument is compared, so a mount on "Dailies 2" is not taken for
        // "Dailies".
        if (args.size() >= 2 && fs::path(args.front()).filename() == "tundro-mount" &&
            args.back() == folder.string()) {
            return static_cast<pid_t>(std::stol(name));
        }
    }
    return std::nullopt;
}

class EndToEnd : public testkit::StandinTest {
  protected:
    void SetUp() override {
        // Skipping returns before root_ is set, and the empty root_ tells TearDown that there is
        // nothing to undo.
        if (::access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "no /dev/fuse here";
        testkit::StandinTest::SetUp();
        root_ = fs::path("/var/tmp") / fmt::format("tundro-e2e-{}", ::getpid());
        fs::remove_all(root_);
        fs::create_directories(root_ / "home");
        fs::create_directories(root_ / "out");
    }
    void TearDown() override {
        if (root_.empty()) return;
        // The error lines are read from program_, so this must come before the reset.
        if (program_ && (HasFailure() || std::getenv("E2E_LOG"))) {
            std::cerr << fmt::format("{}", fmt::join(program_->error_lines(), "\n")) << "\n";
        }
        // The program is let go first, then a mount still there is detached, even if in use. Only
        // then is root_ removed, as otherwise the removal would walk into the mounted folder.
        program_.reset();
        if (!folder_.empty() && is_mounted(folder_)) {
            (void)run({"/usr/bin/fusermount3", "-u", "-z", folder_.string()}, 10s);
        }
        std::error_code ignored;
        fs::remove_all(root_, ignored);
    }

    // 2026-03-01 10:00 UTC, as the demo seed dates its files.
    static constexpr std::int64_t kListedDate = 1'772'359'200;

    // Three files in two folders, the biggest a few blocks long; the empty one undated.
    json tree() {
        // The ids and sizes here serve both the store and the listing, so the two agree. The first
        // file is 5,242,897 bytes, 17 past a whole number of MiB, so its end is not on a round
        // offset.
        const std::vector<std::pair<std::string, std::uint64_t>> files{
            {"a", 5 * 1048576 + 17}, {"b", 1000}, {"c", 0}};
        for (std::size_t i = 0; i < files.size(); ++i) {
            standin().store().put_generated(files[i].first, files[i].second, 40 + i);
        }
        // By their parents, "take 1.mov" lies in Clips, "notes.txt" in Clips/Day 1 and
        // "empty.bin", with a null folder, at the top.
        return json{
            {"folders", json::array({{{"id", "d1"}, {"parent_id", nullptr}, {"name", "Clips"}},
                                     {{"id", "d2"}, {"parent_id", "d1"}, {"name", "Day 1"}}})},
            {"files", json::array({{{"id", "a"},
                                    {"folder_id", "d1"},
                                    {"name", "take 1.mov"},
                                    {"size", files[0].second},
                                    {"modified_at", kListedDate},
                                    {"version", "v1"}},
                                   {{"id", "b"},
                                    {"folder_id", "d2"},
                                    {"name", "notes.txt"},
                                    {"size", files[1].second},
                                    {"modified_at", kListedDate},
                                    {"version", "v1"}},
                                   {{"id", "c"},
                                    {"folder_id", nullptr},
                                    {"name", "empty.bin"},
                                    {"size", files[2].second},
                                    {"version", "v1"}}})}};
    }
    // The id must already be in the store, where tree() puts "a", "b" and "c" during launch.
    std::string bytes_of(const std::string& id) {
        const auto obj = standin().store().object(id);
        std::string out(obj->size, '\0');
        obj->read(0, out);
        return out;
    }

    // The helper started with a project mounted; the mount event.
    json start(App& app, const std::string& name) {
        // Needs a launch that succeeded, since program_ is read below. Waiting for each event also
        // passes over those before it, so later calls of next won't see them.
        app.send({{"op", "start"}, {"req", 1}, {"cache_dir", (root_ / "cache").string()}});
        EXPECT_TRUE(app.next("started"));
        app.send({{"op", "mount"}, {"req", 2}, {"project_id", "p1"}, {"name", name}});
        auto mounted = app.next("mounted");
        EXPECT_TRUE(mounted) << fmt::format("{}", fmt::join(program_->error_lines(), "\n"));
        if (!mounted) return json();
        // The path comes from the event, as the folder's name can differ from the one asked for.
        // Without a mount, folder_ stays empty and TearDown unmounts nothing.
        folder_ = (*mounted)["path"].get<std::string>();
        return *mounted;
    }
    // Gives null if the program did not start, so callers must check. HOME points into root_,
    // which keeps the mount folders out of the user's real home.
    std::unique_ptr<App> launch(bool saves_uploaded = false, bool keep_uploaded = false) {
        auto program = testkit::FakeApp::start(TUNDRO_DRIVE_PROGRAM, {},
                                               {{"HOME", (root_ / "home").string()}});
        EXPECT_TRUE(program) << program.error();
        if (!program) return nullptr;
        program_ = std::move(*program);
        return std::make_unique<App>(*program_, standin(), tree(), saves_uploaded, keep_uploaded);
    }

    fs::path root_;
    fs::path folder_;
    std::unique_ptr<testkit::FakeApp> program_;
};

}  // namespace tundro::mounts::testing
