// The stand-in started again on the folder it kept its state in, as scripts/run restarts the
// demo: the sessions it handed out, the uploads it took and the versions and links they made,
// and the parts of an upload under way are all still there. Without the folder, or after it is
// removed, a start is the seed again.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "testkit/support.h"

namespace testkit::kept_tests {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

constexpr const char* kDemoUser = "0b5e1f0c-6c1a-4a8e-9a57-2f1d3c4b5a01";
constexpr const char* kDemoProject = "2d7a3b2e-8e3c-4caf-9c79-4b3f5e6d7c03";
constexpr const char* kDailies = "3e8b4c3f-9f4d-4dba-8d8a-5c4a6f7e8d04";
constexpr const char* kBen = "ben@example.com";
constexpr std::string_view kNotes = "saved through the drive\n";

json demo_seed() {
    auto seed = load_seed(TUNDRO_STANDIN_DEFAULT_SEED);
    EXPECT_TRUE(seed) << seed.error().message();
    return seed ? *seed : json::object();
}

// A client of one stand-in, signed in with an access token.
class Client {
  public:
    Client(std::string base, std::string token)
        : base_(std::move(base)), token_(std::move(token)) {}

    json media(const json& body, int want = 200) const {
        return post("/functions/v1/media", body, want);
    }
    json post(const std::string& path, const json& body, int want = 200) const {
        httplib::Client cli(base_);
        const auto res = cli.Post(path,
                                  {{"apikey", "sb_publishable_standin"},
                                   {"Authorization", "Bearer " + token_},
                                   {"X-Orvel-Client", "transfer-linux/0.1.0"}},
                                  body.dump(), "application/json");
        EXPECT_TRUE(res) << path;
        if (!res) return nullptr;
        EXPECT_EQ(res->status, want) << path << " " << body.dump() << " -> " << res->body;
        return json::parse(res->body, nullptr, false);
    }
    json select(const std::string& query) const {
        httplib::Client cli(base_);
        const auto res = cli.Get("/rest/v1/" + query, {{"apikey", "sb_publishable_standin"},
                                                       {"Authorization", "Bearer " + token_}});
        EXPECT_TRUE(res && res->status == 200) << query;
        return res ? json::parse(res->body, nullptr, false) : json();
    }
    // Puts part n of bytes at a signed address.
    void put(const std::string& url, const std::string& bytes) const {
        httplib::Client cli(base_);
        const auto res = cli.Put(url.substr(url.find("/u1/")), bytes, "application/octet-stream");
        EXPECT_TRUE(res && res->status == 200) << url;
    }
    std::string get(const std::string& url) const {
        httplib::Client cli(base_);
        const auto res = cli.Get(url.substr(url.find("/d1/")));
        EXPECT_TRUE(res && res->status == 200) << url;
        return res ? res->body : std::string();
    }

  private:
    std::string base_;
    std::string token_;
};

// The device sign-in of the demo, the code typed at the device page: the tokens it hands out.
json sign_in(const std::string& base) {
    httplib::Client cli(base);
    const auto started = cli.Post("/user_management/authorize/device", "client_id=client_standin",
                                  "application/x-www-form-urlencoded");
    EXPECT_TRUE(started && started->status == 200);
    if (!started) return nullptr;
    const auto device = json::parse(started->body);
    const auto typed = cli.Post("/device", httplib::Params{{"user_code", device["user_code"]}});
    EXPECT_TRUE(typed && typed->status == 200);
    const auto tokens = cli.Post("/user_management/authenticate",
                                 "grant_type=urn:ietf:params:oauth:grant-type:device_code"
                                 "&client_id=client_standin&device_code=" +
                                     device["device_code"].get<std::string>(),
                                 "application/x-www-form-urlencoded");
    EXPECT_TRUE(tokens && tokens->status == 200);
    return tokens ? json::parse(tokens->body, nullptr, false) : json();
}

// The refresh grant: new tokens, or the refusal's status.
httplib::Result refresh(const std::string& base, const std::string& token) {
    httplib::Client cli(base);
    return cli.Post("/user_management/authenticate",
                    json{{"grant_type", "refresh_token"},
                         {"client_id", "client_standin"},
                         {"refresh_token", token}}
                        .dump(),
                    "application/json");
}

class KeptState : public ::testing::Test {
  protected:
    std::unique_ptr<Standin> start(bool kept = true) {
        Options options;
        options.seed = demo_seed();
        if (kept) options.state_dir = dir_ / "service";
        return start_standin(std::move(options));
    }

    TempDir dir_;
};

TEST_F(KeptState, AStartOnTheKeptFolderGoesOnWhereTheLastStopped) {
    const std::string clip(12u << 20, 'c');  // two parts of the default 8 MiB
    const std::string sent(20u << 20, 's');  // three parts, one of them sent before the stop
    json tokens, clip_upload, send_upload, link, document;
    {
        auto first = start();
        ASSERT_NE(first, nullptr);
        tokens = sign_in(first->base_url());
        ASSERT_TRUE(tokens.contains("refresh_token")) << tokens.dump();
        const Client c(first->base_url(), tokens["access_token"]);

        // A file dropped on Dailies, finished.
        clip_upload = c.media({{"action", "create-upload"},
                               {"projectId", kDemoProject},
                               {"filename", "clip_upload.mov"},
                               {"newAsset", {{"name", "clip_upload"}, {"folderId", kDailies}}},
                               {"sizeBytes", clip.size()},
                               {"contentType", "video/quicktime"}});
        const auto part = clip_upload["partSizeBytes"].get<std::size_t>();
        for (const auto& p : clip_upload["parts"]) {
            const auto n = p["partNumber"].get<std::size_t>();
            c.put(p["url"], clip.substr((n - 1) * part, part));
        }
        c.media({{"action", "complete-upload"}, {"mediaAssetId", clip_upload["mediaAssetId"]}});

        // A send to a new link, cut off after its first part.
        link = c.media({{"action", "link-send-prepare"},
                        {"projectId", kDemoProject},
                        {"idempotencyKey", "send-1"},
                        {"rootName", "For Ben"},
                        {"settings", {{"name", "For Ben"}}}});
        send_upload = c.media({{"action", "create-upload"},
                               {"projectId", kDemoProject},
                               {"newAsset", {{"name", "sent"}, {"folderId", link["rootFolderId"]}}},
                               {"sentLinkId", link["linkId"]},
                               {"filename", "sent.mov"},
                               {"sizeBytes", sent.size()},
                               {"contentType", "video/quicktime"}});
        c.put(send_upload["parts"][0]["url"], sent.substr(0, part));

        // A document saved through the Live drive: its file, then its row.
        document = c.media({{"action", "file-upload"},
                            {"name", "notes v2.txt"},
                            {"sizeBytes", kNotes.size()},
                            {"contentType", "text/plain"}});
        c.put(document["url"], std::string(kNotes));
        c.media({{"action", "file-complete"}, {"fileId", document["fileId"]}});
        c.post("/rest/v1/project_documents",
               {{"project_id", kDemoProject},
                {"file_name", "notes v2.txt"},
                {"file_path", "project-documents/" + document["fileId"].get<std::string>()}},
               201);
    }

    auto second = start();
    ASSERT_NE(second, nullptr);
    // The session goes on: the access token still works and the refresh token is known.
    EXPECT_EQ(second->state().user_of(tokens["access_token"].get<std::string>()), kDemoUser);
    const auto renewed = refresh(second->base_url(), tokens["refresh_token"]);
    ASSERT_TRUE(renewed);
    ASSERT_EQ(renewed->status, 200) << renewed->body;
    const Client c(second->base_url(), json::parse(renewed->body)["access_token"]);

    // The dropped file is in its folder, and downloads under its own name and bytes.
    const auto listed = c.select(std::string("review_assets?select=name&project_id=eq.") +
                                 kDemoProject + "&folder_id=eq." + kDailies);
    EXPECT_NE(std::ranges::find(listed, json{{"name", "clip_upload"}}), listed.end())
        << listed.dump();
    const auto url =
        c.media({{"action", "download-url"}, {"mediaAssetId", clip_upload["mediaAssetId"]}});
    EXPECT_EQ(url["filename"], "clip_upload.mov");
    EXPECT_EQ(md5_hex(c.get(url["url"])), md5_hex(clip));

    // The saved document is still in the project, with its bytes.
    const auto saved = second->state().row("project_documents", "file_name", "notes v2.txt");
    ASSERT_TRUE(saved);
    EXPECT_EQ((*saved)["project_id"], kDemoProject);
    EXPECT_EQ(second->store().md5("project-documents/" + document["fileId"].get<std::string>()),
              md5_hex(kNotes));

    // The send goes on from the part it had sent, completes, and its link is found.
    const auto resumed =
        c.media({{"action", "resume-upload"}, {"mediaAssetId", send_upload["mediaAssetId"]}});
    ASSERT_EQ(resumed["parts"].size(), 1u) << resumed.dump();
    EXPECT_EQ(resumed["parts"][0]["partNumber"], 1);
    const auto part = send_upload["partSizeBytes"].get<std::size_t>();
    const auto more = c.media({{"action", "upload-parts"},
                               {"mediaAssetId", send_upload["mediaAssetId"]},
                               {"want", {2, 3}}});
    for (const auto& p : more["parts"]) {
        const auto n = p["partNumber"].get<std::size_t>();
        c.put(p["url"], sent.substr((n - 1) * part, part));
    }
    c.media({{"action", "complete-upload"}, {"mediaAssetId", send_upload["mediaAssetId"]}});
    const auto sent_url =
        c.media({{"action", "download-url"}, {"mediaAssetId", send_upload["mediaAssetId"]}});
    EXPECT_EQ(md5_hex(c.get(sent_url["url"])), md5_hex(sent));
    // The same prepare gets the same link; sending it to Ben finds it.
    EXPECT_EQ(c.media({{"action", "link-send-prepare"},
                       {"projectId", kDemoProject},
                       {"idempotencyKey", "send-1"},
                       {"rootName", "For Ben"}})["linkId"],
              link["linkId"]);
    const auto emailed = c.post("/rest/v1/rpc/send_review_link",
                                {{"p_link_id", link["linkId"]}, {"p_emails", {kBen}}});
    EXPECT_EQ(emailed["recipients"], json::array({kBen})) << emailed.dump();
}

TEST_F(KeptState, WithoutTheFolderOrOnceItIsRemovedAStartIsTheSeedAgain) {
    json tokens;
    for (const bool kept : {false, true}) {
        auto s = start(kept);
        ASSERT_NE(s, nullptr);
        tokens[kept ? "kept" : "not"] = sign_in(s->base_url());
    }
    struct Case {
        const char* name;
        bool kept;
        bool remove_first;
        int status;
    };
    for (const auto& t : {Case{"no folder", false, false, 400}, Case{"kept", true, false, 200},
                          Case{"folder removed", true, true, 400}}) {
        SCOPED_TRACE(t.name);
        if (t.remove_first) fs::remove_all(dir_ / "service");
        auto s = start(t.kept);
        ASSERT_NE(s, nullptr);
        // Each grant rotates the refresh token; the kept one is asked once only.
        const auto renewed =
            refresh(s->base_url(), tokens[t.kept ? "kept" : "not"]["refresh_token"]);
        ASSERT_TRUE(renewed);
        EXPECT_EQ(renewed->status, t.status) << renewed->body;
    }
}

TEST_F(KeptState, AFolderItCannotReadStopsTheStartAndSaysWhy) {
    fs::create_directories(dir_ / "service");
    std::ofstream(dir_ / "service" / "state.json") << "{\"version\": 1, \"state\": [";
    Options options;
    options.seed = demo_seed();
    options.state_dir = dir_ / "service";
    const auto s = Standin::start(std::move(options));
    ASSERT_FALSE(s);
    EXPECT_NE(s.error().message().find("state.json"), std::string::npos) << s.error().message();
}

// The program as scripts/run starts it, stopped by either signal a terminal or a script sends.
TEST(KeptProgram, AStopBySignalKeepsTheSessionForTheNextStart) {
    TempDir dir;
    const auto run = [&] {
        int out[2];
        EXPECT_EQ(::pipe(out), 0);
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::dup2(out[1], STDOUT_FILENO);
            ::close(out[0]);
            ::close(out[1]);
            const auto state = (dir / "service").string();
            ::execl(TUNDRO_STANDIN_PROGRAM, TUNDRO_STANDIN_PROGRAM, "--port", "0", "--seed",
                    TUNDRO_STANDIN_DEFAULT_SEED, "--state-dir", state.c_str(),
                    static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(out[1]);
        std::string line;
        char c = 0;
        while (::read(out[0], &c, 1) == 1 && c != '\n')
            line.push_back(c);
        ::close(out[0]);
        const std::string prefix = "listening on ";
        EXPECT_TRUE(line.starts_with(prefix)) << line;
        return std::pair{pid, line.substr(prefix.size())};
    };
    const auto stop = [](pid_t pid, int sig) {
        ::kill(pid, sig);
        int status = 0;
        EXPECT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    };
    std::string refresh_token;
    for (const int sig : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(sig);
        const auto [pid, base] = run();
        // Signed in straight after the start, stopped at once: nothing waits for a timer.
        const auto tokens = sign_in(base);
        stop(pid, sig);
        const auto [again, next_base] = run();
        const auto renewed = refresh(next_base, tokens["refresh_token"]);
        ASSERT_TRUE(renewed);
        EXPECT_EQ(renewed->status, 200) << renewed->body;
        stop(again, SIGTERM);
    }
}

}  // namespace
}  // namespace testkit::kept_tests
