// libnfs-utils' nfs-ls, nfs-cat and nfs-cp against the example server over a temporary folder.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

// Runs a server process and command-line clients as children of the test, then compares what the
// clients print or write with the files on disk. Each test gets a fresh folder from the fixture
// and calls start() first, because the URL builders need the port that start() reads from the
// server's output. Clients go through run(), which returns their output and exit status. The
// fixture's teardown stops the server and then deletes the folder.
extern char** environ;

namespace {

namespace fsys = std::filesystem;

std::string slurp(const fsys::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Runs a command and gives its standard output and exit status.
std::pair<std::string, int> run(const std::vector<std::string>& argv) {
    int out[2];
    if (::pipe(out) != 0) return {"", -1};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Only standard output goes into the pipe; the tools' error messages still reach the test's
    // own standard error.
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    std::vector<char*> args;
    for (const auto& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    // The array borrows its pointers from argv, and the spawn call finds its end by this null.
    args.push_back(nullptr);
    pid_t pid = 0;
    const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    std::string text;
    char buf[65536];
    // Reads to end of file before waiting for the child: a child with more output than the pipe
    // holds would block and never exit. End of file comes only because our copy of the write end
    // is closed above.
    for (ssize_t n; rc == 0 && (n = ::read(out[0], buf, sizeof buf)) > 0;)
        text.append(buf, n);
    ::close(out[0]);
    int status = -1;
    if (rc == 0) ::waitpid(pid, &status, 0);
    // A failed spawn or death by signal gives -1, which no normal exit status (0 to 255) can
    // equal.
    return {text, rc == 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

class ServeTools : public ::testing::Test {
  protected:
    void SetUp() override {
        // A writable array, since mkdtemp replaces the X's in place.
        char name[] = "/tmp/nfs-serve-XXXXXX";
        ASSERT_NE(::mkdtemp(name), nullptr);
        root = name;
        fsys::create_directories(root / "shared");
        // The 3 extra bytes leave a short last piece for any transfer size above 3 that divides 5
        // MiB.
        std::string big(5 * 1024 * 1024 + 3, '\0');
        // i * 7 alone repeats every 256 bytes, so every 4 KiB block would look the same. Adding i
        // / 4096 sets neighbours apart: byte 0 is 0, byte 4096 is 1.
        for (std::size_t i = 0; i < big.size(); ++i)
            big[i] = static_cast<char>(i * 7 + i / 4096);
        std::ofstream(root / "big.bin", std::ios::binary) << big;
        std::ofstream(root / "notes.txt") << "some notes\n";
        std::ofstream(root / "shared" / "inner.txt") << "inner";
    }
    void TearDown() override {
        stop();
        fsys::remove_all(root);
    }

    void start(bool read_only = false) {
        int out[2];
        ASSERT_EQ(::pipe(out), 0);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        std::vector<std::string> argv{NFS_SERVE, root.string()};
        if (read_only) argv.emplace_back("--read-only");
        std::vector<char*> args;
        for (auto& a : argv)
            args.push_back(a.data());
        args.push_back(nullptr);
        ASSERT_EQ(posix_spawn(&server, NFS_SERVE, &actions, nullptr, args.data(), environ), 0);
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        std::string line;
        char c;
        // The port line also tells that the server is up. Should the server exit without printing,
        // the read meets end of file and the empty line fails the test instead of hanging it.
        while (::read(out[0], &c, 1) == 1 && c != '\n')
            line += c;
        ::close(out[0]);
        ASSERT_FALSE(line.empty()) << "nfs_serve printed no port";
        port = line;
    }
    void stop() {
        // 0 means no server is running; passing it to kill would signal the test's whole process
        // group.
        if (server > 0) {
            ::kill(server, SIGTERM);
            int status = 0;
            ::waitpid(server, &status, 0);
            // Death by the signal itself fails here too: the server has to catch SIGTERM and exit
            // with 0.
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "clean exit on SIGTERM";
            server = 0;
        }
    }
    std::string url(const std::string& path) const {
        // libnfs takes "" as the export of a file at the top; looking for nested exports it
        // then stops at its own check that the export is not empty, whatever the server
        // answers. Without that look the top is reached through "" as through "/".
        return "nfs://127.0.0.1" + path + "?version=3&auto-traverse-mounts=0&nfsport=" + port +
               "&mountport=" + port;
    }
    // A URL with libnfs's default options: it lists the exports and mounts the nested ones.
    std::string plain_url(const std::string& path) const {
        return "nfs://127.0.0.1" + path + "?nfsport=" + port + "&mountport=" + port;
    }

    fsys::path root;
    pid_t server = 0;
    std::string port;
};

TEST_F(ServeTools, ToolsSeeTheFolder) {
    start();
    const auto [listing, ls_status] = run({"nfs-ls", url("/")});
    ASSERT_EQ(ls_status, 0);
    std::vector<std::string> names;
    std::istringstream lines(listing);
    for (std::string line; std::getline(lines, line);) {
        // Keeps what follows the last space; a line without one stays whole, as npos + 1 is 0.
        const auto name = line.substr(line.find_last_of(' ') + 1);
        if (name != "." && name != "..") names.push_back(name);
    }
    // The order of the listing is not part of the check.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"big.bin", "notes.txt", "shared"})) << listing;

    const auto [notes, cat_status] = run({"nfs-cat", url("/notes.txt")});
    EXPECT_EQ(cat_status, 0);
    EXPECT_EQ(notes, "some notes\n");

    // Beside the served folder, not in it, so teardown does not delete it and the test does.
    const auto copy = root.string() + "-copy.bin";
    EXPECT_EQ(run({"nfs-cp", url("/big.bin"), copy}).second, 0);
    // Compared inside EXPECT_TRUE so that a mismatch does not print megabytes of binary.
    EXPECT_TRUE(slurp(copy) == slurp(root / "big.bin")) << "copied bytes differ";
    // And back in under a new name.
    EXPECT_EQ(run({"nfs-cp", copy, url("/shared/uploaded.bin")}).second, 0);
    EXPECT_TRUE(slurp(root / "shared" / "uploaded.bin") == slurp(root / "big.bin"))
        << "uploaded bytes differ";
    fsys::remove(copy);
}

// The exports listed ("/") and the folders mounted satisfy libnfs's look for nested exports.
TEST_F(ServeTools, PlainUrlsWithNestedExportLookup) {
    start();
    const auto [listing, ls_status] = run({"nfs-ls", plain_url("/")});
    EXPECT_EQ(ls_status, 0);
    EXPECT_NE(listing.find("notes.txt"), std::string::npos) << listing;
    EXPECT_EQ(run({"nfs-cat", plain_url("/shared/inner.txt")}).first, "inner");
    // The top as export "/" rather than "".
    EXPECT_EQ(run({"nfs-cat", plain_url("//notes.txt")}).first, "some notes\n");
    const auto copy = root.string() + "-plain.bin";
    EXPECT_EQ(run({"nfs-cp", plain_url("/shared/inner.txt"), copy}).second, 0);
    EXPECT_EQ(slurp(copy), "inner");
    fsys::remove(copy);
}

TEST_F(ServeTools, ReadOnlyServerKeepsTheFolder) {
    start(true);
    // A read that works shows the server is reachable before the copy below is expected to fail.
    EXPECT_EQ(run({"nfs-cat", url("/shared/inner.txt")}).first, "inner");
    const auto local = root.string() + "-local.txt";
    std::ofstream(local) << "x";
    EXPECT_NE(run({"nfs-cp", local, url("/planted.txt")}).second, 0);
    // Looks at the disk itself, as a copy could report failure and still leave a file behind.
    EXPECT_FALSE(fsys::exists(root / "planted.txt"));
    fsys::remove(local);
}

}  // namespace
