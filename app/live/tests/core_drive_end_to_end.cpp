// The app's side of the Live drive on the real core: a core signed in at the stand-in, the
// main-window side built over it with its uploader, the real tundro-drive and tundro-mount in a
// home folder of the test's own, and the project's bytes granted over https by a second
// stand-in whose certificate the helper is told to trust. Live on mounts the project and its
// file reads back with the service's MD5, Live off unmounts it, and files saved into the mount
// go up through the core as versions, folders and documents.
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <set>

#include "app/core/tests/core_fixture.h"
#include "app/live/core_bindings.h"
#include "app/live/side.h"
#include "app/live/tests/real_drive.h"
#include "engine/drive/process.h"

namespace tundro::live::testing {
namespace {

namespace fs = std::filesystem;
using core::testing::CoreTest;

constexpr const char* kLiveProject = "3c4d5e6f-7a8b-4c9d-8e0f-1a2b3c4d5e6f";
constexpr const char* kTakeKey = "m/live/take.mov";
constexpr std::uint64_t kTakeSize = 6ull << 20;

class CoreDrive : public CoreTest {
  protected:
    json tables() const override {
        json media_answers{
            {"live-drive-grant",
             {{"status", 200},
              {"body", {{"base_url", files_->base_url() + "/d1/"}, {"ttl_seconds", 3600}}}}},
            {"live-drive-lock", {{"status", 200}, {"body", json::object()}}}};
        auto rows = core::testing::one_project_tables(kLiveProject, "Dailies");
        rows.update(json{{"live_drive_entries",
                          {{{"project_id", kLiveProject},
                            {"id", "f0"},
                            {"name", "take.mov"},
                            {"kind", "file"},
                            {"path", take_token_},
                            {"size_bytes", kTakeSize},
                            {"sha256", "v0"}}}},
                         // The workspace's Live summary names the project (the service's own view).
                         {"live_summaries",
                          {{{"organization_id", testkit::kOrg},
                            {"cap_bytes", 1'000'000'000'000},
                            {"projects", {{{"project_id", kLiveProject}, {"title", "Dailies"}}}}}}},
                         {"free", {{"media_answers", media_answers}}}});
        return rows;
    }

    void SetUp() override {
        if (::access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "no /dev/fuse here";
        root_ = fs::path("/var/tmp") / fmt::format("tundro-live-core-{}", ::getpid());
        fs::remove_all(root_);
        fs::create_directories(root_ / "home");
        if (const char* home = std::getenv("HOME")) old_home_ = home;
        ::setenv("HOME", (root_ / "home").c_str(), 1);
        folder_ = root_ / "home" / "ORVEL" / "Dailies";

        testkit::Options files;
        files.tls_dir = root_ / "tls";
        files_ = testkit::start_standin(std::move(files));
        ASSERT_NE(files_, nullptr);
        ASSERT_TRUE(files_->tls());
        files_->store().put_generated(kTakeKey, kTakeSize, 41);
        take_token_ = files_->store().sign_download(kTakeKey, std::chrono::hours(2));
        ::setenv("TUNDRO_DRIVE_CA_FILE", files_->ca_file().c_str(), 1);

        CoreTest::SetUp();
        // The core as the running app builds it: the side as its account hooks and lock
        // release, the drive over it, the real helper and the core's uploader installed.
        shut_down(core_);
        auto c = config();
        c.account_hooks = side_;
        c.lock_release = side_;
        core_ = core::Core::create(std::move(c));
        side_->attach(core_);
        process_ = std::make_shared<drive::ProcessHelper>(
            TUNDRO_DRIVE_PROGRAM,
            [logs = logs_](const std::string& line) { logs->lock()->push_back(line); });
        side_->use_drive(process_, core_uploader(core_, side_->drive(), side_->main()));

        sign_in();
        side_->account_ready();
        ASSERT_TRUE(until([](const projects::MainState& m) {
            return m.projects.has_value() && !m.projects->empty();
        }));
    }

    void TearDown() override {
        if (root_.empty()) return;
        if (HasFailure() || std::getenv("E2E_LOG")) {
            for (const auto& line : *logs_->lock())
                std::cerr << line << "\n";
        }
        if (side_) side_->shutdown();
        if (process_) process_->shutdown();
        if (core_) CoreTest::TearDown();
        if (is_mounted(folder_))
            run(fmt::format("/usr/bin/fusermount3 -u -z '{}'", folder_.string()));
        side_.reset();
        files_.reset();
        ::unsetenv("TUNDRO_DRIVE_CA_FILE");
        if (old_home_) ::setenv("HOME", old_home_->c_str(), 1);
        std::error_code ignored;
        fs::remove_all(root_, ignored);
    }

    // Waits until the condition on the main-window state holds.
    template <class F>
    bool until(F&& holds, std::chrono::seconds limit = 90s) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            if (holds(*side_->main().lock())) return true;
            std::this_thread::sleep_for(20ms);
        }
        return false;
    }
    // Waits until the condition on the stand-in holds; saves settle only after seconds of quiet.
    template <class F>
    bool at_service(F&& holds, std::chrono::seconds limit = 180s) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            if (holds()) return true;
            std::this_thread::sleep_for(50ms);
        }
        return holds();
    }

    Drive& drive() { return *side_->drive(); }

    // Live on through the drive and the project mounted at its folder.
    void live_on() {
        ASSERT_TRUE(drive().set_live(kLiveProject, true));
        ASSERT_TRUE(until(
            [](const projects::MainState& m) { return m.drive.mounts.contains(kLiveProject); }));
        ASSERT_EQ(side_->main().lock()->drive.mounts.at(kLiveProject), folder_.string());
        ASSERT_TRUE(is_mounted(folder_));
    }

    // The MD5 of a file read whole through the mount by md5sum.
    std::string md5_through_mount(const std::string& name) {
        const auto sum = root_ / "md5.txt";
        EXPECT_EQ(run(fmt::format("timeout 300 md5sum '{}/{}' > '{}'", folder_.string(), name,
                                  sum.string())),
                  0);
        std::ifstream in(sum);
        std::string got;
        in >> got;
        return got;
    }

    // Writes and closes a file in the mounted project.
    void save(const std::string& rel_path, const std::string& bytes) {
        std::ofstream out(folder_ / rel_path, std::ios::binary);
        out << bytes;
        out.close();
        ASSERT_TRUE(out.good()) << rel_path;
    }

    // The MD5s of the media uploads the service has assembled.
    std::multiset<std::string> assembled_media() {
        std::multiset<std::string> out;
        for (const auto& u : standin().state().rows("send_uploads")) {
            if (u.value("kind", "") != "video" || !u.value("completed", false)) continue;
            out.insert(standin().store().md5(u.value("key", "")).value_or(""));
        }
        return out;
    }

    fs::path root_;
    fs::path folder_;
    std::optional<std::string> old_home_;
    std::string take_token_;
    std::unique_ptr<testkit::Standin> files_;
    std::shared_ptr<Side> side_ = Side::create();
    std::shared_ptr<drive::ProcessHelper> process_;
    std::shared_ptr<base::Guarded<std::vector<std::string>>> logs_ =
        std::make_shared<base::Guarded<std::vector<std::string>>>();
};

TEST_F(CoreDrive, LiveOnMountsTheProjectItsFileReadsWithTheServicesMd5AndLiveOffUnmounts) {
    live_on();
    if (HasFatalFailure()) return;
    EXPECT_EQ(standin().state().row("projects", "id", kLiveProject)->value("live_storage", false),
              true);
    const auto want = files_->store().md5(kTakeKey);
    ASSERT_TRUE(want);
    EXPECT_EQ(md5_through_mount("take.mov"), *want);
    EXPECT_FALSE(files_->requests().empty());

    ASSERT_TRUE(drive().set_live(kLiveProject, false));
    ASSERT_TRUE(until([](const projects::MainState& m) { return m.drive.mounts.empty(); }));
    for (int i = 0; i < 3000 && is_mounted(folder_); ++i)
        std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(is_mounted(folder_));
    EXPECT_EQ(standin().state().row("projects", "id", kLiveProject)->value("live_storage", true),
              false);
}

TEST_F(CoreDrive, FilesSavedInTheMountGoUpThroughTheCore) {
    live_on();
    if (HasFatalFailure()) return;
    const auto take = core::testing::bytes_of(51, 300'000);
    const auto first = core::testing::bytes_of(52, 200'000);
    const auto second = core::testing::bytes_of(53, 100'000);
    const std::string notes = "call sheet, day 2\n";

    // A new video at the top, two videos in one new folder, and a document.
    save("new take.mov", take);
    ASSERT_EQ(::mkdir((folder_ / "Day 2").c_str(), 0755), 0);
    save("Day 2/a.mov", first);
    save("Day 2/b.mov", second);
    save("notes.txt", notes);

    const std::multiset<std::string> videos{testkit::md5_hex(take), testkit::md5_hex(first),
                                            testkit::md5_hex(second)};
    EXPECT_TRUE(at_service([&] { return assembled_media() == videos; }))
        << assembled_media().size() << " videos assembled";

    // The new folder was made once, for both saves that needed it.
    std::size_t day2 = 0;
    for (const auto& f : standin().state().rows("project_folders")) {
        if (f.value("name", "") == "Day 2" && f.value("project_id", "") == kLiveProject) ++day2;
    }
    EXPECT_EQ(day2, 1u);

    // The document is a project document whose stored file holds the saved bytes.
    std::optional<json> doc;
    EXPECT_TRUE(at_service([&] {
        doc = standin().state().row("project_documents", "file_name", "notes.txt");
        return doc.has_value();
    }));
    if (doc) {
        EXPECT_EQ((*doc)["project_id"], kLiveProject);
        EXPECT_EQ((*doc)["file_size"], notes.size());
        EXPECT_EQ((*doc)["uploaded_by"], testkit::kUser);
    }
    std::set<std::string> stored;
    for (const auto& f : standin().state().rows("stored_files")) {
        stored.insert(
            standin().store().md5("project-documents/" + f.value("fileId", "")).value_or(""));
    }
    EXPECT_TRUE(stored.contains(testkit::md5_hex(notes)));
}

}  // namespace
}  // namespace tundro::live::testing
