// The real tundro-drive over real pipes, driven by a scripted app.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>

#include "drive/helper/listing.h"
#include "testkit/fake_app.h"
#include "testkit/support.h"

namespace tundro::helper {
namespace {

using nlohmann::json;
using testkit::FakeApp;

// Each test gets a fresh helper process with its own HOME and cache folder. SetUp only launches
// the process and leaves the "start" op to start(), so a test can also send lines before it.
class Stdio : public ::testing::Test {
  protected:
    testkit::TempDir dir;
    std::filesystem::path home;
    std::unique_ptr<FakeApp> app;

    // The app handle is released before its home is deleted, so the folder isn't pulled from under
    // it. The error_code overload keeps a failed removal from throwing out of the teardown.
    void TearDown() override {
        app.reset();
        std::error_code ignored;
        std::filesystem::remove_all(home, ignored);
    }

    void SetUp() override {
        // A home outside /tmp whose mount folders already hold a file: a mount gets as far as
        // the listing and the drive, then stops short of mounting anything.
        home = std::filesystem::path("/var/tmp") /
               ("tundro-stdio-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // The names match the "name" field of the mount ops below. The .keep file is what makes
        // those mounts end in "not_empty", so without it the listing tests would get a different
        // event.
        for (const char* name : {"One", "Two"}) {
            std::filesystem::create_directories(home / "ORVEL" / name);
            std::ofstream(home / "ORVEL" / name / ".keep") << "x";
        }
        auto started = FakeApp::start(TUNDRO_DRIVE_PROGRAM, {}, {{"HOME", home.string()}});
        ASSERT_TRUE(started) << started.error();
        app = std::move(*started);
    }
    std::string cache() const { return (dir / "cache").string(); }
    // Reads exactly the two lines a start produces, so a test's next read begins with the answer
    // to its own op. The keys stand in alphabetical order because the JSON library sorts them, and
    // the comparison is of whole strings. It uses req 1, so tests number their own ops from 2.
    void start() {
        // A given limit is the cap of any store, so the line is the same whichever is built in.
        app->send(R"({"op":"start","req":1,"version":1,"cache_dir":")" + cache() +
                  R"(","cache_limit_bytes":1000})");
        EXPECT_EQ(app->next_line(), R"({"event":"started","req":1,"version":1})");
        EXPECT_EQ(
            app->next_line(),
            R"({"dir":")" + cache() +
                R"(","event":"cache","limit_bytes":1000,"over_cap":false,"req":null,"used_bytes":0})");
    }
};

// All eight lines are sent before anything is read, so the four answers also prove the order. The
// early status and the blank line give no event, and the two broken lines show up only on standard
// error.
TEST_F(Stdio, LinesInEventLinesOutByteForByte) {
    app->send(R"({"op":"status","req":1})");  // before start: nothing
    app->send("    ");
    app->send("{");
    app->send("{\"op\":\"\xff\"}");  // not UTF-8
    app->send(R"({"op":"abc","req":7})");
    // Valid JSON, but an array has no op, so it is answered as the unknown op "" with a null req.
    app->send("[1,2]");
    // A negative req counts as none: the bad_start error carries null, not -1.
    app->send(R"({"op":"start","req":-1})");
    app->send(R"({"op":"pin","req":2,"project_id":"p","on":true})");
    EXPECT_EQ(
        app->next_line(),
        R"({"code":"unknown_op","event":"error","message":"unknown op \"abc\"","project_id":null,"req":7})");
    EXPECT_EQ(
        app->next_line(),
        R"({"code":"unknown_op","event":"error","message":"unknown op \"\"","project_id":null,"req":null})");
    EXPECT_EQ(
        app->next_line(),
        R"({"code":"bad_start","event":"error","message":"start needs cache_dir","project_id":null,"req":null})");
    EXPECT_EQ(
        app->next_line(),
        R"({"code":"not_started","event":"error","message":"The drive hasn't started.","project_id":"p","req":2})");
    start();
    // An empty id list is accepted and the project need not be mounted: the answer is a status
    // with pinned true and state "unmounted".
    app->send(R"({"op":"pin","req":3,"project_id":"p","ids":[],"on":true})");
    EXPECT_EQ(
        app->next_line(),
        R"({"cached_bytes":0,"event":"status","pending_changes":0,"pinned":true,"project_id":"p","req":3,"state":"unmounted"})");
    // Project x was never mounted, yet the op is still answered. With no reason given, the event
    // says "ejected".
    app->send(R"({"op":"unmount","req":4,"project_id":"x"})");
    EXPECT_EQ(app->next_line(),
              R"({"event":"unmounted","project_id":"x","reason":"ejected","req":4})");
    // Closing the input ends the process. Draining after the exit then shows that no event
    // followed the last answer.
    app->close_input();
    EXPECT_EQ(app->wait_exit(), 0);
    EXPECT_EQ(app->drain_lines(), std::vector<std::string>{});
    // The two are "{" and the line with the stray byte. The blank line is not counted, and "[1,2]"
    // parses.
    int not_json = 0;
    for (const auto& line : app->error_lines())
        not_json += line == "drive: a line that isn't JSON";
    EXPECT_EQ(not_json, 2);
}

TEST_F(Stdio, EveryWayOfEndingExitsCleanly) {
    const std::pair<const char*, std::function<void(FakeApp&)>> endings[] = {
        {"end of input", [](FakeApp& a) { a.close_input(); }},
        {"stop", [](FakeApp& a) { a.send(R"({"op":"stop"})"); }},
        {"quit", [](FakeApp& a) { a.send(R"({"op":"quit"})"); }},
        {"SIGTERM", [](FakeApp& a) { a.signal(SIGTERM); }},
        {"SIGINT", [](FakeApp& a) { a.signal(SIGINT); }},
    };
    for (const auto& [name, end] : endings) {
        // Each ending uses up a process, so each gets its own and the fixture's app stays idle.
        auto started = FakeApp::start(TUNDRO_DRIVE_PROGRAM);
        ASSERT_TRUE(started);
        auto& a = **started;
        a.send(R"({"op":"abc","req":1})");
        // Reading the answer also takes it out of the pipe, which is why the drain below can
        // expect nothing at all.
        ASSERT_TRUE(a.next_line()) << name;  // it reads before it is ended
        end(a);
        EXPECT_EQ(a.wait_exit(), 0) << name;
        EXPECT_EQ(a.drain_lines(), std::vector<std::string>{}) << name;
    }
}

// Two separate req counters run here. The app's mount ops use 2, 3 and 4, while the helper numbers
// its own need_tree questions 1, 2 and 3, and each tree answer must repeat the helper's number.
TEST_F(Stdio, ListingsComeInPartsAndTheLastOneStandsIn) {
    start();
    app->send(R"({"op":"mount","req":2,"project_id":"p1","name":"One"})");
    EXPECT_EQ(app->next_line(), R"({"event":"mounting","project_id":"p1","req":2})");
    EXPECT_EQ(app->next_line(), R"({"event":"need_tree","project_id":"p1","req":1})");
    // The first part brings folder "d" with done false, so the helper keeps waiting. The second
    // part's file names that folder as its parent and closes the listing.
    app->send(
        R"({"op":"tree","req":1,"project_id":"p1","folders":[{"id":"d","parent_id":null,"name":"D"}],"files":[],"done":false})");
    app->send(
        R"({"op":"tree","req":1,"project_id":"p1","folders":[],"files":[{"id":"f","folder_id":"d","name":"a","size":3,"modified_at":1,"kind":"media"}],"done":true})");
    // The listing was had and kept, then the mount is refused: its folder is not empty.
    EXPECT_EQ(app->next_event().value()["code"], "not_empty");
    // An assertion that stops the test, because the fallback below needs this file.
    ASSERT_TRUE(std::filesystem::exists(tree_file_in(cache(), "p1")));

    app->send(R"({"op":"mount","req":3,"project_id":"p1","name":"One"})");
    EXPECT_EQ(app->next_event().value()["event"], "mounting");
    EXPECT_EQ(app->next_line(), R"({"event":"need_tree","project_id":"p1","req":2})");
    // The app fails to list, but p1's listing was saved by the first mount. The mount therefore
    // gets as far as the folder check and ends in "not_empty", not in "tree".
    app->send(R"({"op":"tree","req":2,"error":"offline"})");
    EXPECT_EQ(app->next_event().value()["code"], "not_empty");
    EXPECT_TRUE(app->wait_error("drive: no tree from the app (offline); using the last one"));

    // Project p2 has no saved listing, so the same "offline" answer now ends the mount with a
    // "tree" error that names the project.
    app->send(R"({"op":"mount","req":4,"project_id":"p2","name":"Two"})");
    EXPECT_EQ(app->next_event().value()["event"], "mounting");
    EXPECT_EQ(app->next_event().value()["req"], 3);
    app->send(R"({"op":"tree","req":3,"error":"offline"})");
    EXPECT_EQ(
        app->next_line(),
        R"({"code":"tree","event":"error","message":"Couldn't list Two. Check the connection and try again.","project_id":"p2","req":4})");

    // Question 1 was answered long ago, and no url or save was ever asked for. Such answers are
    // logged and dropped, and the process goes on reading.
    app->send(R"({"op":"tree","req":1,"files":[]})");
    EXPECT_TRUE(app->wait_error("drive: an answer nobody waits for (tree)"));
    app->send(R"({"op":"url","req":5,"url":"https://x/y?sig=z"})");
    EXPECT_TRUE(app->wait_error("drive: an answer nobody waits for (url)"));
    app->send(R"({"op":"upload_done","id":"s","ok":true})");
    EXPECT_TRUE(app->wait_error("drive: upload_done for a save nobody waits for"));
}

TEST_F(Stdio, AnotherProjectsSavedListingIsNotUsed) {
    start();
    // p2's listing file holds p1's listing, as a shared safe name once made it.
    save_listing(tree_file_in(cache(), "p2"), "p1", Tree{});
    app->send(R"({"op":"mount","req":2,"project_id":"p2","name":"Two"})");
    EXPECT_EQ(app->next_event().value()["event"], "mounting");
    EXPECT_EQ(app->next_event().value()["event"], "need_tree");
    // With no tree from the app, the saved file is the only other source. Had it been used, the
    // code would be "not_empty" as in the test above, so "tree" shows that the listing was turned
    // down for naming p1.
    app->send(R"({"op":"tree","req":1,"error":"offline"})");
    EXPECT_EQ(app->next_event().value()["code"], "tree");
}

// With tracing on, bad input and an unasked answer both cause log lines. These must stay off
// standard output, where the app expects nothing but event lines.
TEST_F(Stdio, StandardOutputCarriesOnlyEvents) {
    auto started = FakeApp::start(TUNDRO_DRIVE_PROGRAM, {}, {{"TUNDRO_DRIVE_TRACE", "debug"}});
    ASSERT_TRUE(started);
    auto& a = **started;
    a.send("{");
    a.send(R"({"op":"tree","req":9})");
    a.close_input();
    EXPECT_EQ(a.wait_exit(), 0);
    EXPECT_EQ(a.drain_lines(), std::vector<std::string>{});
    for (const auto& line : a.error_lines())
        EXPECT_TRUE(line.starts_with("drive: ")) << line;
}

}  // namespace
}  // namespace tundro::helper
