#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

#include "testkit/support.h"
#include "testkit/tls.h"

namespace testkit {
namespace {

using nlohmann::json;

TEST(Standin, ServesHttpsWithItsOwnCertificate) {
    // Declared before the server, so it is destroyed after it and the certificate's directory
    // outlives its user.
    TempDir dir;
    Options o;
    o.tls_dir = dir.path() / "tls";
    o.seed = {{"files", json::array({{{"key", "k"}, {"text", "secure"}}})}};
    auto s = start_standin(std::move(o));
    ASSERT_NE(s, nullptr);
    EXPECT_TRUE(s->base_url().starts_with("https://127.0.0.1:"));
    EXPECT_TRUE(std::filesystem::exists(s->ca_file()));
    // The key file is private to its owner.
    const auto perms = std::filesystem::status(dir / "tls" / "key.pem").permissions();
    // Masking leaves just the group's read bit: mode 0600 gives none, 0640 would not.
    EXPECT_EQ(perms & std::filesystem::perms::group_read, std::filesystem::perms::none);

    // The signed address is absolute, but the client is already bound to host and port, so the
    // base is cut off before the request.
    const auto url = s->sign("k");
    httplib::SSLClient cli("127.0.0.1", s->port());
    cli.set_ca_cert_path(s->ca_file().string());
    cli.enable_server_certificate_verification(true);
    const auto res = cli.Get(url.substr(s->base_url().size()));
    ASSERT_TRUE(res) << httplib::to_string(res.error());
    EXPECT_EQ(res->body, "secure");

    // Without trusting that certificate the connection is refused.
    httplib::SSLClient untrusting("127.0.0.1", s->port());
    untrusting.enable_server_certificate_verification(true);
    untrusting.set_ca_cert_path("/dev/null");
    // A result is false only when no response came at all, so an HTTP error status would not pass
    // for a refused connection.
    EXPECT_FALSE(untrusting.Get("/"));

    // A second start reuses the certificate made the first time.
    const auto first = std::filesystem::last_write_time(s->ca_file());
    auto files = ensure_certificate(dir.path() / "tls");
    ASSERT_TRUE(files);
    EXPECT_EQ(std::filesystem::last_write_time(files->cert), first);
}

TEST(Standin, RefusesBadSeedsAndBusyPorts) {
    // Three ways for a seed to be wrong: not an object at all, a file without a key, and content
    // that is not base64.
    EXPECT_FALSE(Standin::start({.seed = json::array()}));
    EXPECT_FALSE(Standin::start({.seed = {{"files", json::array({{{"size", 1}}})}}}));
    EXPECT_FALSE(
        Standin::start({.seed = {{"files", json::array({{{"key", "x"}, {"base64", "@@@"}}})}}}));
    auto first = start_standin();
    ASSERT_NE(first, nullptr);
    EXPECT_FALSE(Standin::start({.port = first->port()}));

    TempDir dir;
    EXPECT_FALSE(load_seed(dir / "missing.json"));
    // The temporary stream closes at the end of the statement, so the text is on disk before
    // load_seed() opens it. The content is valid JSON, but its top level is not an object.
    std::ofstream(dir / "bad.json") << "[1,2]";
    EXPECT_FALSE(load_seed(dir / "bad.json"));
    std::ofstream(dir / "good.json") << R"({"files":[{"key":"b","base64":"aGk="}]})";
    const auto seed = load_seed(dir / "good.json");
    ASSERT_TRUE(seed);
    auto s = start_standin(*seed);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(*s->store().object("b")->bytes, "hi");
}

TEST(Standin, UnknownPathsAreLoggedAndRefused) {
    auto s = start_standin();
    ASSERT_NE(s, nullptr);
    httplib::Client cli(s->base_url());
    const auto res = cli.Post("/functions/v1/nothing", "{}", "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 404);
    ASSERT_EQ(s->requests().size(), 1u);
    EXPECT_EQ(s->requests()[0].path, "/functions/v1/nothing");
}

// The program: one line on start, the default seed, a clean stop on SIGTERM.
TEST(Program, PrintsOneLineServesAndStops) {
    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    // The child puts the pipe in place of its standard output and becomes the program. Port 0 lets
    // the system choose a free port. If exec fails, _exit(127) ends the child without running the
    // rest of the tests a second time.
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::dup2(out[1], STDOUT_FILENO);
        ::close(out[0]);
        ::close(out[1]);
        ::execl(TUNDRO_STANDIN_PROGRAM, TUNDRO_STANDIN_PROGRAM, "--port", "0", "--seed",
                TUNDRO_STANDIN_DEFAULT_SEED, static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(out[1]);
    std::string line;
    char c = 0;
    // Reading byte by byte stops right after the newline, so later output stays in the pipe for
    // the check at the end. Since the parent has closed its own write end, a child that dies early
    // ends the loop too.
    while (::read(out[0], &c, 1) == 1 && c != '\n')
        line.push_back(c);
    const std::string prefix = "listening on http://127.0.0.1:";
    ASSERT_TRUE(line.starts_with(prefix)) << line;
    const auto digits = line.substr(prefix.size());
    ASSERT_FALSE(digits.empty());
    // stoi() would throw on text and ignore trailing characters, so the rest of the line has to be
    // digits alone.
    ASSERT_EQ(digits.find_first_not_of("0123456789"), std::string::npos) << line;
    const int port = std::stoi(digits);

    httplib::Client cli("127.0.0.1", port);
    const auto signed_url =
        cli.Post("/__standin/sign", R"({"key":"files/ast-0002"})", "application/json");
    ASSERT_TRUE(signed_url);
    const auto url = json::parse(signed_url->body)["url"].get<std::string>();
    const auto res = cli.Get(url.substr(url.find("/d1/")));
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->body, "hello world\n");

    ::kill(pid, SIGTERM);
    int status = 0;
    // WIFEXITED is false for a process killed by a signal, so the program has to handle SIGTERM
    // and exit by itself with 0.
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // Nothing more was printed.
    EXPECT_EQ(::read(out[0], &c, 1), 0);
    ::close(out[0]);
}

}  // namespace
}  // namespace testkit
