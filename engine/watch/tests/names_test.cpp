// Watched files whose names are not UTF-8, sent by the send engine to the stand-in: names that
// show alike are still files of their own.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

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
// for is not sent again. A row this version wrote for a real U+FFFD name covers that name only.
TEST(KnownFiles, RowsOfNamesAsShownStillCoverTheirFile) {
    Mem mem;
    const std::vector<WatchFileRow> rows = {
        {.rel_path = "Old/clip\xef\xbf\xbd.mov", .size = 5, .mtime_ns = 7, .exact_name = false},
        {.rel_path = "New/clip\xef\xbf\xbd.mov", .size = 5, .mtime_ns = 7},
        {.rel_path = "New/clip\xfe.mov", .size = 5, .mtime_ns = 7},
    };
    Inner::know(mem, rows);
    const struct {
        const char* rel;
        std::uint64_t size;
        bool covered;
    } cases[] = {
        {"Old/clip\xff.mov", 5, true},  {"Old/clip\xef\xbf\xbd.mov", 5, true},
        {"Old/clip\xff.mov", 6, false}, {"New/clip\xef\xbf\xbd.mov", 5, true},
        {"New/clip\xff.mov", 5, false}, {"New/clip\xfe.mov", 5, true},
        {"New/clip.mov", 5, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(mem.covers(c.rel, c.size, 7), c.covered) << c.rel << " " << c.size;
}

// A clip whose name is not UTF-8, copied in with its times kept (cp -p, a card offload) after a
// clip of the same size whose name holds a real U+FFFD: the two show alike but are files of
// their own, and the second is sent too.
TEST_F(WatchedNames, ALookAlikeOfASentFileWithItsSizeAndTimeIsSent) {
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

    const struct timespec kept[2] = {{1700000000, 0}, {1700000000, 0}};
    const auto offload = [&](const std::string& name, unsigned seed) {
        send::testing::write_file(folder / name, 1000, seed);
        ASSERT_EQ(::utimensat(AT_FDCWD, (folder / name).c_str(), kept, 0), 0);
        pass();
        clock->advance(tuning.settle);
        ASSERT_EQ(pass(), Duration::zero());  // handed off
        pass();                               // the batch's send runs to its end
    };
    offload("clip\xef\xbf\xbd.mov", 1);
    EXPECT_EQ(send::testing::media_calls(standin(), "create-upload"), 1u);
    offload("clip\xff.mov", 2);
    EXPECT_EQ(send::testing::media_calls(standin(), "create-upload"), 2u);
    std::vector<std::string> sent;
    for (const WatchFileRow& r : rows()) {
        EXPECT_EQ(r.state, "sent") << r.rel_path;
        sent.push_back(r.rel_path);
    }
    std::ranges::sort(sent);
    EXPECT_EQ(sent, (std::vector<std::string>{"clip\xef\xbf\xbd.mov", "clip\xff.mov"}));
}

}  // namespace
}  // namespace tundro::watch
