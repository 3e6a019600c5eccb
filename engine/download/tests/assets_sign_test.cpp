// Signing selected files against the stand-in's media function, with the signed addresses
// served by a local server whose answers to the one-byte probe the tests choose.
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "base/time.h"
#include "engine/download/assets.h"
#include "testkit/service.h"
#include "testkit/support.h"

namespace tundro {
namespace {

using json = nlohmann::json;
using testkit::api_of;
using testkit::seed_with;

constexpr const char* kUuid1 = "00000000-0000-0000-0000-000000000001";
constexpr const char* kUuid2 = "00000000-0000-0000-0000-000000000002";
constexpr const char* kUuid3 = "00000000-0000-0000-0000-000000000003";
// One gibibyte, announced as a length but made block by block, so it is never held in memory.
constexpr std::uint64_t kWhole = std::uint64_t{1} << 30;

// Where signed addresses lead: one path per kind of answer to "Range: bytes=0-0".
class FileServer {
  public:
    // Registers every handler before the listening thread starts, then returns only once the
    // server is running.
    FileServer() {
        // Ranges are the handlers' business here, not the library's.
        server_.set_pre_routing_handler([](const httplib::Request& req, httplib::Response&) {
            // The library would otherwise apply the parsed ranges to the answers itself. Clearing
            // them leaves the header alone, so handlers can still read it. The cast is needed
            // because the request arrives as const.
            const_cast<httplib::Request&>(req).ranges.clear();
            return httplib::Server::HandlerResponse::Unhandled;
        });
        // The number in the path becomes the total size: /range/1234 answers "bytes 0-0/1234".
        server_.Get(R"(/range/(\d+))", [this](const httplib::Request& req, httplib::Response& res) {
            last_range = req.get_header_value("Range");
            res.status = 206;
            res.set_header("Content-Range", "bytes 0-0/" + req.matches[1].str());
            res.set_content("x", "application/octet-stream");
        });
        server_.Get("/star", [](const httplib::Request&, httplib::Response& res) {
            res.status = 206;
            // A valid partial answer whose total is unknown, so no size can be read from it.
            res.set_header("Content-Range", "bytes 0-0/*");
            res.set_content("x", "application/octet-stream");
        });
        server_.Get("/chunked", [](const httplib::Request&, httplib::Response& res) {
            // Chunked, so there is no length header; the three bytes sent must not be taken for a
            // size.
            res.set_chunked_content_provider("application/octet-stream",
                                             [](std::size_t, httplib::DataSink& sink) {
                                                 sink.write("abc", 3);
                                                 sink.done();
                                                 return true;
                                             });
        });
        server_.Get("/redirect", [](const httplib::Request&, httplib::Response& res) {
            // The target would answer with a size of 5, so a followed redirect would show up as a
            // size instead of an error.
            res.set_redirect("/range/5", 302);
        });
        for (const auto& [path, status] : {std::pair{"/unsatisfiable", 416},
                                           {"/gone", 404},
                                           {"/denied", 403},
                                           {"/busy", 503},
                                           {"/slow", 429}}) {
            // Captures status by value, since the loop variable is gone by the time a request
            // comes in.
            server_.Get(path, [status](const httplib::Request&, httplib::Response& res) {
                res.status = status;
            });
        }
        // Ignores the range and would send a whole gigabyte.
        server_.Get("/whole", [this](const httplib::Request&, httplib::Response& res) {
            res.set_content_provider(
                kWhole, "application/octet-stream",
                [this](std::size_t, std::size_t length, httplib::DataSink& sink) {
                    // One 64 KiB block is reused for every write; the last piece is cut to the
                    // length still due.
                    static const std::string block(1 << 16, 'z');
                    const std::size_t n = std::min(length, block.size());
                    // A failed write means the client has hung up. Returning here ends the answer
                    // and leaves that block out of served.
                    if (!sink.write(block.data(), n)) return false;
                    served += n;
                    return true;
                });
        });
        // The system picks a free port, so test runs side by side don't collide. Binding before
        // the thread starts means url already has the port.
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        // Without this wait, a test's first request or an early stop could come before the server
        // is ready.
        while (!server_.is_running())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ~FileServer() {
        // Makes the listening call return; without it the join below would wait for ever.
        server_.stop();
        thread_.join();
    }

    std::string url(const std::string& path) const {
        return "http://127.0.0.1:" + std::to_string(port_) + path;
    }

    // Atomic because the server's threads add to it while the test reads it.
    std::atomic<std::uint64_t> served{0};
    std::string last_range;

  private:
    httplib::Server server_;
    int port_ = 0;
    std::thread thread_;
};

class AssetSignTest : public testkit::StandinTest {
  protected:
    json seed() const override { return seed_with(); }

    void answer(const std::string& action, int status, json body) {
        standin().state().write([&](json& model) {
            model["free"]["media_answers"][action] = {{"status", status},
                                                      {"body", std::move(body)}};
        });
    }

    AssetFiles selection(std::vector<AssetItem> items) {
        return AssetFiles::create(api_of(standin()), std::move(items)).value();
    }

    static AssetItem media(const char* id, const char* name = "") {
        return AssetItem::media(id, name).value();
    }

    std::vector<testkit::LogEntry> media_calls() {
        return standin().log().find("POST", "/functions/v1/media");
    }

    FileServer files_;
};

// The two errors expected most often. The exact text counts, since the tests compare whole errors
// and not only their kinds.
const LinkError kGone = LinkError::Message{std::string(assets::kGone)};
const LinkError kNoSize = LinkError::BadAnswer{"the file's size"};

// Signs the same file once per kind of probe answer. A total in Content-Range gives the size, a
// missing file or a refusal reads as gone, and 503 and 429 become Trouble, which link_call in the
// download engine waits out.
TEST_F(AssetSignTest, ProbeAnswerDecidesTheSize) {
    struct Case {
        std::string path;
        std::expected<std::uint64_t, LinkError> size;
    };
    // For 416 the expected size is 0: an empty file has no first byte, so the probe's range can't
    // be satisfied.
    const Case cases[] = {
        {"/range/1234", 1234},
        {"/star", std::unexpected(kNoSize)},
        {"/chunked", std::unexpected(kNoSize)},
        {"/redirect", std::unexpected(kNoSize)},  // redirects are not followed
        {"/unsatisfiable", 0},
        {"/gone", std::unexpected(kGone)},
        {"/denied", std::unexpected(kGone)},
        {"/busy", std::unexpected(LinkError::Trouble{503, "storage"})},
        {"/slow", std::unexpected(LinkError::Trouble{429, "storage"})},
    };
    const auto files = selection({media(kUuid1)});
    for (const auto& c : cases) {
        answer("download-url", 200, {{"url", files_.url(c.path)}, {"filename", "clip.mov"}});
        const auto signed_file = files.sign(fileref::FileRef::Media{kUuid1});
        if (c.size) {
            ASSERT_TRUE(signed_file.has_value()) << c.path << ": " << signed_file.error().message();
            EXPECT_EQ(signed_file->size, *c.size) << c.path;
        } else {
            ASSERT_FALSE(signed_file.has_value()) << c.path;
            EXPECT_EQ(signed_file.error(), c.size.error()) << c.path;
        }
    }
    // Recorded by the /range/1234 case, the only one here that reaches that handler.
    EXPECT_EQ(files_.last_range, "bytes=0-0");
    // Compares the whole body, so an extra field in the request would fail the test too.
    EXPECT_EQ(json::parse(media_calls().back().body),
              (json{{"action", "download-url"}, {"mediaAssetId", kUuid1}}));
}

// The answer to the probe is a plain 200 announcing the full length. The size must come from that
// announcement and the connection must be dropped early: the limit below, kWhole / 16, is 64 MiB.
TEST_F(AssetSignTest, ServerThatIgnoresTheRangeIsNotReadToTheEnd) {
    answer("download-url", 200, {{"url", files_.url("/whole")}});
    const auto signed_file = selection({media(kUuid1)}).sign(fileref::FileRef::Media{kUuid1});
    ASSERT_TRUE(signed_file.has_value()) << signed_file.error().message();
    EXPECT_EQ(signed_file->size, kWhole);
    // Only what fits in the sockets' buffers may have left the server.
    EXPECT_LT(files_.served.load(), kWhole / 16);
}

// Relies on nothing listening on port 9 of this machine. The media function itself answers here,
// so the Network error can only come from the probe.
TEST_F(AssetSignTest, UnreachableAddressIsNoConnection) {
    answer("download-url", 200, {{"url", "http://127.0.0.1:9/x"}});
    EXPECT_EQ(selection({media(kUuid1)}).sign(fileref::FileRef::Media{kUuid1}).error(),
              LinkError(LinkError::Network{}));
}

// Answers of the media function that give no address to probe, each with its own error, so that
// callers can tell a wait from a final refusal.
TEST_F(AssetSignTest, DownloadUrlAnswers) {
    const auto files = selection({media(kUuid1)});
    // A file still being prepared is Trouble with status 202, which link_call repeats after a wait
    // instead of failing the file.
    answer("download-url", 200, {{"status", "preparing"}});
    EXPECT_EQ(files.sign(fileref::FileRef::Media{kUuid1}).error(),
              LinkError(LinkError::Trouble{202, "preparing"}));
    // A url of the wrong type is a bad answer, not a missing file.
    answer("download-url", 200, {{"url", 5}});
    EXPECT_EQ(files.sign(fileref::FileRef::Media{kUuid1}).error(),
              LinkError(LinkError::BadAnswer{"download-url"}));
    answer("download-url", 404, {{"error", "not_found"}});
    EXPECT_EQ(files.sign(fileref::FileRef::Media{kUuid1}).error(), kGone);
    // Plain http is turned down for an outside host, while the other tests use it for the local
    // server.
    answer("download-url", 200, {{"url", "http://example.com/plain-http"}});
    EXPECT_TRUE(files.sign(fileref::FileRef::Media{kUuid1}).error().is<LinkError::BadAnswer>());
    // A reference to a revision is turned down with a message of its own, whatever the media
    // function would answer.
    EXPECT_EQ(files.sign(fileref::FileRef::Revision{"r1"}).error(),
              LinkError(LinkError::Message{"ORVEL Tundro can't download one of those files."}));
}

// An expiry in the past is treated like a missing one: -60 and 0 both give 300 seconds, while 7200
// is kept.
TEST_F(AssetSignTest, AddressLifetimeComesFromTheAnswerOrIsFiveMinutes) {
    const auto files = selection({media(kUuid1)});
    struct Case {
        std::int64_t expires_in;  // relative to now; 0: not sent
        std::int64_t lifetime;
    };
    for (const Case c : {Case{-60, 300}, Case{7200, 7200}, Case{0, 300}}) {
        // The one-byte file makes the probe succeed, so only the expiry differs between cases.
        json body{{"url", files_.url("/range/1")}};
        if (c.expires_in != 0) {
            body["expiresAt"] = *base::format_rfc3339(
                base::from_unix(base::unix_now() + c.expires_in), base::UtcSuffix::plus_zero);
        }
        answer("download-url", 200, body);
        // The clock is read on both sides of the call, because the exact second in which sign
        // reads it isn't known.
        const auto before = base::unix_now();
        const auto signed_file = files.sign(fileref::FileRef::Media{kUuid1});
        const auto after = base::unix_now();
        ASSERT_TRUE(signed_file.has_value());
        ASSERT_TRUE(signed_file->expires_at.has_value());
        // The expiry is always written with a numeric offset, also when sign fills it in itself.
        EXPECT_TRUE(signed_file->expires_at->ends_with("+00:00")) << *signed_file->expires_at;
        // One second of slack: the expiry sent was worked out before this clock reading, so the
        // second may have turned in between. If it was built at 999 and before is 1000, 7200
        // seconds end at 8199, which is before + 7200 - 1.
        EXPECT_GE(signed_file->expires_at_unix(), before + c.lifetime - 1);
        EXPECT_LE(signed_file->expires_at_unix(), after + c.lifetime);
    }
}

// Folders come from the item's name and the last part from the answer's filename, so "clip.mov"
// answered with "other.mov" lands as "other.mov". A ".." among the folders drops them all, "x"
// included, and an empty filename becomes "file".
TEST_F(AssetSignTest, PathKeepsTheItemsSafeFolders) {
    struct Case {
        const char* item_name;
        const char* filename;
        std::string path;
        std::string name;
    };
    const Case cases[] = {
        {"Shots/Day 1/clip.mov", "clip.mov", "Shots/Day 1/clip.mov", "clip.mov"},
        {"../x/clip.mov", "clip.mov", "clip.mov", "clip.mov"},
        {"clip.mov", "other.mov", "other.mov", "other.mov"},
        {"A/b.mov", "", "A/file", "file"},
    };
    for (const auto& c : cases) {
        answer("download-url", 200, {{"url", files_.url("/range/7")}, {"filename", c.filename}});
        const auto files = selection({media(kUuid1, c.item_name)});
        const auto signed_file = files.sign(fileref::FileRef::Media{kUuid1});
        ASSERT_TRUE(signed_file.has_value()) << c.item_name;
        EXPECT_EQ(signed_file->path, c.path) << c.item_name;
        EXPECT_EQ(signed_file->name, c.name) << c.item_name;
        EXPECT_EQ(signed_file->kind, "original");
        // There is no grant to keep: a selected file is renewed by signing it again.
        EXPECT_EQ(signed_file->grant, "");
        EXPECT_EQ(signed_file->file, fileref::FileRef(fileref::FileRef::Media{kUuid1}));
        EXPECT_EQ(signed_file->file_ref(), fileref::FileRef(fileref::FileRef::Media{kUuid1}));
    }
}

// Stored objects use a different action, which takes and returns lists. Only the last part of the
// object's path becomes the name; its folders "a/b" don't reach the local path.
TEST_F(AssetSignTest, StoredObjectIsAskedForByPathAndNamedFromIt) {
    const auto item = AssetItem::stored("media", "a/b/c.mov", "").value();
    const auto files = selection({item});
    // The first entry has another name and leads to a 404, so picking by position instead of by
    // name would fail the test.
    answer("file-urls", 200,
           {{"urls",
             {{{"name", "a/b/other.mov"}, {"url", files_.url("/gone")}},
              {{"name", "a/b/c.mov"}, {"url", files_.url("/range/99")}}}}});
    const auto signed_file = files.sign(item.file);
    ASSERT_TRUE(signed_file.has_value()) << signed_file.error().message();
    EXPECT_EQ(signed_file->name, "c.mov");
    EXPECT_EQ(signed_file->path, "c.mov");
    EXPECT_EQ(signed_file->size, 99u);
    // The object is asked for by its full path, but "download" carries only the file name.
    EXPECT_EQ(json::parse(media_calls().back().body), (json{{"action", "file-urls"},
                                                            {"bucket", "media"},
                                                            {"names", {"a/b/c.mov"}},
                                                            {"expiresIn", 3600},
                                                            {"download", "c.mov"}}));
    // Read after signing, so the expiry counts from a slightly earlier moment; five seconds allow
    // for the time the call took.
    const auto before = base::unix_now();
    EXPECT_GE(signed_file->expires_at_unix(), before + 3600 - 5);

    // An empty list, an object in place of the list, an address that isn't text and no "urls" at
    // all are each read as the file being gone.
    for (const json& missing :
         {json{{"urls", json::array()}}, json{{"urls", json::object()}},
          json{{"urls", {{{"name", "a/b/c.mov"}, {"url", 1}}}}}, json::object()}) {
        answer("file-urls", 200, missing);
        EXPECT_EQ(files.sign(item.file).error(), kGone) << missing.dump();
    }
}

// Covers what a batch does when some or all of its files can't be signed: gone files are left out
// quietly, while trouble becomes the answer only if no file could be signed.
TEST_F(AssetSignTest, BatchLeavesOutFilesTheServiceNoLongerHas) {
    const auto files = selection({media(kUuid1), media(kUuid2), media(kUuid3)});
    answer("download-url", 404, {{"error", "not_found"}});
    // All three files are gone, yet the batch succeeds with an empty list.
    const auto empty = files.download_batch({BatchRequest::All{}});
    ASSERT_TRUE(empty.has_value()) << empty.error().message();
    EXPECT_TRUE(empty->files.empty());
    // The whole selection comes in one page, so collect has no cursor to follow and no limit to
    // apply.
    EXPECT_FALSE(empty->truncated || empty->cursor || empty->max_ranges);

    // The first file meets trouble; the others still come, in selection order.
    answer("download-url", 200, {{"url", files_.url("/range/3")}});
    // The test counts on the fault hitting a single call: signing the first file gets the 503 and
    // the next two go through.
    testkit::Fault trouble;
    trouble.kind = testkit::FaultKind::Status;
    trouble.status = 503;
    trouble.path = "/functions/v1/media";
    standin().add_fault(trouble);
    const auto rest = files.download_batch({BatchRequest::All{}});
    ASSERT_TRUE(rest.has_value()) << rest.error().message();
    // Two files and no error: the first file's trouble must not cost the others their addresses.
    ASSERT_EQ(rest->files.size(), 2u);
    EXPECT_EQ(rest->files[0].file_ref(), fileref::FileRef(fileref::FileRef::Media{kUuid2}));
    EXPECT_EQ(rest->files[1].file_ref(), fileref::FileRef(fileref::FileRef::Media{kUuid3}));

    // Named items only; when nothing signs, the first refusal is the answer.
    const auto one = files.download_batch({BatchRequest::Items{{fileref::FileRef::Media{kUuid3}}}});
    ASSERT_TRUE(one.has_value());
    ASSERT_EQ(one->files.size(), 1u);
    // Unlike the 404 above, nothing is known to be gone here. An empty batch would make collect
    // count named files as gone, so the trouble has to come back as an error that can be waited
    // out.
    answer("download-url", 200, {{"status", "preparing"}});
    EXPECT_EQ(files.download_batch({BatchRequest::Cursor{"ignored"}}).error(),
              LinkError(LinkError::Trouble{202, "preparing"}));
}

}  // namespace
}  // namespace tundro
