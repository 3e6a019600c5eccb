// Watched files whose names are not UTF-8, sent by the send engine to the stand-in: names that
// show alike are still files of their own.
#include <gtest/gtest.h>

#include <algorithm>

#include "engine/send/tests/send_engine_support.h"
#include "engine/watch/send_jobs.h"
#include "engine/watch/tests/watch_support.h"

namespace tundro::watch {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr const char* kLink = "4a6b2c1e-8d3a-4e7f-a9b0-1c2d3e4f5a6b";

class WatchedNames : public testkit::StandinTest {
  protected:
    nlohmann::json seed() const override { return send::testing::link_seed(kLink, 65536); }

    std::optional<Duration> pass() { return watch->inner()->pass(hooks, events); }
    std::vector<WatchFileRow> rows() {
        auto l = Ledger::open(data.path());
        EXPECT_TRUE(l.has_value());
        auto r = l->watch_files(watch->id());
        EXPECT_TRUE(r.has_value());
        return *r;
    }

    testkit::TempDir data;
    testkit::TempDir root;
    fs::path folder = root / "Card";
    std::shared_ptr<testing::FakeClock> clock = std::make_shared<testing::FakeClock>();
    testing::RecordingHooks hooks;
    std::unique_ptr<FolderEvents> events;
    std::optional<Watch> watch;
};

TEST_F(WatchedNames, NamesThatShowAlikeAreEachSentOnce) {
    fs::create_directories(folder);
    const auto api = send::testing::api_of(standin());
    WatchTuning tuning;
    tuning.check_open = false;
    auto added = Watch::add(
        WatchEnv{api, data.path(), std::make_shared<SendJobs>(api, data.path(), send::SendTuning{}),
                 clock},
        WatchRequest{folder, send::testing::kOrg, "p", "Project", kLink, "Dailies"}, tuning);
    ASSERT_TRUE(added.has_value());
    watch.emplace(std::move(*added));

    // Byte order: U+FFFD itself, then the bytes FE and FF, each shown as U+FFFD.
    const std::vector<std::string> names = {"clip\xef\xbf\xbd.mov", "clip\xfe.mov", "clip\xff.mov"};
    for (unsigned i = 0; i < names.size(); ++i)
        send::testing::write_file(folder / names[i], 1000 + i, i);
    pass();
    clock->advance(tuning.settle);
    ASSERT_EQ(pass(), Duration::zero());  // handed off
    pass();                               // the batch's send runs to its end

    EXPECT_EQ(send::testing::media_calls(standin(), "create-upload"), 3u);
    const auto recorded = rows();
    std::vector<std::string> sent;
    for (const WatchFileRow& r : recorded) {
        EXPECT_EQ(r.state, "sent") << r.rel_path;
        EXPECT_EQ(r.size, static_cast<std::int64_t>(fs::file_size(folder / r.rel_path)));
        sent.push_back(r.rel_path);
    }
    std::ranges::sort(sent);
    EXPECT_EQ(sent, names);
    EXPECT_EQ(watch->view().sent_count, 3u);
    EXPECT_EQ(watch->view().pending_count, 0u);

    // Known by their own names from now on: nothing goes twice.
    clock->advance(1h);
    pass();
    EXPECT_EQ(send::testing::media_calls(standin(), "create-upload"), 3u);
}

// A row an earlier version wrote for such a file holds its name as shown: the file it stands
// for is not sent again.
TEST(KnownFiles, RowsOfNamesAsShownStillCoverTheirFile) {
    Mem mem;
    mem.known.insert({"Day/clip\xef\xbf\xbd.mov", 5, 7});
    EXPECT_TRUE(mem.covers("Day/clip\xff.mov", 5, 7));
    EXPECT_TRUE(mem.covers("Day/clip\xef\xbf\xbd.mov", 5, 7));
    EXPECT_FALSE(mem.covers("Day/clip\xff.mov", 6, 7));
    mem.known.insert({"Day/clip\xfe.mov", 5, 7});
    EXPECT_TRUE(mem.covers("Day/clip\xfe.mov", 5, 7));
    EXPECT_FALSE(mem.covers("Day/clip.mov", 5, 7));
}

}  // namespace
}  // namespace tundro::watch
