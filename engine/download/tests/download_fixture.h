// A review link on the stand-in with generated files, and downloads of it into a temporary
// folder with a fake wait that records every back-off instead of sleeping.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "base/guarded.h"
#include "engine/download/download.h"
#include "engine/download/inner.h"
#include "engine/service/keychain.h"
#include "testkit/support.h"

namespace tundro::download::testing {

using json = nlohmann::json;
using std::chrono::milliseconds;

inline constexpr const char* kLinkToken = "DownloadLink_0001";
inline constexpr const char* kKey = "sb_publishable_standin";

// A file's content follows from its place in the list passed to start(), not from its revision:
// the first file has content seed 1, the second 2. Without an MD5 a finished file ends as
// unchecked instead of verified.
struct FileSeed {
    std::string revision;
    std::string path;
    std::uint64_t size = 0;
    bool with_md5 = true;
};

// The content depends on seed and size alone, so a test can rebuild what an object holds. A
// shorter size gives the start of the same content: bytes_of(1, 65536) is the first range of any
// longer object with seed 1.
inline std::string bytes_of(std::uint64_t seed, std::uint64_t size) {
    std::string out(size, '\0');
    testkit::generate(seed, 0, out);
    return out;
}

// A file that cannot be opened reads as an empty string, so a missing file shows up as a content
// mismatch and not as an exception.
inline std::string read_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// Small ranges and write units so that a few hundred KiB show every range rule.
inline DownloadTuning small_tuning() {
    DownloadTuning t;
    // A file of 3 * 65536 bytes takes three ranges, and one of 1000 bytes takes a single short
    // one. Tests that count GETs rely on this size.
    t.range_size = 65536;
    t.write_unit = 65536;
    t.sync_every = milliseconds(10);
    return t;
}

// A fault of the object store's GETs.
inline testkit::Fault fault(testkit::FaultKind kind, std::uint64_t nth = 1,
                            std::uint64_t times = 1) {
    testkit::Fault f;
    f.kind = kind;
    // Method and path limit the fault to object GETs, so the link's own POST calls are still
    // answered normally.
    f.method = "GET";
    f.path = "/d1/*";
    f.nth = nth;
    f.times = times;
    return f;
}
inline testkit::Fault status(int code, std::uint64_t times = 1) {
    auto f = fault(testkit::FaultKind::Status, 1, times);
    f.status = code;
    return f;
}
// The fault is taken by value and edit changes that copy, which lets a table row adjust a fault
// within one expression.
inline testkit::Fault with(testkit::Fault f, auto edit) {
    edit(f);
    return f;
}

class DownloadTest : public ::testing::Test {
  protected:
    void start(const std::vector<FileSeed>& seeds, json link_extra = json::object()) {
        json files = json::array();
        json objects = json::array();
        for (std::size_t i = 0; i < seeds.size(); ++i) {
            const auto& s = seeds[i];
            const auto object = "obj/" + s.revision;
            objects.push_back({{"key", object}, {"size", s.size}, {"seed", i + 1}});
            json f{{"revision_id", s.revision},
                   {"path", s.path},
                   {"name", s.path},
                   {"size", s.size},
                   {"object", object}};
            if (s.with_md5) f["md5"] = testkit::md5_hex(bytes_of(i + 1, s.size));
            files.push_back(std::move(f));
            // Kept by listing path so that expect_file() can rebuild the content. When a later
            // case reuses a path, its entry is overwritten.
            seeds_[s.path] = i + 1;
            sizes_[s.path] = s.size;
        }
        json link{{"token", kLinkToken}, {"requires_identity", false}, {"files", files}};
        // Keys in link_extra replace the link's own keys of the same name, so a test can override
        // even the token or the files.
        link.update(link_extra);
        testkit::Options standin_options;
        standin_options.seed = json{{"review_links", json::array({link})}, {"files", objects}};
        if (https_) standin_options.https_dir = root() / "tls";
        standin_ = testkit::start_standin(std::move(standin_options));
        ASSERT_NE(standin_, nullptr);
        // Over https the link's calls go to the stand-in's second listener, whose certificate
        // the client trusts.
        const Endpoints endpoints{https_ ? standin_->secure_base_url() : standin_->base_url(), kKey,
                                  true};
        // Starting from the usual client's options leaves the certificate authority as the one
        // difference in the https case.
        auto client_options = ReviewLink::http_client().options();
        if (https_) client_options.ca_file = standin_->ca_file().string();
        link_ = std::make_shared<ReviewLink>(
            endpoints, PastedLink{kLinkToken, "https://share.orvel.io/" + std::string(kLinkToken)},
            std::make_shared<KeychainSessions>(std::make_shared<MemoryKeychain>()),
            base::HttpClient(client_options));
    }

    Environment env() {
        Environment e;
        e.sleep = [this](std::stop_token stop, milliseconds delay) {
            // The delay is recorded before any blocking, so wait_for_sleep() can see a wait that
            // is still under way.
            sleeps_.lock()->push_back(delay);
            if (block_sleeps_) {
                base::sleep_for(stop, std::chrono::seconds(30));
            }
            // False tells the caller that the wait ended because of a stop, so it should not try
            // again.
            return !stop.stop_requested();
        };
        e.read_timeout = read_timeout_;
        if (fake_clock_) {
            // The clock is read anew on each call, so a test can move clock_ms_ during a run. A
            // value of 1500 puts the time 1.5 s after the zero Instant.
            e.now = [this] { return transfer::Instant{} + milliseconds(clock_ms_.load()); };
        }
        return e;
    }

    // Destination and data folder both hang off root(). Two downloads made under the same sub_
    // therefore share files and ledger, which is how a restart is played out.
    DownloadOptions options(DownloadTuning tuning = small_tuning()) {
        DownloadOptions o;
        o.destination = root() / "dest";
        o.data_dir = root() / "data";
        o.title = "Dailies";
        o.hostname = "host";
        o.tuning = tuning;
        return o;
    }

    Download make(DownloadTuning tuning = small_tuning()) {
        auto d = Download::create(link_, options(tuning), env());
        // The message is evaluated only when the check fails, so error() is not touched on a
        // successful result.
        EXPECT_TRUE(d) << d.error().message();
        return std::move(*d);
    }

    // The file on disk holds exactly the object's bytes.
    void expect_file(const std::string& path) {
        // Comparing digests keeps a failure's output to two short strings instead of the whole
        // content. The path must have been seeded by start(), as at() throws for an unknown one.
        EXPECT_EQ(testkit::md5_hex(read_file(root() / "dest" / path)),
                  testkit::md5_hex(bytes_of(seeds_.at(path), sizes_.at(path))))
            << path;
    }

    // Returns a copy made under the lock, because a running download may append at the same time.
    std::vector<milliseconds> sleeps() { return *sleeps_.lock(); }
    void wait_for_sleep() {
        while (sleeps().empty())
            std::this_thread::sleep_for(milliseconds(5));
    }

    // The first record published that satisfies pred; none after 20 s without one.
    template <typename Pred>
    static std::optional<transfer::Transfer> until(Subscription& sub, Pred pred) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        for (;;) {
            // The time left is worked out again for every record, so a stream of records that do
            // not match cannot stretch the 20 s.
            const auto left = deadline - std::chrono::steady_clock::now();
            if (left <= left.zero()) return std::nullopt;
            auto t = sub.next_for({}, left);
            if (!t) return std::nullopt;
            if (pred(*t)) return t;
        }
    }
    // The link's actions share one address, so they are told apart by the "action" in the body.
    std::size_t calls(const std::string& action) {
        std::size_t n = 0;
        for (const auto& e : standin_->log().find("POST", "/functions/v1/client-portal")) {
            if (json::parse(e.body, nullptr, false).value("action", "") == action) ++n;
        }
        return n;
    }
    std::size_t gets() { return standin_->log().find("GET", "/d1/*").size(); }

    std::filesystem::path root() const { return sub_.empty() ? dir_.path() : dir_.path() / sub_; }

    testkit::TempDir dir_;
    std::string sub_;  // a fresh root for each case of a table
    std::unique_ptr<testkit::Standin> standin_;
    std::shared_ptr<ReviewLink> link_;
    std::map<std::string, std::uint64_t> seeds_;
    std::map<std::string, std::uint64_t> sizes_;
    base::Guarded<std::vector<milliseconds>> sleeps_;
    std::atomic<bool> block_sleeps_{false};
    // Read by start(), so it has to be set before that call.
    bool https_ = false;       // the link's calls go over https
    bool fake_clock_ = false;  // the ticker's clock stands still until clock_ms_ moves
    std::atomic<std::int64_t> clock_ms_{0};
    // Copied by env(), so a change after make() does not reach that download.
    milliseconds read_timeout_{30000};
};

}  // namespace tundro::download::testing
