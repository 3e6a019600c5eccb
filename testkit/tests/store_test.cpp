#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "testkit/support.h"

namespace testkit {
namespace {

using nlohmann::json;

constexpr std::uint64_t kSize = 1'000'003;  // odd, so ranges cross word boundaries

// The length of the string tells generate() how many bytes to make, starting at offset 0. The same
// seed gives the same bytes, so the result can stand for what the server should send.
std::string whole(std::uint64_t seed, std::uint64_t size) {
    std::string out(size, '\0');
    generate(seed, 0, out);
    return out;
}

class StoreTest : public StandinTest {
  protected:
    json seed() const override {
        return {{"files", json::array({{{"key", "big"}, {"size", kSize}, {"seed", 7}},
                                       {{"key", "small"}, {"text", "hello world\n"}},
                                       {{"key", "empty"}, {"text", ""}}})}};
    }
    // The path of a signed address on this stand-in.
    std::string path(const std::string& url) { return url.substr(standin().base_url().size()); }
    httplib::Result get(const std::string& url, const std::string& range = {}) {
        httplib::Client cli(standin().base_url());
        httplib::Headers h;
        if (!range.empty()) h.emplace("Range", range);
        return cli.Get(path(url), h);
    }
};

// Ranged downloads depend on this: bytes made from the middle must equal those cut from the whole.
// The pair {3, 8} covers bytes 3 to 10, {4095, 1} is the last byte and {8, 0} asks for nothing.
TEST(Generate, AnyRangeIsTheSliceOfTheWhole) {
    const auto all = whole(42, 4096);
    for (const auto& [off, len] : std::vector<std::pair<std::size_t, std::size_t>>{
             {0, 4096}, {1, 7}, {3, 8}, {5, 1000}, {4088, 8}, {4095, 1}, {8, 0}}) {
        std::string part(len, '\0');
        generate(42, off, part);
        EXPECT_EQ(part, all.substr(off, len)) << off << "+" << len;
    }
    // Without this, a generator that ignored its seed would pass the loop above.
    EXPECT_NE(whole(43, 64), all.substr(0, 64));
}

TEST_F(StoreTest, RangesAnswerTheRightBytesAndHeaders) {
    const auto all = whole(7, kSize);
    const auto url = standin().sign("big");
    struct Case {
        std::string range;
        int status;
        // Both ends are inclusive, as in the Range header, so the length is last - first + 1: 5-99
        // is 95 bytes.
        std::uint64_t first, last;  // expected bytes when 200/206
        std::string content_range;
    };
    const std::string total = "/" + std::to_string(kSize);
    // An end past the object is clipped, so 1000000-2000000 answers the last three bytes. A start
    // equal to the size is already one past the last byte and gets 416, with the size but no range
    // in the header.
    const std::vector<Case> cases{
        {"", 200, 0, kSize - 1, ""},
        {"bytes=0-0", 206, 0, 0, "bytes 0-0" + total},
        {"bytes=5-99", 206, 5, 99, "bytes 5-99" + total},
        {"bytes=999000-", 206, 999000, kSize - 1, "bytes 999000-1000002" + total},
        {"bytes=-10", 206, kSize - 10, kSize - 1, "bytes 999993-1000002" + total},
        {"bytes=1000000-2000000", 206, 1000000, kSize - 1, "bytes 1000000-1000002" + total},
        {"bytes=" + std::to_string(kSize) + "-", 416, 0, 0, "bytes */" + std::to_string(kSize)},
        {"bytes=0-1,5-6", 200, 0, kSize - 1, ""},  // several ranges: the whole object
    };
    std::string etag;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.range);
        const auto res = get(url, c.range);
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, c.status);
        EXPECT_EQ(res->get_header_value("Content-Range"), c.content_range);
        // A refused range has no object bytes to compare.
        if (c.status == 416) continue;
        EXPECT_EQ(res->body, all.substr(c.first, c.last - c.first + 1));
        EXPECT_EQ(res->get_header_value("Content-Length"), std::to_string(res->body.size()));
        EXPECT_EQ(res->get_header_value("Accept-Ranges"), "bytes");
        const auto tag = res->get_header_value("ETag");
        EXPECT_TRUE(tag.size() > 2 && tag.front() == '"' && tag.back() == '"') << tag;
        // The first answer sets the tag that the later ones, whole or partial, must repeat.
        if (etag.empty()) etag = tag;
        EXPECT_EQ(tag, etag) << "the ETag changed between requests";
    }
}

TEST_F(StoreTest, HeadAnswersHeadersWithoutBody) {
    httplib::Client cli(standin().base_url());
    const auto url = standin().sign("big");
    const auto head = cli.Head(path(url));
    ASSERT_TRUE(head);
    EXPECT_EQ(head->status, 200);
    // The length is that of the body a GET would send, although none follows.
    EXPECT_EQ(head->get_header_value("Content-Length"), std::to_string(kSize));
    EXPECT_TRUE(head->body.empty());
    const auto got = get(url, "bytes=0-0");
    ASSERT_TRUE(got);
    EXPECT_EQ(head->get_header_value("ETag"), got->get_header_value("ETag"));
}

TEST_F(StoreTest, GivenAndEmptyObjects) {
    // Byte 6 is the "w" of the 12-byte text, so the open range gives the last six bytes.
    auto res = get(standin().sign("small"), "bytes=6-");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 206);
    EXPECT_EQ(res->body, "world\n");
    res = get(standin().sign("empty"));
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->body, "");
    EXPECT_EQ(res->get_header_value("Content-Length"), "0");
    // An empty object has no byte 0, so even the widest range cannot be met, while the plain
    // request above succeeds.
    res = get(standin().sign("empty"), "bytes=0-");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 416);
}

TEST_F(StoreTest, AddressesExpireAndUnknownOnesAreNotFound) {
    const auto url = standin().sign("small", std::chrono::seconds(60));
    auto res = get(url);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);

    standin().state().advance(std::chrono::seconds(61));
    res = get(url);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 403);
    EXPECT_NE(res->body.find("expired"), std::string::npos);

    // A fresh signature works again; so does the store's own expire().
    const auto fresh = standin().sign("small", std::chrono::seconds(60));
    EXPECT_EQ(get(fresh)->status, 200);
    // The store knows an address by its token, the part after the last slash.
    standin().store().expire(fresh.substr(fresh.rfind('/') + 1));
    EXPECT_EQ(get(fresh)->status, 403);

    // A token that was never issued is 404, while an expired one is still recognised and gets 403.
    EXPECT_EQ(get(standin().base_url() + "/d1/nosuchtoken")->status, 404);
    // Signing does not check that the object exists; the download does.
    EXPECT_EQ(get(standin().sign("no-such-object"))->status, 404);
    // A signed address of an object that went away.
    const auto gone = standin().sign("small");
    standin().store().erase("small");
    EXPECT_EQ(get(gone)->status, 404);
}

TEST_F(StoreTest, PartUploadsAnswerMd5AndAssembleTheObject) {
    auto& store = standin().store();
    const auto id = store.create_upload("uploaded");
    // The first part is 70000 bytes and the second 11, so the second must fill bytes 70000 to
    // 70010 of the object; the last check reads just that range.
    const std::vector<std::string> parts{std::string(70000, 'a'), "second part", "3"};
    httplib::Client cli(standin().base_url());
    // Uploaded out of order: assembly goes by part number.
    for (const std::uint32_t n : {2u, 1u, 3u}) {
        // Part numbers start at 1, hence the n - 1 when indexing the texts.
        const auto url = standin().sign_part(id, n);
        const auto res = cli.Put(path(url), parts[n - 1], "application/octet-stream");
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 200);
        EXPECT_EQ(res->get_header_value("ETag"), "\"" + md5_hex(parts[n - 1]) + "\"");
    }
    ASSERT_EQ(store.parts(id).size(), 3u);
    std::map<std::uint32_t, std::string> tags;
    for (const auto& p : store.parts(id))
        tags[p.number] = p.etag;
    // One wrong tag must refuse the completion and leave the upload as it was, because the same id
    // is completed with the right tags next.
    auto bad = tags;
    bad[2] = "\"00\"";
    EXPECT_FALSE(store.complete(id, bad));

    const auto md5 = store.complete(id, tags);
    ASSERT_TRUE(md5) << md5.error().message();
    // The digest is that of the joined bytes, not one made from the parts' digests.
    EXPECT_EQ(*md5, md5_hex(parts[0] + parts[1] + parts[2]));
    EXPECT_EQ(store.md5("uploaded"), md5);
    EXPECT_FALSE(store.has_upload(id));
    // The assembled object is served like any other.
    EXPECT_EQ(get(standin().sign("uploaded"), "bytes=70000-70010")->body, "second part");
}

// Completions of one upload at once (a retried completion, two file tasks) assemble it once:
// each sees the one object, none is told the upload is gone.
TEST_F(StoreTest, SimultaneousCompletionsAssembleOnce) {
    auto& store = standin().store();
    const auto id = store.create_upload("twice");
    // Four parts of 4 MiB give the assembly enough work for the calls below to overlap.
    for (std::uint32_t n = 1; n <= 4; ++n)
        ASSERT_TRUE(store.put_part(id, n, whole(n, 4 << 20)).has_value());
    constexpr int kCallers = 6;
    // Sized before the threads start, so each caller writes its own element and needs no lock.
    std::vector<std::expected<std::string, StoreError>> digests(kCallers);
    std::vector<std::shared_ptr<const Object>> seen(kCallers);
    {
        // The closing brace of this block joins the threads, so the results are read only after
        // all have finished. The counter is declared before the threads and therefore outlives
        // them.
        std::atomic<int> ready = 0;
        std::vector<std::jthread> callers;
        for (int i = 0; i < kCallers; ++i) {
            callers.emplace_back([&, i] {
                ++ready;
                // Holds everyone back until the last thread has started, so the completions begin
                // as close together as possible.
                while (ready < kCallers)
                    std::this_thread::yield();
                digests[i] = store.complete(id);
                seen[i] = store.object("twice");
            });
        }
    }
    for (int i = 0; i < kCallers; ++i) {
        ASSERT_TRUE(digests[i].has_value()) << i << ": " << digests[i].error().message();
        EXPECT_EQ(*digests[i], *digests[0]);
        // Compares pointers, not contents: a second assembly with equal bytes would still fail.
        EXPECT_EQ(seen[i], seen[0]) << "the object was assembled again for caller " << i;
    }
    EXPECT_EQ(store.md5("twice"), digests[0]);
}

// The log holds part bodies as they came; read over HTTP it is still JSON.
TEST_F(StoreTest, TheLogOfABinaryPartReadsAsJson) {
    const auto id = standin().store().create_upload("bin");
    httplib::Client cli(standin().base_url());
    // The length is given because the text holds a zero byte, where a plain literal would end.
    const std::string bytes("a\xff\xfe\0b", 5);
    ASSERT_EQ(cli.Put(path(standin().sign_part(id, 1)), bytes, "application/octet-stream")->status,
              200);
    const auto res = cli.Get("/__standin/log");
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200);
    const auto log = json::parse(res->body, nullptr, false);
    ASSERT_TRUE(log.is_array());
    const auto put = std::ranges::find(log, json("PUT"), [](const json& e) { return e["method"]; });
    ASSERT_NE(put, log.end());
    // The bytes ff and fe are not valid UTF-8, and each becomes the three-byte replacement
    // character: 1 + 3 + 3 + 1 + 1 = 9. The logged size still counts the five bytes that arrived.
    EXPECT_EQ((*put)["body"], std::string("a\xef\xbf\xbd\xef\xbf\xbd\0b", 9));
    EXPECT_EQ((*put)["body_size"], 5);
}

TEST_F(StoreTest, PartUploadRefusals) {
    httplib::Client cli(standin().base_url());
    const auto id = standin().store().create_upload("x");
    // A negative lifetime makes an address that has expired before its first use.
    const auto expired = standin().sign_part(id, 1, std::chrono::seconds(-1));
    EXPECT_EQ(cli.Put(path(expired), "x", "application/octet-stream")->status, 403);
    EXPECT_EQ(cli.Put("/u1/unknown", "x", "application/octet-stream")->status, 404);
    // A download address is no upload address, and the reverse.
    EXPECT_EQ(cli.Put(path(standin().sign("small")), "x", "text/plain")->status, 404);
    EXPECT_EQ(get(standin().sign_part(id, 1))->status, 404);
    // An upload that was given up.
    const auto url = standin().sign_part(id, 1);
    // The address was signed while the upload still existed, so the 404 comes from the abort and
    // not from a bad token.
    standin().store().abort(id);
    EXPECT_EQ(cli.Put(path(url), "x", "application/octet-stream")->status, 404);
}

TEST_F(StoreTest, Md5OfGeneratedObjectMatchesItsBytes) {
    // Nobody uploaded these bytes, so the store has to work out the digest from the seed and size.
    EXPECT_EQ(standin().store().md5("big"), md5_hex(whole(7, kSize)));
    EXPECT_EQ(standin().store().md5("small"), md5_hex("hello world\n"));
    EXPECT_FALSE(standin().store().md5("nothing"));
}

TEST_F(StoreTest, ReplacingAnObjectChangesItsEtag) {
    const auto url = standin().sign("small");
    const auto before = get(url)->get_header_value("ETag");
    // Both texts are 12 bytes long, so a tag made from the size alone would not change. The
    // address signed earlier names the key, not the content, and serves the new bytes.
    standin().store().put_bytes("small", "hello again\n");
    const auto res = get(url);
    EXPECT_EQ(res->body, "hello again\n");
    EXPECT_NE(res->get_header_value("ETag"), before);
    EXPECT_EQ(standin().store().md5("small"), md5_hex("hello again\n"));
}

}  // namespace
}  // namespace testkit
