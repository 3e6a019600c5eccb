/*
 * Runs the line reader and writer over real pipes and checks the exact bytes of encoded lines.
 * Pipe owns both descriptors, and closing its write end is what lets a reader see the end.
 */
#include "common/protocol/lines.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <thread>

namespace tundro::protocol {
namespace {

struct Pipe {
    std::array<int, 2> fds{-1, -1};
    Pipe() { EXPECT_EQ(::pipe2(fds.data(), O_CLOEXEC), 0); }
    ~Pipe() {
        close_write();
        ::close(fds[0]);
    }
    void close_write() {
        if (fds[1] >= 0) ::close(fds[1]);
        // Marks the end as closed, so the destructor's call does not close the same number twice.
        fds[1] = -1;
    }
};

TEST(LineReader, SplitsLinesAcrossReadsAndKeepsALastOpenLine) {
    Pipe pipe;
    const std::string long_line(20000, 'x');  // longer than one read
    // Declared after the pipe, so the thread is joined before the pipe's destructor runs.
    std::jthread writer([&] {
        LineWriter out(pipe.fds[1]);
        EXPECT_TRUE(out.write("a\n\nb"));
        // The "c" completes the "b" of the write before, giving "bc": line bounds come from "\n",
        // not from writes.
        EXPECT_TRUE(out.write("c\n" + long_line + "\nlast"));
        pipe.close_write();
    });
    LineReader reader(pipe.fds[0]);
    EXPECT_EQ(reader.next(), "a");
    EXPECT_EQ(reader.next(), "");
    EXPECT_EQ(reader.next(), "bc");
    EXPECT_EQ(reader.next(), long_line);
    EXPECT_EQ(reader.next(), "last");
    EXPECT_EQ(reader.next(), std::nullopt);
}

TEST(EncodeLine, SortedCompactAndRefusesTextThatIsNotUtf8) {
    const nlohmann::json event{{"req", nullptr}, {"event", "x"}, {"code", "c"}};
    EXPECT_EQ(encode_line(event).value(), "{\"code\":\"c\",\"event\":\"x\",\"req\":null}\n");
    nlohmann::ordered_json op;
    op["op"] = "stop";
    op["a"] = 1;
    EXPECT_EQ(encode_line(op).value(), "{\"op\":\"stop\",\"a\":1}\n");
    EXPECT_FALSE(encode_line(nlohmann::json{{"path", "\xff"}}));
}

TEST(LineWriter, AClosedPipeIsAFailedWriteNotADeath) {
    Pipe pipe;
    ::close(pipe.fds[0]);
    // Puts an open descriptor back in the slot for the destructor to close.
    pipe.fds[0] = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    // By default SIGPIPE would end the test process; ignored, it leaves write() to fail with
    // EPIPE.
    const auto old = ::signal(SIGPIPE, SIG_IGN);
    // The read end is gone: the pipe's only reader was closed above.
    EXPECT_FALSE(LineWriter(pipe.fds[1]).write("x\n"));
    ::signal(SIGPIPE, old);
}

}  // namespace
}  // namespace tundro::protocol
