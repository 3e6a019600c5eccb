// The updater against a feed served on 127.0.0.1: a signed package installs by replacing the
// installed file; every kind of bad feed or package fails the check and installs nothing.
#include "app/shell/updater.h"

#include <gtest/gtest.h>
#include <sodium.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <nlohmann/json.hpp>

#include "base/hash.h"
#include "testkit/http_server.h"

namespace tundro::shell {
namespace {

std::string b64(std::string_view s) {
    return base::base64(s);
}

// A minisign key pair made here, and signatures in minisign's own file format.
struct Signer {
    unsigned char pk[crypto_sign_PUBLICKEYBYTES];
    unsigned char sk[crypto_sign_SECRETKEYBYTES];
    // The key id is eight raw bytes. The comment line of the public key shows them in reverse, as
    // the hex digits of a little-endian number.
    std::string key_id = std::string("\x01\x02\x03\x04\x05\x06\x07\x08", 8);

    Signer() {
        // The library must be ready before keys are made. It returns 0 the first time and 1 when
        // it was already set up, and several signers are made in one run, so both are accepted.
        EXPECT_GE(sodium_init(), 0);
        crypto_sign_keypair(pk, sk);
    }

    // The build setting: Base64 of the whole public key file.
    std::string public_key() const {
        // The key line holds 2 bytes for the algorithm, 8 for the id and 32 for the key: 42 bytes,
        // or 56 characters in Base64.
        const std::string raw = "Ed" + key_id + std::string(reinterpret_cast<const char*>(pk), 32);
        return b64("untrusted comment: minisign public key 0807060504030201\n" + b64(raw) + "\n");
    }

    // Signs in either of two forms: "ED" signs a hash of the data, "Ed" the data itself. The id is
    // only written beside the signature and is not part of what is signed, so passing another id
    // gives a signature that is correct but labelled for a different key.
    std::string sign(std::string_view data, bool prehashed = true, std::string id = {}) const {
        if (id.empty()) id = key_id;
        std::string message(data);
        if (prehashed) {
            // The longest output of this hash is 64 bytes, BLAKE2b-512, which is what the
            // prehashed form of minisign signs.
            unsigned char h[crypto_generichash_BYTES_MAX];
            crypto_generichash(h, sizeof h, reinterpret_cast<const unsigned char*>(data.data()),
                               data.size(), nullptr, 0);
            message.assign(reinterpret_cast<const char*>(h), sizeof h);
        }
        unsigned char sig[crypto_sign_BYTES];
        crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(message.data()),
                             message.size(), sk);
        const std::string sig_text(reinterpret_cast<const char*>(sig), sizeof sig);
        const std::string trusted = "timestamp:1700000000\tfile:orvel-transfer";
        // The second signature covers the first one followed by the trusted comment, without its
        // "trusted comment: " label. This ties the comment to the signature, so neither can be
        // exchanged alone.
        const std::string global_msg = sig_text + trusted;
        unsigned char global[crypto_sign_BYTES];
        crypto_sign_detached(global, nullptr,
                             reinterpret_cast<const unsigned char*>(global_msg.data()),
                             global_msg.size(), sk);
        const std::string file = "untrusted comment: signature from minisign secret key\n" +
                                 b64((prehashed ? "ED" : "Ed") + id + sig_text) +
                                 "\ntrusted comment: " + trusted + "\n" +
                                 b64(std::string(reinterpret_cast<const char*>(global), 64)) + "\n";
        // The whole signature file is encoded once more, because the feed carries it as a single
        // JSON string.
        return b64(file);
    }
};

struct Fixture {
    std::filesystem::path dir;
    std::filesystem::path installed;
    Fixture() {
        dir =
            std::filesystem::temp_directory_path() / ("updater-test-" + std::to_string(::getpid()));
        // A process id can come round again, so a folder left by an earlier run is removed first.
        // Anything left in it would upset the count of files that the tests make.
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir);
        installed = dir / "orvel-transfer";
        // The stream is a temporary, so the text is written out and the file closed by the end of
        // this statement.
        std::ofstream(installed) << "old build";
    }
    ~Fixture() { std::filesystem::remove_all(dir); }
    std::string installed_text() const {
        std::ifstream in(installed);
        return {std::istreambuf_iterator<char>(in), {}};
    }
};

base::HttpClient client() {
    return base::HttpClient(base::HttpOptions{});
}

// Each case runs the check once as version 0.1.0 against its own server and folder. An empty want
// means that the check must return an error, which is different from "nothing", the normal result
// when the feed's version is not newer.
TEST(Updater, ChecksAgainstTheFeed) {
    const Signer signer;
    const Signer stranger;
    const std::string package = "new build";
    struct Case {
        std::string name;
        int status;
        std::string feed;  // "{sig}" is replaced by a signature of the package
        std::string signature;
        std::optional<CheckOutcome> want;
    };
    // The package's address is given as a path only, so the updater has to resolve it against the
    // address of the feed.
    const auto feed = [](std::string version, std::string sig) {
        return nlohmann::json{{"version", version}, {"url", "/package"}, {"signature", sig}}.dump();
    };
    // The three signature failures differ in cause. "bad signature" is made with the right key
    // over other bytes. "wrong key id" has a signature that fits the package under a foreign id.
    // "another key" comes from a signer with the same id, so only verifying the signature itself
    // can refuse it.
    const Case cases[] = {
        {"signed and newer", 200, feed("0.2.0", signer.sign(package)), "", CheckOutcome::installed},
        {"legacy signature", 200, feed("0.1.1", signer.sign(package, false)), "",
         CheckOutcome::installed},
        {"same version", 200, feed("0.1.0", signer.sign(package)), "", CheckOutcome::nothing},
        {"older version", 200, feed("0.0.9", signer.sign(package)), "", CheckOutcome::nothing},
        {"bad signature", 200, feed("0.2.0", signer.sign("other bytes")), "", std::nullopt},
        {"wrong key id", 200, feed("0.2.0", signer.sign(package, true, "ABCDEFGH")), "",
         std::nullopt},
        {"another key", 200, feed("0.2.0", stranger.sign(package)), "", std::nullopt},
        {"not Base64", 200, feed("0.2.0", "!!!"), "", std::nullopt},
        {"feed 404", 404, "", "", std::nullopt},
        {"not JSON", 200, "<html>", "", std::nullopt},
        {"no version", 200, R"({"url":"/package","signature":"x"})", "", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Made anew inside the loop, so that every case starts from "old build" and an install in
        // one cannot affect the next.
        const Fixture fx;
        testkit::TestServer server([&](httplib::Server& s, testkit::TestServer&) {
            s.Get("/transfer/latest.json", [&](const httplib::Request&, httplib::Response& res) {
                res.status = c.status;
                res.set_content(c.feed, "application/json");
            });
            s.Get("/package", [&](const httplib::Request&, httplib::Response& res) {
                res.set_content(package, "application/octet-stream");
            });
        });
        const UpdaterConfig config{signer.public_key(), server.url("/transfer/latest.json"),
                                   "0.1.0", fx.installed};
        const auto result = check_once(config, client());
        if (c.want) {
            ASSERT_TRUE(result) << result.error();
            EXPECT_EQ(*result, *c.want);
            EXPECT_EQ(fx.installed_text(),
                      *c.want == CheckOutcome::installed ? package : "old build");
        } else {
            EXPECT_FALSE(result);
            EXPECT_EQ(fx.installed_text(), "old build");
        }
        // Nothing of a download stays beside the installed file.
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator(fx.dir), {}), 1);
    }
}

TEST(Updater, KeysAndVersions) {
    EXPECT_FALSE(read_public_key(""));
    // The file has the right layout, but its key line decodes to 5 bytes instead of the 42 that a
    // key needs.
    EXPECT_FALSE(read_public_key(b64("untrusted comment: x\n" + b64("short") + "\n")));
    EXPECT_EQ(Signer().public_key().size(), 152u);
    // Parts are compared as numbers: 10 is above 9, although as text "0.1.10" sorts before
    // "0.1.9". The versions may differ in their number of parts.
    EXPECT_TRUE(newer_version("0.1.10", "0.1.9"));
    EXPECT_TRUE(newer_version("1.0", "0.9.9"));
    EXPECT_FALSE(newer_version("0.1.0", "0.1.0"));
    // 0.1.0 would be newer than 0.0.1, so it is the suffix that makes the answer no. A version
    // that cannot be read as plain numbers never counts as newer, and the empty one is treated
    // alike.
    EXPECT_FALSE(newer_version("0.1.0-beta", "0.0.1"));
    EXPECT_FALSE(newer_version("", "0.0.1"));
}

// The task: a failed check is logged and retried after six hours; after an install the feed
// is not read again and the restart waits for idle, asked at once and every minute.
TEST(Updater, TaskWaitsAndRestartsWhenIdle) {
    const Signer signer;
    const Fixture fx;
    // The handlers run on the server's threads while the task runs on this one, so the counter and
    // the flag they share are atomic.
    std::atomic<int> feed_reads = 0;
    std::atomic<bool> broken = true;
    testkit::TestServer server([&](httplib::Server& s, testkit::TestServer&) {
        s.Get("/transfer/latest.json", [&](const httplib::Request&, httplib::Response& res) {
            ++feed_reads;
            if (broken) {
                res.status = 503;
                return;
            }
            res.set_content(
                nlohmann::json{
                    {"version", "0.3.0"}, {"url", "/package"}, {"signature", signer.sign("v3")}}
                    .dump(),
                "application/json");
        });
        s.Get("/package", [](const httplib::Request&, httplib::Response& res) {
            res.set_content("v3", "application/octet-stream");
        });
    });
    std::vector<long> waits;
    int idle_asks = 0;
    bool restarted = false;
    // Waiting only records the requested seconds, so the test takes no real time. The first wait
    // also mends the feed, which makes the second read succeed. From the tenth wait on the hook
    // returns false, a bound that this run does not reach.
    UpdateTaskHooks hooks{[&](std::chrono::seconds s) {
                              waits.push_back(s.count());
                              broken = false;
                              return waits.size() < 10;
                          },
                          [&] { return ++idle_asks == 3; }, [&] { restarted = true; }};
    check_for_updates(
        {signer.public_key(), server.url("/transfer/latest.json"), "0.1.0", fx.installed}, client(),
        hooks);
    EXPECT_TRUE(restarted);
    EXPECT_EQ(feed_reads, 2);
    // Traced: the first read gets 503, so the task waits 21600 seconds, six hours. The second read
    // installs the package. Then it asks for idle, waits 60, asks again, waits 60, and the third
    // answer lets it restart. A read of the feed after the install would raise the count above 2.
    EXPECT_EQ(waits, (std::vector<long>{21600, 60, 60}));
    EXPECT_EQ(fx.installed_text(), "v3");
}

}  // namespace
}  // namespace tundro::shell
