// The real tundro-drive under a scripted app: a project of the stand-in's files mounted through
// tundro-mount (FUSE) in a temporary home, read with the system's own tools, a file saved into
// it, unmounted and mounted again.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "drive/mounts/tests/scripted_app.h"
#include "drive/mounts/tools.h"
#include "testkit/fake_app.h"
#include "testkit/support.h"

namespace tundro::mounts {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

using App = tundro::mounts::testing::ScriptedApp;

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

Ran must_run(std::vector<std::string> argv) {
    auto ran = run(argv, 120s);
    EXPECT_TRUE(ran) << argv[0] << ": " << (ran ? "" : ran.error());
    if (!ran) return {};
    EXPECT_TRUE(ran->ok()) << argv[0] << " " << ran->status() << ": " << ran->err;
    return *ran;
}

class EndToEnd : public testkit::StandinTest {
  protected:
    void SetUp() override {
        if (::access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "no /dev/fuse here";
        testkit::StandinTest::SetUp();
        root_ = fs::path("/var/tmp") / fmt::format("tundro-e2e-{}", ::getpid());
        fs::remove_all(root_);
        fs::create_directories(root_ / "home");
        fs::create_directories(root_ / "out");
    }
    void TearDown() override {
        if (root_.empty()) return;
        if (program_ && (HasFailure() || std::getenv("E2E_LOG"))) {
            std::cerr << fmt::format("{}", fmt::join(program_->error_lines(), "\n")) << "\n";
        }
        program_.reset();
        if (!folder_.empty() && is_mounted(folder_)) {
            (void)run({"/usr/bin/fusermount3", "-u", "-z", folder_.string()}, 10s);
        }
        std::error_code ignored;
        fs::remove_all(root_, ignored);
    }

    // Three files in two folders, the biggest a few blocks long.
    json tree() {
        const std::vector<std::pair<std::string, std::uint64_t>> files{
            {"a", 5 * 1048576 + 17}, {"b", 1000}, {"c", 0}};
        for (std::size_t i = 0; i < files.size(); ++i) {
            standin().store().put_generated(files[i].first, files[i].second, 40 + i);
        }
        return json{
            {"folders", json::array({{{"id", "d1"}, {"parent_id", nullptr}, {"name", "Clips"}},
                                     {{"id", "d2"}, {"parent_id", "d1"}, {"name", "Day 1"}}})},
            {"files", json::array({{{"id", "a"},
                                    {"folder_id", "d1"},
                                    {"name", "take 1.mov"},
                                    {"size", files[0].second},
                                    {"version", "v1"}},
                                   {{"id", "b"},
                                    {"folder_id", "d2"},
                                    {"name", "notes.txt"},
                                    {"size", files[1].second},
                                    {"version", "v1"}},
                                   {{"id", "c"},
                                    {"folder_id", nullptr},
                                    {"name", "empty.bin"},
                                    {"size", files[2].second},
                                    {"version", "v1"}}})}};
    }
    std::string bytes_of(const std::string& id) {
        const auto obj = standin().store().object(id);
        std::string out(obj->size, '\0');
        obj->read(0, out);
        return out;
    }

    // The helper started with a project mounted; the mount event.
    json start(App& app, const std::string& name) {
        app.send({{"op", "start"}, {"req", 1}, {"cache_dir", (root_ / "cache").string()}});
        EXPECT_TRUE(app.next("started"));
        app.send({{"op", "mount"}, {"req", 2}, {"project_id", "p1"}, {"name", name}});
        auto mounted = app.next("mounted");
        EXPECT_TRUE(mounted) << fmt::format("{}", fmt::join(program_->error_lines(), "\n"));
        if (!mounted) return json();
        folder_ = (*mounted)["path"].get<std::string>();
        return *mounted;
    }
    std::unique_ptr<App> launch() {
        auto program = testkit::FakeApp::start(TUNDRO_DRIVE_PROGRAM, {},
                                               {{"HOME", (root_ / "home").string()}});
        EXPECT_TRUE(program) << program.error();
        if (!program) return nullptr;
        program_ = std::move(*program);
        return std::make_unique<App>(*program_, standin(), tree());
    }

    fs::path root_;
    fs::path folder_;
    std::unique_ptr<testkit::FakeApp> program_;
};

TEST_F(EndToEnd, AProjectIsAFolderOfItsFilesAndKeepsWhatIsSavedIntoIt) {
    const auto app_ptr = launch();
    ASSERT_TRUE(app_ptr);
    auto& app = *app_ptr;
    ASSERT_FALSE(start(app, "Dailies 2").is_null());
    EXPECT_EQ(folder_, root_ / "home" / "ORVEL" / "Dailies 2");
    EXPECT_TRUE(is_mounted(folder_));
    EXPECT_FALSE(is_mounted(root_ / "home" / "ORVEL" / "Dailies"));

    // Names and bytes through the system's tools.
    const auto found = must_run({"/usr/bin/find", folder_.string(), "-type", "f"});
    std::set<std::string> lines;
    std::istringstream in(found.out);
    for (std::string line; std::getline(in, line);)
        lines.insert(line);
    EXPECT_EQ(lines, (std::set<std::string>{(folder_ / ".metadata_never_index").string(),
                                            (folder_ / "Clips" / "take 1.mov").string(),
                                            (folder_ / "Clips" / "Day 1" / "notes.txt").string(),
                                            (folder_ / "empty.bin").string()}));
    const auto listing = must_run({"/bin/ls", "-lR", folder_.string()});
    EXPECT_NE(listing.out.find(" 5242897 "), std::string::npos) << listing.out;
    EXPECT_NE(listing.out.find("notes.txt"), std::string::npos);
    must_run(
        {"/bin/cp", (folder_ / "Clips" / "take 1.mov").string(), (root_ / "out" / "a").string()});
    EXPECT_TRUE(read_file(root_ / "out" / "a") == bytes_of("a"));
    std::ofstream(root_ / "out" / "b") << bytes_of("b");
    const auto sums =
        must_run({"/usr/bin/md5sum", (folder_ / "Clips" / "Day 1" / "notes.txt").string(),
                  (root_ / "out" / "b").string()});
    std::istringstream sum_lines(sums.out);
    std::string through, local, rest;
    sum_lines >> through;
    std::getline(sum_lines, rest);
    sum_lines >> local;
    EXPECT_EQ(through, local);

    // A file saved into the drive is handed to the app once quiet.
    const std::string saved_bytes(300000, 's');
    std::ofstream(root_ / "out" / "new") << saved_bytes;
    must_run(
        {"/bin/cp", (root_ / "out" / "new").string(), (folder_ / "Clips" / "new.mov").string()});
    auto saved = app.next("saved");
    ASSERT_TRUE(saved);
    EXPECT_EQ((*saved)["rel_path"], "Clips/new.mov");
    EXPECT_EQ((*saved)["size"], saved_bytes.size());
    EXPECT_TRUE(read_file((*saved)["path"].get<std::string>()) == saved_bytes);
    const auto save_id = (*saved)["id"];

    // Unmounted without waiting, mounted again: the save is still pending and handed out again.
    app.send({{"op", "unmount"}, {"req", 3}, {"project_id", "p1"}, {"force", true}});
    auto unmounted = app.next("unmounted");
    ASSERT_TRUE(unmounted);
    EXPECT_EQ((*unmounted)["path"], folder_.string());
    EXPECT_FALSE(is_mounted(folder_));
    app.send({{"op", "mount"}, {"req", 4}, {"project_id", "p1"}, {"name", "Dailies 2"}});
    // The drive hands its restored save out as it is built, before "mounted".
    auto again = app.next("saved");
    ASSERT_TRUE(again);
    EXPECT_EQ((*again)["id"], save_id);
    ASSERT_TRUE(app.next("mounted"));
    const auto status = app.next("status", [](const json& e) { return e["pending_changes"] != 0; });
    ASSERT_TRUE(status);
    app.send({{"op", "upload_done"}, {"id", save_id}, {"ok", true}, {"asset_id", "asset-9"}});
    // With nothing pending an unforced eject goes through.
    app.send({{"op", "unmount"}, {"req", 5}, {"project_id", "p1"}});
    unmounted = app.next("unmounted");
    ASSERT_TRUE(unmounted);
    EXPECT_EQ((*unmounted)["req"], 5);
    EXPECT_FALSE(is_mounted(folder_));
    app.send({{"op", "stop"}});
    EXPECT_EQ(program_->wait_exit(20s), 0);
}

TEST_F(EndToEnd, AMountDroppedByHandComesBack) {
    const auto app_ptr = launch();
    ASSERT_TRUE(app_ptr);
    auto& app = *app_ptr;
    ASSERT_FALSE(start(app, "Dailies").is_null());
    must_run({"/usr/bin/fusermount3", "-u", folder_.string()});
    const auto lost = app.next("unmounted");
    ASSERT_TRUE(lost);
    EXPECT_EQ((*lost)["reason"], "kernel");
    const auto back = app.next("mounted");
    ASSERT_TRUE(back);
    EXPECT_FALSE(back->contains("req"));
    EXPECT_TRUE(is_mounted(folder_));
    EXPECT_TRUE(fs::exists(folder_ / "empty.bin"));
    app.send({{"op", "stop"}});
    EXPECT_EQ(program_->wait_exit(20s), 0);
    EXPECT_FALSE(is_mounted(folder_));  // the stop ejects ("quit")
}

TEST_F(EndToEnd, ARenameOverAnOriginalSavesItAsItsNewVersion) {
    const auto app_ptr = launch();
    ASSERT_TRUE(app_ptr);
    auto& app = *app_ptr;
    ASSERT_FALSE(start(app, "Dailies").is_null());

    const std::string edited(70000, 'e');
    std::ofstream(root_ / "out" / "edited") << edited;
    must_run({"/bin/cp", (root_ / "out" / "edited").string(),
              (folder_ / "Clips" / "take 1.tmp").string()});
    must_run({"/bin/mv", (folder_ / "Clips" / "take 1.tmp").string(),
              (folder_ / "Clips" / "take 1.mov").string()});
    const auto lock = app.next("need_lock");
    ASSERT_TRUE(lock);
    EXPECT_EQ((*lock)["file_id"], "a");
    const auto saved = app.next("saved");
    ASSERT_TRUE(saved);
    EXPECT_EQ((*saved)["rel_path"], "Clips/take 1.mov");
    EXPECT_EQ((*saved)["replaces"]["file_id"], "a");
    EXPECT_TRUE(read_file((*saved)["path"].get<std::string>()) == edited);
    EXPECT_TRUE(read_file(folder_ / "Clips" / "take 1.mov") == edited);
    app.send({{"op", "stop"}});
    EXPECT_EQ(program_->wait_exit(20s), 0);
}

}  // namespace
}  // namespace tundro::mounts
