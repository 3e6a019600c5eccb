// Settings, the notice line and the local checks: the default folder, the one-time question
// about opening at login, which paths the app may reveal, and writable folders.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "app/core/tests/core_fixture.h"

namespace tundro::core::testing {
namespace {

constexpr const char* kSettingsToken = "SettingsLink_0001";

class Settings : public CoreTest {
  protected:
    json tables() const override {
        return {{"review_links", {link_seed(kSettingsToken, {}, {10})}},
                {"files", objects_of(kSettingsToken, {10})}};
    }
};

TEST_F(Settings, DefaultFolder) {
    const auto folder = dir_.path().string();
    std::ofstream(dir_.path() / "file") << "x";
    ASSERT_TRUE(core_->set_default_folder(folder));
    for (const auto& bad : {std::string("relative"), (dir_.path() / "file").string(),
                            (dir_.path() / "missing").string()}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(core_->set_default_folder(bad).error(),
                  "ORVEL Tundro can't save to that folder. Pick another.");
        EXPECT_EQ(core_->st()->default_folder, folder);
        EXPECT_EQ(rows_->lock()->settings.at("default_folder"), folder);
    }
    relaunch();
    EXPECT_EQ(core_->st()->default_folder, folder);
    ASSERT_TRUE(core_->set_default_folder(std::nullopt));
    EXPECT_FALSE(core_->st()->default_folder.has_value());
    EXPECT_FALSE(rows_->lock()->settings.contains("default_folder"));
}

TEST_F(Settings, TheLaunchAtLoginQuestionIsPutOnce) {
    const Notice error{"error", "Something else.", std::nullopt};
    // Another notice hides the question for good; it is stored as asked all the same.
    core_->set_notice(error);
    core_->ask_launch_at_login_once();
    EXPECT_EQ(core_->st()->notice, error);
    EXPECT_EQ(rows_->lock()->settings.at("launch_at_login_asked"), "1");
    core_->dismiss_notice();
    core_->ask_launch_at_login_once();
    EXPECT_FALSE(core_->st()->notice.has_value());

    // A row with any value counts as asked at the next launch.
    rows_->lock()->settings["launch_at_login_asked"] = "";
    relaunch();
    EXPECT_TRUE(core_->st()->launch_at_login_asked);

    rows_->lock()->settings.clear();
    relaunch();
    core_->ask_launch_at_login_once();
    EXPECT_EQ(core_->st()->notice, Notice::launch_at_login_ask());
    core_->set_launch_at_login(true);  // the notice's button
    EXPECT_FALSE(core_->st()->notice.has_value());
    core_->set_notice(error);
    core_->set_launch_at_login(false);  // from the settings: another notice stays
    EXPECT_EQ(core_->st()->notice, error);
}

TEST_F(Settings, OwnsOnlyPathsOfItsTransfers) {
    const auto link_id = open(kSettingsToken);
    list_download(link_id, kSettingsToken);
    const auto dest = (dir_.path() / "dl").string();
    struct Case {
        std::string path;
        bool owned;
    };
    for (const auto& c :
         {Case{dest, true}, Case{dest + "/clip.mov", true}, Case{dest + "/sub/clip.mov", true},
          Case{dest + "/../data/x", false}, Case{dest + "x/clip.mov", false},
          Case{"dl/clip.mov", false}, Case{"/etc/passwd", false}}) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(core_->owns_path(c.path), c.owned);
    }
}

TEST_F(Settings, Writable) {
    const auto ro = dir_.path() / "ro";
    std::filesystem::create_directories(ro);
    ::chmod(ro.c_str(), 0555);
    const auto left = dir_.path() / "left";
    std::filesystem::create_directories(left);
    std::ofstream(left / fmt::format(".orvel-tundro-{}", ::getpid())) << "x";

    EXPECT_TRUE(writable(dir_.path()));
    EXPECT_TRUE(writable(left));  // a probe left behind is kept
    EXPECT_TRUE(std::filesystem::exists(left / fmt::format(".orvel-tundro-{}", ::getpid())));
    EXPECT_FALSE(writable(dir_.path() / "missing"));
    if (::geteuid() != 0) {
        EXPECT_FALSE(writable(ro));  // root writes anywhere
    }
    EXPECT_FALSE(hostname().empty());
}

}  // namespace
}  // namespace tundro::core::testing
