#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"

namespace base {
namespace {

// Sends standard error to a temporary file for the fixture's lifetime.
class CapturedStderr : public ::testing::Test {
  protected:
    void SetUp() override {
        char name[] = "/tmp/log_test_XXXXXX";
        const int fd = ::mkstemp(name);
        ASSERT_GE(fd, 0);
        path_ = name;
        saved_ = ::dup(STDERR_FILENO);
        ASSERT_GE(::dup2(fd, STDERR_FILENO), 0);
        ::close(fd);
    }
    void TearDown() override {
        ::dup2(saved_, STDERR_FILENO);
        ::close(saved_);
        set_log_prefix("[orvel-tundro] ");
        ::unlink(path_.c_str());
    }
    std::vector<std::string> lines() const {
        std::ifstream in(path_);
        std::vector<std::string> out;
        for (std::string line; std::getline(in, line);)
            out.push_back(line);
        return out;
    }

  private:
    std::string path_;
    int saved_ = -1;
};

TEST_F(CapturedStderr, PrefixAndFormatting) {
    set_log_prefix("drive: ");
    log("drive url: {}", 42);
    log_line("plain");
    EXPECT_EQ(lines(), (std::vector<std::string>{"drive: drive url: 42", "drive: plain"}));
}

TEST_F(CapturedStderr, LinesOfManyThreadsNeverInterleave) {
    constexpr int threads = 8;
    constexpr int per_thread = 300;
    {
        std::vector<std::jthread> writers;
        for (int t = 0; t < threads; ++t) {
            writers.emplace_back([t] {
                // Long lines of one letter each, so a torn or mixed line shows.
                for (int i = 0; i < per_thread; ++i) {
                    log_line(std::string(500 + (i % 7) * 300, static_cast<char>('a' + t)));
                }
            });
        }
    }
    std::map<char, int> count;
    const auto got = lines();
    ASSERT_EQ(got.size(), static_cast<std::size_t>(threads * per_thread));
    for (const std::string& line : got) {
        ASSERT_TRUE(line.starts_with("[orvel-tundro] ")) << line.substr(0, 40);
        const std::string body = line.substr(15);
        ASSERT_FALSE(body.empty());
        ASSERT_EQ(body.find_first_not_of(body[0]), std::string::npos) << "mixed line";
        ++count[body[0]];
    }
    for (int t = 0; t < threads; ++t)
        EXPECT_EQ(count[static_cast<char>('a' + t)], per_thread);
}

}  // namespace
}  // namespace base
