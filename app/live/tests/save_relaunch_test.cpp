// A video saved into the drive whose upload is cut by a quit: the next launch resumes the
// upload from the ledger, and the helper reports the save again to an app that no longer
// remembers it. The real core on both sides of the relaunch, the stand-in as the service.
#include <fstream>
#include <thread>

#include "app/core/tests/core_fixture.h"
#include "app/live/core_bindings.h"
#include "app/live/core_host.h"
#include "app/live/saves.h"
#include "app/live/tests/saves_fixture.h"

namespace tundro::live::testing {
namespace {

using core::testing::CoreTest;

class SaveRelaunch : public CoreTest {
  protected:
    json tables() const override {
        return core::testing::one_project_tables(kSaveProject, "Dailies");
    }

    // The app's saves over the current core, as a launch builds them: nothing remembered.
    void launch_saves() {
        main_.lock()->workspace = testkit::kOrg;
        main_.lock()->projects = std::vector<library::ProjectRow>{{kSaveProject, "Dailies", 0}};
        main_.lock()->drive.trees[kSaveProject] = std::make_shared<drive::DriveTree>();
        drive_ = Drive::create(main_, core_host(core_, {}));
        saves_ = std::make_shared<Saves>(drive_, main_, save_host(core_));
    }

    // The save handed to the saves on a thread of its own, as the upload hook does.
    void start_save(const drive::SavedFile& saved) {
        answer_.reset();
        save_ = std::jthread([this, saved](std::stop_token stop) {
            answer_.emplace(saves_->drive_upload(saved, stop));
        });
    }

    std::size_t video_uploads_completed() {
        std::size_t n = 0;
        for (const auto& u : standin().state().rows("send_uploads")) {
            if (u.value("kind", "") == "video" && u.value("completed", false)) ++n;
        }
        return n;
    }

    projects::MainLock main_;
    std::shared_ptr<Drive> drive_;
    std::shared_ptr<Saves> saves_;
    std::jthread save_;
    std::optional<drive::UploadResult> answer_;
};

TEST_F(SaveRelaunch, ASaveUploadingAtQuitIsUploadedOnceAfterTheRelaunch) {
    sign_in();
    const auto file = dir_.path() / "outbox" / "0001-1";
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << core::testing::bytes_of(61, 200'000);
    drive::SavedFile saved;
    saved.id = "save-at-quit";
    saved.project_id = kSaveProject;
    saved.rel_path = "take.mov";
    saved.path = file.string();

    // The part upload is held, so the quit finds the upload running.
    auto held = core::testing::fault(testkit::FaultKind::Latency, "PUT", "/u1/*");
    held.ms = 1500;
    held.times = 0;
    standin().add_fault(held);
    launch_saves();
    start_save(saved);
    ASSERT_TRUE(eventually([&] { return listed() == 1; }));
    const auto first = core_->st()->transfers.front().job.id();
    core_->stop_for_quit(5s);
    save_.request_stop();
    save_.join();
    ASSERT_TRUE(answer_.has_value());
    EXPECT_EQ(outcome(*answer_), "Retry: ORVEL Tundro is quitting.");
    saves_.reset();
    drive_.reset();

    // The next launch resumes the upload; the helper's journal reports the save again.
    standin().clear_faults();
    relaunch();
    sign_in();
    core_->load_saved();
    launch_saves();
    start_save(saved);
    save_.join();
    ASSERT_TRUE(answer_.has_value());
    // The answer names what the upload made, or, when the quit came after the media asset was
    // opened, asks the helper to try again later: the stand-in's media asset ids are no UUIDs,
    // so the service cannot be asked which version it made. Never a second upload.
    const auto answered = outcome(*answer_);
    EXPECT_TRUE(answered.starts_with("Uploaded ") ||
                answered ==
                    "Retry: ORVEL hasn't said which version this save made yet. ORVEL "
                    "Tundro will ask again.")
        << answered;
    EXPECT_EQ(listed(), 1u);
    EXPECT_EQ(core_->st()->transfers.front().job.id(), first);
    EXPECT_EQ(video_uploads_completed(), 1u);
}

}  // namespace
}  // namespace tundro::live::testing
