// A page's worth of thumbnails asked for at once, more than may fetch together: each answers
// its own poster's bytes and keeps them, and two requests for one key both answer.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <barrier>
#include <thread>

#include "app/projects/main_window.h"
#include "app/projects/tests/projects_fixture.h"
#include "app/projects/thumbs.h"

namespace tundro::projects {
namespace {

constexpr int kPosters = 40;

class ThumbsAtOnce : public testing::ProjectsStandin {
  protected:
    testkit::TempDir dir;
};

TEST_F(ThumbsAtOnce, EachAnswersItsOwnPoster) {
    std::vector<std::string> keys;
    std::vector<std::string> expected;
    for (int i = 0; i < kPosters; ++i) {
        const auto path = fmt::format("p/{:02}.jpg", i);
        std::string bytes;
        for (int n = 0; n <= i; ++n)
            bytes += fmt::format("poster {} ", i);
        standin().store().put_bytes("review-posters/" + path, bytes, "image/jpeg");
        const auto key = *main_window::thumb_key(path);
        main.lock()->thumbs[key] = path;
        keys.push_back(key);
        expected.push_back(std::move(bytes));
    }
    // Every key twice, from threads that start together.
    constexpr int kThreads = 2 * kPosters;
    std::vector<std::optional<std::string>> got(kThreads);
    std::barrier start(kThreads);
    {
        std::vector<std::jthread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&, t] {
                start.arrive_and_wait();
                got[static_cast<std::size_t>(t)] = thumb_bytes(
                    main, dir.path(), [&] { return api(); },
                    keys[static_cast<std::size_t>(t % kPosters)]);
            });
        }
    }
    for (int t = 0; t < kThreads; ++t) {
        const auto i = static_cast<std::size_t>(t % kPosters);
        EXPECT_EQ(got[static_cast<std::size_t>(t)], expected[i]) << t;
        EXPECT_EQ(testkit::read_file(dir / "thumbs" / (keys[i] + ".jpg")), expected[i]) << t;
    }
    // Nothing half-written is left beside the kept files.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir / "thumbs"),
                            std::filesystem::directory_iterator()),
              kPosters);
}

}  // namespace
}  // namespace tundro::projects
