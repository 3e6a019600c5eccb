// Re-reports of a save racing the end of its upload: each save is uploaded once.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "base/guarded.h"
#include "base/sync.h"
#include "engine/drive/upload_hook.h"

namespace tundro::drive {
namespace {

class QuietHelper final : public DriveHelper {
  public:
    bool installed() const override { return true; }
    std::expected<void, DriveError> send(Op) override { return {}; }
    std::optional<EventReceiver> take_events() override { return std::nullopt; }
    void shutdown() override {}
};

// Counts the uploads of each save and finishes each at once.
class CountingUploader final : public DriveUploader {
  public:
    std::expected<Uploaded, UploadFailure> upload(SavedFile file, std::stop_token) override {
        ++(*counts.lock())[file.id];
        return Uploaded{"asset-" + file.id, "v1"};
    }
    base::Guarded<std::map<std::string, int>> counts;
};

TEST(UploadHookConcurrent, AReReportWhileTheUploadEndsDoesNotUploadAgain) {
    const auto uploader = std::make_shared<CountingUploader>();
    UploadHook hook(std::make_shared<QuietHelper>(), uploader, std::nullopt);
    constexpr int kSaves = 1000;
    for (int i = 0; i < kSaves; ++i) {
        const SavedFile saved{"s" + std::to_string(i), "p1", "a.mov", "/nonexistent", 1, {}};
        ASSERT_EQ(hook.on_saved(saved), Saved::Started);
        // Two reporters ask again until the upload is remembered.
        std::vector<std::jthread> reporters;
        for (int r = 0; r < 2; ++r) {
            reporters.emplace_back([&hook, saved] {
                while (hook.on_saved(saved) != Saved::AlreadyUp) {
                }
            });
        }
    }
    for (const auto& [id, n] : *uploader->counts.lock())
        EXPECT_EQ(n, 1) << id;
}

// A helper whose every send waits until the test lets it go, as a full pipe would.
class HeldHelper final : public DriveHelper {
  public:
    bool installed() const override { return true; }
    std::expected<void, DriveError> send(Op) override {
        entered.notify();
        (void)released.wait({});
        return {};
    }
    std::optional<EventReceiver> take_events() override { return std::nullopt; }
    void shutdown() override {}
    base::Notify entered;
    base::Notify released;
};

TEST(UploadHookConcurrent, AnAnswerHeldUpByTheHelperHoldsUpNoOtherSave) {
    const auto helper = std::make_shared<HeldHelper>();
    UploadHook hook(helper, std::make_shared<CountingUploader>(), std::nullopt);
    hook.remember("s1", Uploaded{"a1", "v1"});
    const SavedFile saved{"s1", "p1", "a.mov", "/nonexistent", 1, {}};
    auto answering = std::async(std::launch::async, [&] { return hook.on_saved(saved); });
    ASSERT_TRUE(helper->entered.wait({}));
    // Another upload ends and is remembered while the answer above waits on the helper.
    auto remembering = std::async(std::launch::async, [&] {
        hook.remember("s2", Uploaded{"a2", "v2"});
        return hook.remembered("s2").has_value();
    });
    const bool free = remembering.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    helper->released.notify();
    EXPECT_TRUE(free) << "remembering waited for the helper";
    EXPECT_EQ(answering.get(), Saved::AlreadyUp);
    EXPECT_TRUE(remembering.get());
}

}  // namespace
}  // namespace tundro::drive
