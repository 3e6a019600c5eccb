// Saves running at the same time that need the same missing folder: it is made once, and every
// save that needed it takes that one answer.
#include "app/live/tests/saves_fixture.h"

namespace tundro::live::testing {
namespace {

class SavesTogether : public SavesTest {
  protected:
    // Holds the first folder creation back, so the other saves arrive while it is in flight.
    void slow_first_folder(int status = 0) {
        testkit::Fault f;
        f.kind = testkit::FaultKind::Latency;
        f.method = "POST";
        f.path = "/rest/v1/project_folders";
        // Long beside the few local calls each save makes before it needs the folder.
        f.ms = 4000;
        standin_->add_fault(f);
        if (status != 0) {
            testkit::Fault s;
            s.method = "POST";
            s.path = "/rest/v1/project_folders";
            s.status = status;
            s.times = 0;
            standin_->add_fault(s);
        }
    }
    // Waits (bounded) until the stand-in is working on a folder creation.
    void wait_creating() {
        const auto end = std::chrono::steady_clock::now() + 30s;
        while (std::chrono::steady_clock::now() < end) {
            const auto flights = standin_->log().in_flight();
            const auto it = flights.find("POST /rest/v1/project_folders");
            if (it != flights.end() && it->second.now > 0) return;
            std::this_thread::sleep_for(5ms);
        }
    }
    std::vector<std::string> save_all(const std::vector<std::string>& rel_paths) {
        std::vector<std::string> answers(rel_paths.size());
        std::vector<drive::SavedFile> files;
        for (const auto& r : rel_paths)
            files.push_back(saved(r, local("f")));
        saves();
        {
            std::vector<std::jthread> threads;
            threads.emplace_back([&] { answers[0] = outcome(saves_->drive_upload(files[0])); });
            wait_creating();
            for (std::size_t i = 1; i < files.size(); ++i) {
                threads.emplace_back(
                    [&, i] { answers[i] = outcome(saves_->drive_upload(files[i])); });
            }
        }
        return answers;
    }
};

TEST_F(SavesTogether, SavesNeedingOneNewFolderMakeItOnce) {
    keep_tree();
    slow_first_folder();
    const auto answers =
        save_all({"New/Deep/a.mov", "New/Deep/b.mov", "New/c.mov", "New/Deep/d.txt"});
    for (const auto& a : answers)
        EXPECT_TRUE(a.starts_with("Uploaded")) << a;
    const auto folders = standin_->state().rows("project_folders");
    ASSERT_EQ(folders.size(), 2u);
    std::map<std::string, std::string> ids;
    for (const auto& f : folders)
        ids[f["name"]] = f["id"];
    EXPECT_EQ((*standin_->state().row("project_folders", "name", "Deep"))["parent_folder_id"],
              ids.at("New"));
    ASSERT_EQ(core->uploads(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        const auto up = core->upload(i);
        EXPECT_EQ(up.upload.base_folder_id, ids.at(up.files[0].name == "c.mov" ? "New" : "Deep"));
    }
    const auto row = standin_->state().rows("project_documents");
    ASSERT_EQ(row.size(), 1u);
    EXPECT_EQ(row[0]["folder_id"], ids.at("Deep"));
    EXPECT_EQ(main.lock()->drive.trees.at(kSaveProject)->folder_ids().size(), 3u);
}

TEST_F(SavesTogether, AFolderTheServiceRefusesIsAskedForOnceAndRefusesEveryWaitingSave) {
    keep_tree();
    slow_first_folder(503);
    const auto answers = save_all({"New/a.mov", "New/b.mov", "New/c.mov"});
    for (const auto& a : answers) {
        EXPECT_EQ(a, "Retry: ORVEL is having trouble right now. Try again in a few minutes.");
    }
    EXPECT_EQ(standin_->log().find("POST", "/rest/v1/project_folders").size(), 1u);
    EXPECT_TRUE(standin_->state().rows("project_folders").empty());
    EXPECT_EQ(core->uploads(), 0u);
    // The next save asks again.
    standin_->clear_faults();
    EXPECT_TRUE(
        outcome(saves().drive_upload(saved("New/d.mov", local("d")))).starts_with("Uploaded"));
    EXPECT_EQ(standin_->state().rows("project_folders").size(), 1u);
}

}  // namespace
}  // namespace tundro::live::testing
