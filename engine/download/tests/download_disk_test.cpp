/*
 * Checks the disk steps of a download against real files, from parsing a Content-Range value to
 * giving a finished partial file its final name. The header cases are a table of values; the other
 * tests work in a temporary directory held by their fixture. Verification is run as a table too,
 * each case starting from a fresh folder and checked for its result, for what the final name holds
 * and for whether the partial file is still there.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <string>
#include <vector>

#include "base/hash.h"
#include "engine/download/disk.h"
#include "testkit/support.h"

namespace tundro::download {
namespace {

// The stream is a temporary, so it closes at the end of the statement and the bytes are readable
// as soon as this returns. An existing file is truncated first.
void write(const std::filesystem::path& p, const std::string& bytes) {
    std::ofstream(p, std::ios::binary) << bytes;
}

// A missing file also reads as an empty string, so callers that care must check existence
// themselves.
std::string read(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

TEST(ContentRange, Parses) {
    struct Case {
        std::optional<std::string_view> value;
        // Empty when the parser must refuse the value.
        std::optional<ContentRange> want;
    };
    // Outer spaces, a plus sign and an unknown total `*` are accepted. The limit is 2^64 - 1; one
    // more is refused, not wrapped. Only the form is judged: a last byte equal to the total still
    // parses.
    const std::vector<Case> cases = {
        {"bytes 0-99/100", ContentRange{0, 99, 100}},
        {"  bytes 5-9/*  ", ContentRange{5, 9, std::nullopt}},
        {"bytes +1-+2/+3", ContentRange{1, 2, 3}},
        {"bytes 0-18446744073709551615/18446744073709551615",
         ContentRange{0, 18446744073709551615u, 18446744073709551615u}},
        {std::nullopt, std::nullopt},
        {"bytes 0-99/18446744073709551616", std::nullopt},  // overflow
        {"bytes 0-99", std::nullopt},
        {"bytes 0/100", std::nullopt},
        {"bytes -5/100", std::nullopt},
        {"items 0-1/2", std::nullopt},
        {"bytes=0-1/2", std::nullopt},
        {"bytes 0-1/", std::nullopt},
        {"bytes 0x1-2/3", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parse_content_range(c.value), c.want) << (c.value ? *c.value : "(none)");
    }
}

class DiskTest : public ::testing::Test {
  protected:
    // GoogleTest builds a new fixture for each test, so tests can reuse file names.
    testkit::TempDir dir;
};

TEST_F(DiskTest, ReadBackGivesTheMd5OfTheStoredBytes) {
    std::string bytes(9 * 1024 * 1024 + 3, 'x');  // more than one read block, odd length
    // 7 shares no factor with 256, so the bytes take all 256 values before repeating (0, 7, 14,
    // and 3 at index 37), including zeros and newlines.
    for (std::size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<char>(i * 7);
    write(dir / "f", bytes);
    const auto got = read_back_md5(dir / "f", {});
    // The outer result is false on an error, the inner one when the read was stopped.
    ASSERT_TRUE(got && *got);
    EXPECT_EQ(**got, base::hex(base::md5(bytes)));

    write(dir / "empty", "");
    EXPECT_EQ(**read_back_md5(dir / "empty", {}), "d41d8cd98f00b204e9800998ecf8427e");

    // Stopping before the call makes the outcome certain: a success without a digest, unlike the
    // missing file below, which is an error.
    std::stop_source stop;
    stop.request_stop();
    const auto cancelled = read_back_md5(dir / "f", stop.get_token());
    ASSERT_TRUE(cancelled);
    EXPECT_FALSE(*cancelled);
    EXPECT_FALSE(read_back_md5(dir / "missing", {}));
}

TEST_F(DiskTest, PreallocateSetsTheLength) {
    const Fd fd(::open((dir / "p").c_str(), O_RDWR | O_CREAT, 0666));
    ASSERT_TRUE(fd);
    // Three bytes at offset 10 make the file 13 long, so the next call has to shorten it, not just
    // grow it.
    ASSERT_TRUE(pwrite_all(fd.get(), "abc", 10));
    ASSERT_TRUE(preallocate(fd.get(), 5));
    EXPECT_EQ(std::filesystem::file_size(dir / "p"), 5u);
    ASSERT_TRUE(preallocate(fd.get(), 0));
    EXPECT_EQ(std::filesystem::file_size(dir / "p"), 0u);
    ASSERT_TRUE(full_sync(fd.get()));
}

TEST_F(DiskTest, ExclusiveRenameNeverReplaces) {
    write(dir / "a.part", "new");
    write(dir / "a", "the user's");
    // A refusal must leave both files untouched; the same source then moves to a free name.
    const auto refused = rename_new(dir / "a.part", dir / "a");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code(), std::errc::file_exists);
    EXPECT_EQ(read(dir / "a"), "the user's");
    EXPECT_EQ(read(dir / "a.part"), "new");
    ASSERT_TRUE(rename_new(dir / "a.part", dir / "b"));
    EXPECT_EQ(read(dir / "b"), "new");
}

// What the partial file, its final name and the expected MD5 make of a verification.
TEST_F(DiskTest, VerifyOutcomes) {
    // 11 bytes long, so the case with size 12 fails on length although its MD5 is right.
    const std::string bytes = "hello world";
    const auto md5 = base::hex(base::md5(bytes));
    struct Case {
        const char* name;
        std::optional<std::string> md5;
        std::uint64_t size;
        bool user_file;  // something already holds the final name
        bool replace;
        bool stopped;
        std::optional<Verdict> want;  // none: an error
        const char* final_holds;      // after the call; "" for nothing
    };
    const std::vector<Case> cases = {
        {"matching checksum", md5, 11, false, false, false, Verdict::verified, "hello world"},
        {"no checksum", std::nullopt, 11, false, false, false, Verdict::unchecked, "hello world"},
        {"other checksum", std::string(32, '0'), 11, false, false, false, Verdict::mismatch, ""},
        {"other length", md5, 12, false, false, false, Verdict::mismatch, ""},
        {"stopped during read-back", md5, 11, false, false, true, Verdict::cancelled, ""},
        {"name held by another file", md5, 11, true, false, false, std::nullopt, "mine"},
        {"earlier copy replaced", md5, 11, true, true, false, Verdict::verified, "hello world"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Without this, the file renamed by one case would hold the final name in the next and
        // turn its result into file_exists.
        std::filesystem::remove_all(dir / "v");
        std::filesystem::create_directory(dir / "v");
        write(dir / "v/f.orvelpart", bytes);
        if (c.user_file) write(dir / "v/f", "mine");
        std::stop_source stop;
        if (c.stopped) stop.request_stop();
        const auto got = verify_blocking(dir / "v/f.orvelpart", dir / "v/f", c.size, c.md5,
                                         c.replace, stop.get_token());
        if (c.want) {
            ASSERT_TRUE(got) << got.error().message();
            EXPECT_EQ(*got, *c.want);
        } else {
            // A name already taken is reported as an error, not as a verdict, when replacing isn't
            // allowed.
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error().code(), std::errc::file_exists);
        }
        EXPECT_EQ(std::filesystem::exists(dir / "v/f") ? read(dir / "v/f") : "", c.final_holds);
        // Anything not renamed stays for the next try.
        const bool renamed = got && (*got == Verdict::verified || *got == Verdict::unchecked);
        EXPECT_EQ(std::filesystem::exists(dir / "v/f.orvelpart"), !renamed);
    }
}

TEST_F(DiskTest, VerifyRefusesAFolderOrLinkAtTheFinalName) {
    write(dir / "f.orvelpart", "x");
    std::filesystem::create_directory(dir / "f");
    // Replacing is allowed and the size matches with no MD5 to compare, so only the folder at the
    // final name can cause the refusal.
    const auto folder = verify_blocking(dir / "f.orvelpart", dir / "f", 1, std::nullopt, true, {});
    ASSERT_FALSE(folder);
    EXPECT_TRUE(folder.error().is_unsafe_path());
    // The link's target doesn't exist, so a check that followed the link would take the name for
    // free.
    std::filesystem::create_symlink(dir / "elsewhere", dir / "g");
    const auto link = verify_blocking(dir / "f.orvelpart", dir / "g", 1, std::nullopt, true, {});
    ASSERT_FALSE(link);
    EXPECT_TRUE(link.error().is_unsafe_path());
    EXPECT_FALSE(std::filesystem::exists(dir / "elsewhere"));
}

}  // namespace
}  // namespace tundro::download
