// A large file read through the Live drive for real: the app's drive with the real
// tundro-drive and tundro-mount, the file's bytes granted over https by a service with a test
// certificate that the helper is told to trust, and md5sum of the whole file through the mount
// against the service's own MD5.
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "app/live/tests/live_fixture.h"
#include "engine/drive/process.h"
#include "testkit/service.h"
#include "testkit/support.h"

namespace tundro::live::testing {
namespace {

namespace fs = std::filesystem;

constexpr const char* kLargeProject = "0d5e3c1a-7b2f-4c8d-9e6a-1f2b3c4d5e6f";
constexpr const char* kKey = "m/dailies/take.mov";
constexpr std::uint64_t kSize = 256ull << 20;

class LargeRead : public DriveTest {
  protected:
    void SetUp() override {
        if (::access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "no /dev/fuse here";
        DriveTest::SetUp();
        root_ = fs::path("/var/tmp") / fmt::format("tundro-live-large-{}", ::getpid());
        fs::remove_all(root_);
        fs::create_directories(root_ / "home");
        // The helper inherits this process's environment.
        if (const char* home = std::getenv("HOME")) old_home_ = home;
        ::setenv("HOME", (root_ / "home").c_str(), 1);
        state->home = (root_ / "home").string();

        // The object store answers over https with its own certificate.
        testkit::Options files;
        files.tls_dir = root_ / "tls";
        files_ = testkit::start_standin(std::move(files));
        ASSERT_NE(files_, nullptr);
        ASSERT_TRUE(files_->tls());
        files_->store().put_generated(kKey, kSize, 33);
        const auto token = files_->store().sign_download(kKey, std::chrono::hours(2));
        ::setenv("TUNDRO_DRIVE_CA_FILE", files_->ca_file().c_str(), 1);

        // The service proper grants reads at the store's address.
        auto seed = testkit::seed_with();
        seed["free"]["media_answers"]["live-drive-grant"] = {
            {"status", 200},
            {"body", {{"base_url", files_->base_url() + "/d1/"}, {"ttl_seconds", 3600}}}};
        service_ = testkit::start_standin(std::move(seed));
        ASSERT_NE(service_, nullptr);
        service_->state().insert(
            "projects",
            {{"id", kLargeProject}, {"organization_id", testkit::kOrg}, {"title", "Large"}});
        service_->state().insert("live_drive_entries", {{"project_id", kLargeProject},
                                                        {"id", "f0"},
                                                        {"name", "take.mov"},
                                                        {"kind", "file"},
                                                        {"path", token},
                                                        {"size_bytes", kSize},
                                                        {"sha256", "v0"}});
        main.lock()->workspace = testkit::kOrg;
        main.lock()->projects = std::vector<library::ProjectRow>{{kLargeProject, "Large", 0}};
        live({{kLargeProject, "Large"}});
        process_ = std::make_shared<drive::ProcessHelper>(TUNDRO_DRIVE_PROGRAM,
                                                          [s = state](const std::string& line) {
                                                              const std::scoped_lock lock(s->mu);
                                                              s->logs.push_back(line);
                                                          });
        drive_ = Drive::create(main, host());
        drive_->use_drive(process_, nullptr);
        folder_ = root_ / "home" / "ORVEL" / "Large";
    }
    void TearDown() override {
        if (root_.empty()) return;
        if (HasFailure() || std::getenv("E2E_LOG")) {
            for (const auto& line : state->log_lines())
                std::cerr << line << "\n";
        }
        if (process_) process_->shutdown();
        DriveTest::TearDown();
        run(fmt::format("grep -qs ' {} ' /proc/self/mountinfo && /usr/bin/fusermount3 -u -z '{}'",
                        folder_.string(), folder_.string()));
        service_.reset();
        files_.reset();
        ::unsetenv("TUNDRO_DRIVE_CA_FILE");
        if (old_home_) ::setenv("HOME", old_home_->c_str(), 1);
        std::error_code ignored;
        fs::remove_all(root_, ignored);
    }
    std::expected<SendApi, std::string> api() override { return testkit::api_of(*service_); }

    bool mounted(std::chrono::seconds limit = std::chrono::seconds(90)) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            if (main.lock()->drive.mounts.contains(kLargeProject)) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }

    fs::path root_;
    fs::path folder_;
    std::optional<std::string> old_home_;
    std::unique_ptr<testkit::Standin> files_;
    std::unique_ptr<testkit::Standin> service_;
    std::shared_ptr<drive::ProcessHelper> process_;
};

TEST_F(LargeRead, AWholeFileReadThroughTheMountOverHttpsHasTheServicesMd5) {
    ASSERT_TRUE(drive().set_live(kLargeProject, true));
    ASSERT_TRUE(mounted());
    const auto sum = root_ / "md5.txt";
    // Generous: the whole file crosses FUSE, NFS and https on a busy machine.
    ASSERT_EQ(
        run(fmt::format("timeout 900 md5sum '{}/take.mov' > '{}'", folder_.string(), sum.string())),
        0);
    std::ifstream in(sum);
    std::string got;
    in >> got;
    const auto want = files_->store().md5(kKey);
    ASSERT_TRUE(want);
    EXPECT_EQ(got, *want);
    // The bytes came from the store, over https.
    EXPECT_FALSE(files_->requests().empty());
}

}  // namespace
}  // namespace tundro::live::testing
