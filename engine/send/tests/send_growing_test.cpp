// Growing files on their own: the quiet rule on a fake clock, ETags as MD5 digests, part hashing
// on several threads, the part check, and the set of services that refused growth.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <random>
#include <system_error>

#include "engine/send/growing.h"
#include "engine/send/tests/send_engine_support.h"
#include "engine/send/tests/send_growing_support.h"

namespace tundro::send {
namespace {

namespace fs = std::filesystem;
using namespace testing;
using growing::HashError;
using growing::PartSpan;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;

std::string slice_md5(const fs::path& p, std::uint64_t offset, std::uint64_t length) {
    std::ifstream in(p, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(offset));
    std::string data(length, '\0');
    in.read(data.data(), static_cast<std::streamsize>(length));
    data.resize(static_cast<std::size_t>(in.gcount()));
    return testkit::md5_hex(data);
}

TEST(EtagMd5, NormalisesQuotesSpaceAndCase) {
    const std::string hex = "0123456789abcdef0123456789abcdef";
    struct Case {
        std::optional<std::string> etag;
        std::optional<std::string> digest;
    };
    const Case cases[] = {
        {hex, hex},
        {"\"" + hex + "\"", hex},                          // 34 characters, quoted
        {" \"0123456789ABCDEF0123456789ABCDEF\"\t", hex},  // upper case, white space
        {"\"\"" + hex + "\"\"", hex},                      // every quote at both ends
        {"\"" + hex + "-3\"", std::nullopt},               // a multipart ETag
        {hex.substr(0, 31) + "g", std::nullopt},           // outside 0-9, a-f
        {hex.substr(0, 31), std::nullopt},                 // too short
        {"W/\"" + hex + "\"", std::nullopt},               // a weak ETag is no digest
        {"", std::nullopt},
        {"\"\"", std::nullopt},
        {std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        const auto got =
            growing::etag_md5(c.etag ? std::optional<std::string_view>(*c.etag) : std::nullopt);
        EXPECT_EQ(got, c.digest) << c.etag.value_or("(none)");
    }
}

class Hashing : public ::testing::Test {
  protected:
    testkit::TempDir dir;
    fs::path file = dir / "clip.mov";
    static constexpr std::uint64_t kSize = 3 * (1 << 20) + 12345;  // reads cross 1 MiB
};

TEST_F(Hashing, EachPartOnceOnAnyNumberOfThreads) {
    write_file(file, kSize);
    const std::vector<PartSpan> parts{{1, 0, 1 << 20},
                                      {2, 1 << 20, (1 << 21) + 100},
                                      {4, 5, 7},
                                      {9, kSize - 12345, 12345},
                                      {7, 0, 0}};
    for (const std::size_t threads : {1u, 2u, 3u, 16u, 0u}) {
        const auto digests = growing::hash_parts(file, parts, threads);
        ASSERT_TRUE(digests.has_value()) << digests.error().message();
        ASSERT_EQ(digests->size(), parts.size()) << threads;
        for (const auto& p : parts) {
            EXPECT_EQ(digests->at(p.number), slice_md5(file, p.offset, p.length))
                << "part " << p.number << " on " << threads << " threads";
        }
    }
    const auto none = growing::hash_parts(file, {});
    ASSERT_TRUE(none.has_value());
    EXPECT_TRUE(none->empty());
}

// A system with fewer threads than asked for: the threads there are, the caller's included,
// hash every part.
TEST_F(Hashing, ThreadsTheSystemRefusesAreNotNeeded) {
    write_file(file, kSize);
    std::vector<PartSpan> parts;
    for (std::uint64_t n = 1; n <= 4; ++n)
        parts.push_back({n, (n - 1) << 20, n == 4 ? 12345u : 1u << 20});
    const struct {
        const char* name;
        int given;  // threads the seam starts before it refuses
    } cases[] = {{"no thread at all", 0}, {"one thread", 1}, {"two threads", 2}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        int asked = 0;
        const growing::Spawn spawn = [&](std::function<void(std::stop_token)> body) {
            if (asked++ >= c.given) throw std::system_error(EAGAIN, std::generic_category());
            return std::jthread(std::move(body));
        };
        const auto digests = growing::hash_parts(file, parts, 4, spawn);
        ASSERT_TRUE(digests.has_value()) << digests.error().message();
        ASSERT_EQ(digests->size(), parts.size());
        for (const auto& p : parts)
            EXPECT_EQ(digests->at(p.number), slice_md5(file, p.offset, p.length)) << p.number;
        EXPECT_EQ(asked, c.given + 1);  // it stops asking at the first refusal
    }
}

TEST_F(Hashing, AShortOrMissingFileFails) {
    write_file(file, 1000);
    const std::vector<PartSpan> beyond{{1, 0, 1000}, {2, 1000, 1000}};
    for (const std::size_t threads : {1u, 2u}) {
        const auto got = growing::hash_parts(file, beyond, threads);
        ASSERT_FALSE(got.has_value());
        EXPECT_EQ(got.error().kind, HashError::Kind::short_file);
    }
    const auto gone = growing::hash_parts(dir / "gone.mov", beyond);
    ASSERT_FALSE(gone.has_value());
    EXPECT_EQ(gone.error().kind, HashError::Kind::io);
    EXPECT_EQ(gone.error().error, ENOENT);
}

// A file truncated while its parts are hashed: one of the threads runs into the new end.
TEST_F(Hashing, TruncationWhileHashingFails) {
    constexpr std::uint64_t kBig = 64ull << 20;
    write_file(file, kBig);
    std::vector<PartSpan> parts;
    for (std::uint64_t n = 1; n <= 64; ++n)
        parts.push_back({n, (n - 1) << 20, 1 << 20});
    std::jthread cut([&] { fs::resize_file(file, 1 << 20); });
    const auto before = growing::hash_parts(file, parts, 2);
    cut.join();
    // Either the cut came first or it came while hashing: the parts cannot all be read.
    const auto after = growing::hash_parts(file, parts, 2);
    ASSERT_FALSE(after.has_value());
    EXPECT_EQ(after.error().kind, HashError::Kind::short_file);
    if (!before) {
        EXPECT_EQ(before.error().kind, HashError::Kind::short_file);
    }
}

// Ten parts of 1000 bytes, the last one 600: which recorded parts go again, and their bytes.
TEST_F(Hashing, ThePartCheck) {
    constexpr std::uint64_t kP = 1000;
    constexpr std::uint64_t kS = 9600;
    constexpr std::uint64_t kL = 10;
    write_file(file, kS);
    const auto good = [&](std::uint64_t k) {
        const std::uint64_t len = std::min(kP, kS - (k - 1) * kP);
        return SendPart{"\"" + slice_md5(file, (k - 1) * kP, len) + "\"", len};
    };
    const auto all_good = [&] {
        SendPartMap m;
        for (std::uint64_t k = 1; k <= kL; ++k)
            m[k] = good(k);
        return m;
    };
    const std::string wrong = "\"00000000000000000000000000000000\"";
    struct Case {
        const char* name;
        std::function<void(SendPartMap&)> change;
        growing::Recheck want;
    };
    const Case cases[] = {
        {"all match", [](SendPartMap&) {}, {}},
        {"upper case and no quotes",
         [&](SendPartMap& m) {
             std::string e = m[3].etag->substr(1, 32);
             for (char& c : e)
                 c = static_cast<char>(std::toupper(c));
             m[3].etag = e;
         },
         {}},
        {"five wrong",
         [&](SendPartMap& m) {
             for (std::uint64_t k : {1, 2, 3, 4, 5})
                 m[k].etag = wrong;
         },
         {{1, 2, 3, 4, 5}, 5000}},
        {"no ETag and a multipart ETag",
         [&](SendPartMap& m) {
             m[2].etag.reset();
             m[6].etag = m[6].etag->substr(0, 33) + "-2\"";
         },
         {{2, 6}, 2000}},
        // The last part of an earlier, smaller finish is no longer the right length.
        {"recorded short", [&](SendPartMap& m) { m[4].size = 600; }, {{4}, 1000}},
        {"last part full length", [&](SendPartMap& m) { m[10].size = kP; }, {{10}, 600}},
        {"beyond the last",
         [&](SendPartMap& m) {
             m[11] = {wrong, kP};
         },
         {{11}, 0}},
        {"only some recorded",
         [&](SendPartMap& m) {
             m.erase(1);
             m.erase(7);
             m[8].etag = wrong;
         },
         {{8}, 1000}},
    };
    for (const auto& c : cases) {
        auto recorded = all_good();
        c.change(recorded);
        const auto got = growing::check_parts(file, kP, kS, kL, recorded, 3);
        ASSERT_TRUE(got.has_value()) << c.name;
        EXPECT_EQ(got->parts, c.want.parts) << c.name;
        EXPECT_EQ(got->bytes, c.want.bytes) << c.name;
    }
    fs::resize_file(file, kS - 1);
    EXPECT_FALSE(growing::check_parts(file, kP, kS, kL, all_good()).has_value());
}

class Quiet : public ::testing::Test {
  protected:
    testkit::TempDir dir;
    fs::path file = dir / "take.mov";
    std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
    SendTuning tuning = fake_tuning(clock, /*check_writers=*/false);
    growing::Quiet quiet;

    bool look(growing::Stat s) { return quiet.done(tuning, file.string(), s); }
};

TEST_F(Quiet, TheFirstLookIsNeverQuietAndAnyChangeStartsOver) {
    write_file(file, 10);
    const growing::Stat s{10, 1'700'000'000'000'000'000};
    EXPECT_FALSE(look(s));
    clock->advance(tuning.quiet - nanoseconds(1));
    EXPECT_FALSE(look(s));
    clock->advance(nanoseconds(1));
    EXPECT_TRUE(look(s));

    EXPECT_FALSE(look({10, s.mtime + 1}));  // one nanosecond later
    clock->advance(tuning.quiet);
    EXPECT_TRUE(look({10, s.mtime + 1}));
    EXPECT_FALSE(look({11, s.mtime + 1}));
    clock->advance(tuning.quiet);
    EXPECT_FALSE(look({11, s.mtime}));
    clock->advance(tuning.quiet);
    EXPECT_TRUE(look({11, s.mtime}));
}

TEST_F(Quiet, AWriterKeepsTheFileFromBeingQuiet) {
    write_file(file, 10);
    tuning.check_writers = true;
    const auto holder = Writer::holding(file);
    Writer& writer = *holder;
    ASSERT_TRUE(writer.started());
    const growing::Stat s = *growing::stat(file);
    std::this_thread::sleep_for(milliseconds(50));  // the shell has opened the file
    EXPECT_FALSE(look(s));
    clock->advance(tuning.quiet);
    EXPECT_FALSE(look(s));
    clock->advance(tuning.quiet);
    EXPECT_FALSE(look(s));  // asked again while the pair holds
    writer.kill();
    writer.wait();
    EXPECT_TRUE(look(s));
}

// A writer may append its last bytes and end while the check runs: it is then not found,
// and the pair looked at before the check is no longer the file's.
TEST_F(Quiet, AChangeWhileTheWriterCheckRunsStartsOver) {
    write_file(file, 10);
    tuning.check_writers = true;
    const growing::Stat before = *growing::stat(file);
    EXPECT_FALSE(look(before));
    clock->advance(tuning.quiet);
    std::ofstream(file, std::ios::binary | std::ios::app) << "tail";
    EXPECT_FALSE(look(before));
    const growing::Stat after = *growing::stat(file);
    EXPECT_EQ(after.size, 14u);
    EXPECT_FALSE(look(after));  // the period started at the check that saw the change
    clock->advance(tuning.quiet);
    EXPECT_TRUE(look(after));
}

TEST(GrowingStat, RegularFilesOnly) {
    testkit::TempDir dir;
    write_file(dir / "a.mov", 42);
    fs::create_symlink(dir / "a.mov", dir / "link.mov");
    fs::create_directory(dir / "folder.mov");
    const auto ok = growing::stat(dir / "a.mov");
    ASSERT_TRUE(ok.has_value());
    EXPECT_EQ(ok->size, 42u);
    EXPECT_GT(ok->mtime, 1'000'000'000'000'000'000);
    for (const char* name : {"link.mov", "folder.mov", "gone.mov"}) {
        const auto bad = growing::stat(dir / name);
        ASSERT_FALSE(bad.has_value()) << name;
        EXPECT_EQ(bad.error(), FileErr::failed(kFileGone)) << name;
    }
    const struct timespec before_1970[2] = {{-100, 0}, {-100, 5}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (dir / "a.mov").c_str(), before_1970, 0), 0);
    EXPECT_EQ(growing::stat(dir / "a.mov")->mtime, 0);
}

TEST(GrowingRefused, AnAddressOnceRefusedStaysRefused) {
    // The set lives as long as the process: an address of its own for each run of this test.
    const std::string base = "http://127.0.0.1:1/refused-" + std::to_string(std::random_device{}());
    EXPECT_TRUE(growing::grows(base));
    growing::refused().lock()->insert(base);
    EXPECT_FALSE(growing::grows(base));
    EXPECT_TRUE(growing::grows(base + "/other"));
}

}  // namespace
}  // namespace tundro::send
