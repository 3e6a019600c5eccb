// A large file read through the Live drive for real: the app's drive with the real
// tundro-drive and tundro-mount, the file's bytes granted over https by a service with a test
// certificate that the helper is told to trust, and md5sum of the whole file through the mount
// against the service's own MD5.
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "app/live/tests/real_drive.h"
#include "engine/drive/process.h"
#include "testkit/service.h"
#include "testkit/support.h"

namespace tundro::live::testing {
namespace {

namespace fs = std::filesystem;

constexpr const char* kLargeProject = "0d5e3c1a-7b2f-4c8d-9e6a-1f2b3c4d5e6f";
constexpr const char* kKey = "m/dailies/take.mov";
constexpr std::uint64_t kSize = 256ull << 20;

class LargeRead : public RealDrive {
  protected:
    void SetUp() override {
        make_home("large");
        if (IsSkipped()) return;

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
        start_helper("Large");
    }
    void TearDown() override {
        if (root_.empty()) return;
        stop_drive();
        service_.reset();
        files_.reset();
        ::unsetenv("TUNDRO_DRIVE_CA_FILE");
        remove_home();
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

    std::unique_ptr<testkit::Standin> files_;
    std::unique_ptr<testkit::Standin> service_;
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
