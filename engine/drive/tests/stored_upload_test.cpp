#include "engine/drive/stored_upload.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "testkit/support.h"

namespace tundro::drive::livedrive {
namespace {

using json = nlohmann::json;
constexpr std::uint64_t MiB = 1 << 20;

// Hands out the one token that seed() registers for user u1, so calls made with it are accepted.
struct FixedToken : AccessToken {
    std::expected<std::string, SendError> token() override { return "tok"; }
    void refused(std::string_view) override {}
};

// A stand-in whose stored-file actions plan with the given sizes; `scripted` replaces the
// answer of "file-upload" (and "file-upload-parts" answers with no addresses then).
json seed(std::uint64_t single_max, std::uint64_t part_size, std::uint64_t initial_parts,
          const std::optional<json>& scripted = std::nullopt) {
    json s = {{"tokens", {{{"token", "tok"}, {"user_id", "u1"}, {"expires_in", 3600}}}},
              {"free",
               {{"stored_files",
                 {{"single_max", single_max},
                  {"part_size", part_size},
                  {"initial_parts", initial_parts}}}}}};
    if (scripted) {
        s["free"]["media_answers"]["file-upload"] = {{"status", 200}, {"body", *scripted}};
        s["free"]["media_answers"]["file-upload-parts"] = {{"status", 200},
                                                           {"body", {{"parts", json::array()}}}};
    }
    return s;
}

// The path pattern covers addresses under u1, the user that seed() sets up, so the fault hits the
// byte uploads and leaves the media calls alone.
testkit::Fault forbidden_put() {
    testkit::Fault f;
    f.method = "PUT";
    f.path = "/u1/*";
    f.status = 403;
    return f;
}

class StoredUpload : public ::testing::Test {
  protected:
    // May be called repeatedly in one test: the new server has an empty log and store, and the
    // client is rebuilt because it holds the server's address.
    void start(const json& s) {
        standin_ = testkit::start_standin(s);
        ASSERT_NE(standin_, nullptr);
        api_.emplace(Endpoints{standin_->base_url(), "sb_publishable_standin", true},
                     std::make_shared<FixedToken>());
    }

    // A file of `size` bytes whose content tells offsets apart.
    StoredFile file(std::uint64_t size, std::uint64_t claimed) {
        const auto path = dir_ / "doc.bin";
        std::ofstream out(path, std::ios::binary);
        content_.resize(size);
        // i * 7 alone repeats every 256 bytes, so i / 4096 shifts the pattern once per 4 KiB.
        // Parts starting at 0, 10240 and 20480 begin with 0, 2 and 5, so swapped parts would not
        // compare equal.
        for (std::uint64_t i = 0; i < size; ++i)
            content_[i] = static_cast<char>((i * 7 + i / 4096) & 0xFF);
        out.write(content_.data(), static_cast<std::streamsize>(size));
        // The claimed size goes out separately from the real one, which lets a test pretend the
        // file has shrunk. The stream closes on return, so the bytes are written before the caller
        // uploads.
        return StoredFile{"Notes.pdf", path, claimed, "application/pdf"};
    }

    std::expected<void, SendError> put(const StoredFile& f) {
        return put_stored_file(*api_, http_, f);
    }

    std::vector<testkit::LogEntry> calls(std::string_view action) const {
        std::vector<testkit::LogEntry> out;
        for (auto& e : standin_->requests()) {
            // The path is checked before the body is parsed, since PUT bodies are raw file bytes
            // and parsing them as JSON would throw.
            if (e.path != "/functions/v1/media") continue;
            if (json::parse(e.body).value("action", "") == action) out.push_back(e);
        }
        return out;
    }

    std::vector<testkit::LogEntry> puts() const {
        std::vector<testkit::LogEntry> out;
        for (auto& e : standin_->requests()) {
            if (e.method == "PUT") out.push_back(e);
        }
        return out;
    }

    // The assembled object of the only upload.
    std::string stored() {
        const auto rows = standin_->state().rows("stored_files");
        // The failure texts are returned in place of the bytes, so a mismatch with content_ says
        // which stage was not reached.
        if (rows.size() != 1) return "(no upload)";
        const auto obj =
            standin_->store().object("project-documents/" + rows[0]["fileId"].get<std::string>());
        if (!obj) return "(not completed)";
        std::string bytes(obj->size, '\0');
        obj->read(0, bytes);
        return bytes;
    }

    // Members are destroyed in reverse order, so the HTTP client and the API object go before the
    // server, and the temporary folder goes last.
    testkit::TempDir dir_;
    std::unique_ptr<testkit::Standin> standin_;
    std::optional<SendApi> api_;
    base::HttpClient http_{SendApi::http_options()};
    std::string content_;
};

// 1000 bytes are under the 1 MiB single limit, so one PUT carries the whole file.
TEST_F(StoredUpload, SingleUsesTheServicesContentType) {
    start(seed(MiB, MiB, 3));
    const auto sent_ok = put(file(1000, 1000));
    ASSERT_TRUE(sent_ok.has_value()) << sent_ok.error().message();
    const auto opened = calls("file-upload");
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_EQ(
        json::parse(opened[0].body),
        json::parse(
            R"({"action":"file-upload","batched":true,"bucket":"project-documents","contentType":"application/pdf","name":"Notes.pdf","sizeBytes":1000})"));
    const auto sent = puts();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].header("content-type"), "application/pdf");
    // The PUT to the storage address must carry neither the session token nor the API key; those
    // belong to the media calls.
    EXPECT_EQ(sent[0].header("Authorization"), "");
    EXPECT_EQ(sent[0].header("apikey"), "");
    EXPECT_EQ(calls("file-complete").size(), 1u);
    EXPECT_EQ(stored(), content_);
}

TEST_F(StoredUpload, PartsAtTheirOffsets) {
    // 25 "MiB" in parts of 10: 10, 10 and 5, scaled down to KiB to stay quick.
    start(seed(0, 10 * 1024, 3));
    // A single limit of 0 forces parts. 25600 bytes in parts of 10240 make three, the last of
    // 5120, and since three addresses come with the opening answer no further ones are requested.
    const auto sent_ok = put(file(25 * 1024, 25 * 1024));
    ASSERT_TRUE(sent_ok.has_value()) << sent_ok.error().message();
    const auto sent = puts();
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[0].body_size, 10u * 1024);
    EXPECT_EQ(sent[1].body_size, 10u * 1024);
    EXPECT_EQ(sent[2].body_size, 5u * 1024);
    EXPECT_EQ(sent[0].header("content-type"), "");
    EXPECT_TRUE(calls("file-upload-parts").empty());
    EXPECT_EQ(stored(), content_);
}

TEST_F(StoredUpload, AsksForAddressesInBatchesOf100) {
    struct Case {
        std::uint64_t parts;
        std::uint64_t initial;
        std::vector<std::vector<int>> wants;  // first and last of each want list
    };
    // Part numbers start at 1. 250 parts with no initial addresses take three requests, the last
    // for 50; 5 parts with 3 known take one request for parts 4 and 5.
    const std::vector<Case> cases = {
        {250, 0, {{1, 100}, {101, 200}, {201, 250}}},
        {5, 3, {{4, 5}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.parts);
        start(seed(0, 16, c.initial));
        const auto sent = put(file(c.parts * 16, c.parts * 16));
        ASSERT_TRUE(sent.has_value()) << sent.error().message();
        const auto asked = calls("file-upload-parts");
        ASSERT_EQ(asked.size(), c.wants.size());
        for (std::size_t i = 0; i < asked.size(); ++i) {
            const auto want = json::parse(asked[i].body)["want"];
            EXPECT_EQ(want.front(), c.wants[i][0]);
            EXPECT_EQ(want.back(), c.wants[i][1]);
            // The length together with both ends shows that the list has no gaps: 201 to 250 must
            // hold 50 numbers.
            EXPECT_EQ(want.size(), static_cast<std::size_t>(c.wants[i][1] - c.wants[i][0] + 1));
        }
        EXPECT_EQ(puts().size(), c.parts);
        EXPECT_EQ(stored(), content_);
    }
}

TEST_F(StoredUpload, RefusalsAndAbandons) {
    struct Case {
        const char* name;
        std::optional<json> answer;  // the scripted "file-upload" answer, or the real one
        std::optional<testkit::Fault> fault;
        std::uint64_t size;
        std::uint64_t claimed;
        std::string message;
        // True where the answer named a file id; without one there is nothing to abandon.
        bool abandoned;
    };
    const auto parts = [](std::uint64_t size, std::uint64_t count) {
        return json{{"fileId", "f1"}, {"mode", "parts"}, {"partSize", size}, {"partCount", count}};
    };
    // The part count must equal the size divided by the part size, rounded up: 40 bytes in parts
    // of 16 need 3, so 2 and 4 are both refused. The 20,000 one-byte parts and the single 6 GiB
    // part do match their sizes, so only the separate bounds can refuse them. The last case claims
    // 40 bytes but has 20, so the second part runs out after 4.
    const std::vector<Case> cases = {
        {"no fileId",
         json{{"mode", "single"}, {"url", "https://x/u"}},
         {},
         10,
         10,
         "Unexpected answer from ORVEL: file-upload: fileId",
         false},
        {"single without url",
         json{{"fileId", "f1"}, {"mode", "single"}},
         {},
         10,
         10,
         "Unexpected answer from ORVEL: file-upload: url",
         true},
        {"no part size",
         json{{"fileId", "f1"}, {"mode", "parts"}},
         {},
         10,
         10,
         "Unexpected answer from ORVEL: file-upload: partSize",
         true},
        {"zero parts for a file with bytes",
         parts(16, 0),
         {},
         10,
         10,
         "Unexpected answer from ORVEL: file-upload: partCount",
         true},
        {"too few parts",
         parts(16, 2),
         {},
         40,
         40,
         "Unexpected answer from ORVEL: file-upload: partCount",
         true},
        {"too many parts",
         parts(16, 4),
         {},
         40,
         40,
         "Unexpected answer from ORVEL: file-upload: partCount",
         true},
        {"a part size so small that the parts pass the bound",
         parts(1, 20'000),
         {},
         20'000,
         20'000,
         "Unexpected answer from ORVEL: file-upload: partCount",
         true},
        {"part size past the bound",
         parts(6ull << 30, 1),
         {},
         40,
         40,
         "Unexpected answer from ORVEL: file-upload: partCount",
         true},
        {"no address for a part",
         parts(16, 1),
         {},
         10,
         10,
         "Unexpected answer from ORVEL: file-upload-parts",
         true},
        {"plain http part address",
         json{{"fileId", "f1"},
              {"mode", "parts"},
              {"partSize", 16},
              {"partCount", 1},
              {"parts", {{{"partNumber", 1}, {"url", "http://example.com/u"}}}}},
         {},
         10,
         10,
         "Unexpected answer from ORVEL: a part URL",
         true},
        {"part refused", std::nullopt, forbidden_put(), 40, 40,
         "ORVEL refused the upload (put_failed).", true},
        {"file shorter than its size", std::nullopt, {}, 20, 40, "", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The 100 initial addresses cover the unscripted cases, which need 3, so they get as far
        // as sending bytes.
        start(seed(0, 16, 100, c.answer));
        // Added after start(), because start() replaces the server and a fault set earlier would
        // be lost with it.
        if (c.fault) standin_->add_fault(*c.fault);
        const auto got = put(file(c.size, c.claimed));
        ASSERT_FALSE(got.has_value());
        if (!c.message.empty()) {
            EXPECT_EQ(got.error().message(), c.message);
        } else {
            // Just the fixed beginning of the read error is compared.
            EXPECT_TRUE(got.error().message().starts_with("Unexpected answer from ORVEL: read: "))
                << got.error().message();
        }
        EXPECT_EQ(calls("file-abandon").size(), c.abandoned ? 1u : 0u);
        EXPECT_TRUE(calls("file-complete").empty());
    }
}

}  // namespace
}  // namespace tundro::drive::livedrive
