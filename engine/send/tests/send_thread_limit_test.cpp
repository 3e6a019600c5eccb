// A send of a file still being written, run in a process of its own under a real limit of
// threads, as `prlimit --nproc` sets one: every thread the system refuses is done without, on
// the threads there are, and the file arrives whole.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "engine/send/content.h"
#include "engine/send/growing.h"
#include "engine/send/tests/send_engine_support.h"

extern char** environ;

namespace tundro::send {
namespace {

namespace fs = std::filesystem;
using namespace testing;

constexpr const char* kLimitLink = "4a6b2c1e-8d3a-4e7f-a9b0-1c2d3e4f5a6b";
constexpr std::uint64_t kLimitPart = 65536;
constexpr ::uid_t kNobody = 65534;

// Runs the command and waits up to `limit` for it; its exit status, or -1.
int run_limited(const std::vector<std::string>& args, std::chrono::seconds limit) {
    // The pointers borrow the characters of `args`, so `args` has to stay alive and unchanged
    // until the spawn. The first entry must be a full path, because posix_spawn does not search
    // PATH.
    std::vector<char*> argv;
    for (const auto& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // Polling without blocking is what lets the deadline be noticed. prlimit and setpriv each exec
    // the next command in their own place, so this one pid is in the end the driver's, and the
    // kill below reaches the driver itself.
    for (;;) {
        int status = 0;
        const pid_t done = ::waitpid(pid, &status, WNOHANG);
        // A death by signal has no exit status and gives -1, so it cannot pass for a clean end
        // with 0.
        if (done == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        if (std::chrono::steady_clock::now() >= deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            // The blocking wait before this collects the killed process, so no zombie is left to
            // count against the user's limit.
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// Gives the tree to `owner`, so that a process running as that user can work in it.
void give_tree(const fs::path& root, ::uid_t owner) {
    // The iterator below does not yield the root itself, so the root is changed on its own. The
    // user id serves as group id too.
    ASSERT_EQ(::chown(root.c_str(), owner, owner), 0);
    for (const auto& item : fs::recursive_directory_iterator(root))
        ASSERT_EQ(::lchown(item.path().c_str(), owner, owner), 0) << item.path();
}

TEST(SendThreadLimit, AGrowingFileArrivesWholeUnderARealThreadLimit) {
    if (::access("/usr/bin/prlimit", X_OK) != 0) GTEST_SKIP() << "no prlimit";
    // The limit binds no process with the power to raise it: run as root, the driver runs as
    // nobody.
    const bool root = ::geteuid() == 0;
    if (root && ::access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "no setpriv";
    // A trial run of /bin/true through the same chain of commands tells a system that forbids such
    // a run, which skips the test, from a send that fails. The order matters: prlimit sets the
    // limit first, and it stays in force through setpriv's change of user.
    std::vector<std::string> probe = {"/usr/bin/prlimit", "--nproc=64"};
    if (root) {
        for (const char* a :
             {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"}) {
            probe.emplace_back(a);
        }
    }
    probe.emplace_back("/bin/true");
    if (run_limited(probe, std::chrono::seconds(30)) != 0)
        GTEST_SKIP() << "this system lets no process run under a thread limit here";
    auto standin = testkit::start_standin(link_seed(kLimitLink, kLimitPart));
    ASSERT_NE(standin, nullptr);

    for (const int threads : {4, 8}) {
        SCOPED_TRACE(threads);
        testkit::TempDir dir;
        const fs::path file = dir / "take.mov";
        // 12 * 65536 + 1000 = 787432 bytes: twelve full parts and a short last one of 1000.
        write_file(file, 12 * kLimitPart + 1000);
        const auto now = growing::stat(file);
        ASSERT_TRUE(now.has_value());
        std::string id;
        {
            // Size and time come from the stat just taken, and `growing` marks the file as one
            // that may still get longer.
            const std::vector<Planned> files{{.local_path = file,
                                              .rel_path = "take.mov",
                                              .name = "take.mov",
                                              .size = now->size,
                                              .mtime = now->mtime,
                                              .growing = true}};
            auto job = SendJob::create_batch(api_of(*standin),
                                             Batch{.id = new_id(),
                                                   .ledger_dir = dir / "data",
                                                   .watch_id = "w1",
                                                   .folder = dir.path(),
                                                   .name = "Card A",
                                                   .org_id = kOrg,
                                                   .project_id = "p",
                                                   .project_name = "P",
                                                   .link_id = kLimitLink,
                                                   .link_title = "Dailies"},
                                             files);
            ASSERT_TRUE(job.has_value()) << job.error().message();
            // Only the id outlives this block. The job is gone before the driver opens the same
            // ledger, and the sending is left to the driver.
            id = job->id();
        }
        std::vector<std::string> args = {"/usr/bin/prlimit", "--nproc=" + std::to_string(threads)};
        if (root) {
            // This has to follow the making of the batch: the ledger files written above belong to
            // root until now, and nobody could not write to them.
            give_tree(dir.path(), kNobody);
            for (const char* a :
                 {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"}) {
                args.emplace_back(a);
            }
        }
        // The driver gets the server's address, the ledger directory and the batch to send, in
        // this order.
        for (const std::string& a :
             {std::string(SEND_CRASH_DRIVER), standin->base_url(), (dir / "data").string(), id}) {
            args.push_back(a);
        }
        // An EXPECT, so that after a failed run the checks below still go on and can print the
        // error the ledger holds for the file.
        EXPECT_EQ(run_limited(args, std::chrono::seconds(120)), 0);

        auto ledger = Ledger::open(dir / "data");
        ASSERT_TRUE(ledger.has_value());
        const auto rows = ledger->send_files(id);
        ASSERT_TRUE(rows.has_value() && rows->size() == 1);
        const auto& row = rows->front();
        EXPECT_EQ(row.state, "verified") << row.error.value_or("");
        ASSERT_TRUE(row.upload_id.has_value());
        const auto upload = standin->state().row("send_uploads", "id", *row.upload_id);
        ASSERT_TRUE(upload.has_value());
        // A missing md5 reads as the empty string, which no digest equals, so an upload without
        // one fails here.
        EXPECT_EQ(upload->value("md5", ""), file_md5(file));
    }
}

}  // namespace
}  // namespace tundro::send
