/*
 * Tests the writing of hash-list generations, from single pieces of text up to whole folders on
 * disk. Golden files fix the complete output of build and write_generation, and smaller tests pin
 * the selection, order, dates, comments and names that go into it. The Generations fixture then
 * runs write_generation on a temporary folder that each test prepares in its own way, and reads
 * back the files and the chain. One fixed time serves nearly all writes, so names can be spelled
 * out in full and writes can meet in the same second on purpose.
 */
#include "engine/hashlists/mhl.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "engine/hashlists/c4.h"
#include "engine/hashlists/mhl_chain.h"
#include "engine/hashlists/tests/hashlists_fixture.h"

namespace tundro::mhl {
namespace {

using namespace std::chrono_literals;
using hashlists_test::read_file;
using hashlists_test::TempDir;
using hashlists_test::write_file;

// Set by the build; the folder holds the golden generation.mhl and chain.xml.
const std::filesystem::path data_dir = TUNDRO_HASHLISTS_DATA_DIR;

// Day and time of day are both UTC, since sys_days counts from the epoch without a time zone.
base::SysTime at(std::chrono::year_month_day day, std::chrono::microseconds time_of_day) {
    return base::SysTime{std::chrono::sys_days{day}} + time_of_day;
}

// File names carry this time as 2025-03-07_090500Z; tests that need a later write add whole
// seconds, the finest step a name shows.
const base::SysTime now = at(2025y / 3 / 7, 9h + 5min);
const std::string md5_a(32, 'a');

// The defaults make an entry that may be listed, so a test names only the part it is about.
MhlEntry entry(std::string path, std::string md5 = md5_a, std::uint64_t size = 1,
               std::optional<std::string> hash_date = std::nullopt) {
    return {std::move(path), std::move(md5), std::move(hash_date), size};
}

std::vector<std::string> paths_of(const std::vector<MhlEntry>& entries) {
    std::vector<std::string> out;
    for (const auto& e : entries)
        out.push_back(e.path);
    return out;
}

// Counts line feeds, so a last line without one would not be counted.
std::size_t lines_of(std::string_view text) {
    return std::ranges::count(text, '\n');
}

// The entries of the golden generation, in the caller's (unsorted) order.
std::vector<MhlEntry> golden_entries() {
    // Six entries, of which five are listed: UPPER.mov has capital hex digits in its MD5 and is
    // dropped. The others mix a date with an offset, an unusable date, a date with white space
    // around it, an empty file and the largest size allowed.
    return {
        entry("b/clip 2.mov", "0123456789abcdef0123456789abcdef", 1048576,
              "2025-03-07T10:05:00+01:00"),
        entry("UPPER.mov", "0123456789ABCDEF0123456789ABCDEF", 1),
        entry("A&B <\"cut\">.txt", "d41d8cd98f00b204e9800998ecf8427e", 0),
        entry("a/\u00E9.wav", "ffffffffffffffffffffffffffffffff", 42, "bogus"),
        entry("\U0001F3AC.mov", "00000000000000000000000000000000", 7,
              " 2025-03-06T23:59:59.999Z\n"),
        entry("\uFF5E.txt", "11111111111111111111111111111111", 9007199254740991ULL),
    };
}

Creator golden_creator() {
    // Two files left out bring the plural sentence into the golden comment.
    return Creator::tundro("Mia's Mac", at(2025y / 3 / 7, 8h + 59min + 30s), 2);
}

TEST(Build, MatchesTheGoldenGenerationByteForByte) {
    const auto xml = build(golden_entries(), now, golden_creator());
    ASSERT_TRUE(xml.has_value());
    EXPECT_EQ(*xml, read_file(data_dir / "generation.mhl"));
}

TEST(WriteGeneration, WritesTheGoldenGenerationAndChain) {
    const TempDir dir;
    const auto root = dir.path() / "Day 1 Rushes";
    std::filesystem::create_directory(root);
    const auto written = write_generation(root, golden_entries(), now, golden_creator());
    ASSERT_TRUE(written.has_value()) << written.error().message();
    ASSERT_TRUE(written->has_value());
    const auto folder = root / "ascmhl";
    // The spaces of "Day 1 Rushes" become underscores in the name, while the folder itself keeps
    // them.
    EXPECT_EQ((*written)->path, folder / "0001_Day_1_Rushes_2025-03-07_090500Z.mhl");
    EXPECT_EQ((*written)->sequence, 1u);
    EXPECT_EQ((*written)->count, 5u);
    EXPECT_EQ(read_file((*written)->path), read_file(data_dir / "generation.mhl"));
    EXPECT_EQ(read_file(folder / "ascmhl_chain.xml"), read_file(data_dir / "chain.xml"));
    // Only the two files and the writers' lock file: no temporary file is left behind.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder), {}), 3);
    // The lock file stays after the write; the next writer finds it in place.
    EXPECT_TRUE(std::filesystem::is_regular_file(folder / ".orvel.lock"));
    // The schema checks come last because they skip the rest of the test when the schemas are not
    // there, and the byte comparisons should run regardless.
    EXPECT_VALID_AGAINST((*written)->path, "ASCMHL.xsd");
    EXPECT_VALID_AGAINST(folder / "ascmhl_chain.xml", "ASCMHLDirectory.xsd");
}

// Text from outside (host names, paths the service named) stays well-formed and valid.
TEST(WriteGeneration, EscapedTextStaysValid) {
    const TempDir dir;
    std::vector<MhlEntry> entries;
    for (const std::string path :
         {"a&b/<c>.mov", "quote\"s'.wav", "]]>.txt", "c1\u0085control.mov", "tab_\u00A0.mov",
          "\U0001F3AC/\u65E5\u672C.mxf", "x/y/z/deep.r3d"}) {
        entries.push_back(entry(path));
    }
    const auto written = write_generation(dir.path(), entries, now,
                                          Creator::tundro("<host> & \"'studio'\"", now, 3));
    ASSERT_TRUE(written.has_value() && written->has_value());
    // Odd characters in a path are no reason to drop an entry: all seven must be listed.
    EXPECT_EQ((*written)->count, entries.size());
    EXPECT_VALID_AGAINST((*written)->path, "ASCMHL.xsd");
    EXPECT_VALID_AGAINST(dir.path() / "ascmhl" / "ascmhl_chain.xml", "ASCMHLDirectory.xsd");
}

// Each case goes through listed and build alike. With its one entry dropped, build has nothing to
// list and returns no text instead of an empty list.
TEST(Listed, DropsEntriesThatMayNotBeListed) {
    const struct {
        std::string name;
        MhlEntry entry;
        bool kept;
    } cases[] = {
        {"lower-case hex", entry("p", md5_a), true},
        {"upper-case hex", entry("p", std::string(32, 'A')), false},
        {"31 digits", entry("p", std::string(31, 'a')), false},
        {"33 digits", entry("p", std::string(33, 'a')), false},
        {"not hex", entry("p", std::string(31, 'a') + "g"), false},
        {"empty path", entry("", md5_a), false},
        {"size 2^53", entry("p", md5_a, 9007199254740992ULL), false},
        {"size 2^53 - 1", entry("p", md5_a, 9007199254740991ULL), true},
    };
    for (const auto& c : cases) {
        const std::vector<MhlEntry> one = {c.entry};
        EXPECT_EQ(listed(one).size(), c.kept ? 1u : 0u) << c.name;
        EXPECT_EQ(build(one, now, golden_creator()).has_value(), c.kept) << c.name;
    }
}

// UTF-16 order differs from the byte order of UTF-8. U+10000 is the pair D800 DC00 and so comes
// before U+E000, though its UTF-8 form starts with F0 and that of U+E000 with EE. Comparing the
// strings directly would therefore give another order.
TEST(Listed, SortsByUtf16CodeUnitsAndKeepsTheCallersOrderForEqualPaths) {
    EXPECT_EQ(paths_of(listed(std::vector{entry("b"), entry("A"), entry("a"), entry("\u00E9")})),
              (std::vector<std::string>{"A", "a", "b", "\u00E9"}));
    // Outside the Basic Multilingual Plane sorts between U+D7FF and U+E000.
    EXPECT_EQ(paths_of(listed(std::vector{entry("\uFFFD"), entry("\U00010000"), entry("\uE000"),
                                          entry("\uD7FF"), entry("\U0010FFFF"), entry("x/\uFF5E"),
                                          entry("x/\U0001F3AC")})),
              (std::vector<std::string>{"x/\U0001F3AC", "x/\uFF5E", "\uD7FF", "\U00010000",
                                        "\U0010FFFF", "\uE000", "\uFFFD"}));
    // Prefixes first.
    EXPECT_EQ(paths_of(listed(std::vector{entry("ab"), entry("a"), entry("a/b")})),
              (std::vector<std::string>{"a", "a/b", "ab"}));

    // "o" sorts to index 0 and the three "p" entries follow in the order given. Their MD5s run c,
    // b, a, so using the checksum to break ties would show.
    const auto same =
        listed(std::vector{entry("p", std::string(32, 'c')), entry("o"),
                           entry("p", std::string(32, 'b')), entry("p", std::string(32, 'a'))});
    ASSERT_EQ(same.size(), 4u);
    EXPECT_EQ(same[1].md5, std::string(32, 'c'));
    EXPECT_EQ(same[2].md5, std::string(32, 'b'));
    EXPECT_EQ(same[3].md5, std::string(32, 'a'));
}

// Dates that are accepted come out in UTC with whole seconds: 22:00 on the 6th at -11:30 is 09:30
// on the 7th, and .75 is cut off. White space around a date is ignored. A day that does not exist
// or a missing offset drops the attribute, but the entry itself stays.
TEST(Build, WritesAHashDateOnlyForRfc3339Dates) {
    const struct {
        std::optional<std::string> hash_date;
        std::string element;
    } cases[] = {
        {"2025-03-07T10:05:00+01:00",
         "<md5 action=\"original\" hashdate=\"2025-03-07T09:05:00+00:00\">"},
        {"2025-03-07t09:05:00.75z",
         "<md5 action=\"original\" hashdate=\"2025-03-07T09:05:00+00:00\">"},
        {"2025-03-06T22:00:00-11:30",
         "<md5 action=\"original\" hashdate=\"2025-03-07T09:30:00+00:00\">"},
        {"\u3000 2025-03-07T09:05:00Z \t",
         "<md5 action=\"original\" hashdate=\"2025-03-07T09:05:00+00:00\">"},
        {"yesterday", "<md5 action=\"original\">"},
        {"", "<md5 action=\"original\">"},
        {"2025-02-30T09:05:00Z", "<md5 action=\"original\">"},
        {"2025-03-07 09:05:00", "<md5 action=\"original\">"},
        {std::nullopt, "<md5 action=\"original\">"},
    };
    for (const auto& c : cases) {
        const auto xml =
            build(std::vector{entry("p", md5_a, 1, c.hash_date)}, now, golden_creator());
        ASSERT_TRUE(xml.has_value());
        // The six spaces in front and the line feed behind tie the match to a whole line with its
        // indentation.
        EXPECT_NE(xml->find("      " + c.element + md5_a + "</md5>\n"), std::string::npos)
            << c.hash_date.value_or("(none)");
        const TempDir dir;
        write_file(dir.path() / "g.mhl", *xml);
        EXPECT_VALID_AGAINST(dir.path() / "g.mhl", "ASCMHL.xsd");
    }
}

TEST(Build, OneEntryMakesTwentyThreeLines) {
    const auto xml = build(std::vector{entry("p")}, now, golden_creator());
    ASSERT_TRUE(xml.has_value());
    EXPECT_EQ(lines_of(*xml), 23u);
    EXPECT_TRUE(xml->ends_with("</hashlist>\n"));
    // These three bytes are the UTF-8 byte order mark, which must not come before the XML
    // declaration.
    EXPECT_FALSE(xml->starts_with("\xEF\xBB\xBF"));
}

// A host name that is empty or only white space, the wide space U+2003 included, falls back to the
// tool's name. White space around a real name is kept.
TEST(CreatorTundro, NamesTheHostAndTheFilesLeftOut) {
    // The time of the last check ends up in the comment text, so it has to match the date spelled
    // out below.
    const base::SysTime checked = at(2025y / 3 / 7, 9h + 5min);
    const std::string base_comment =
        "MD5 checksums as ORVEL took them from each stored file on its servers. ORVEL Tundro read "
        "each listed file back after saving it and it matched, last at 2025-03-07T09:05:00+00:00.";
    const Creator none = Creator::tundro("", checked, 0);
    EXPECT_EQ(none.hostname, "ORVEL Tundro");
    EXPECT_EQ(none.tool, "ORVEL Tundro");
    EXPECT_EQ(none.version, "0.1.0");
    EXPECT_EQ(none.comment, base_comment);
    EXPECT_EQ(Creator::tundro(" \t\u2003", checked, 0).hostname, "ORVEL Tundro");
    EXPECT_EQ(Creator::tundro(" mac ", checked, 0).hostname, " mac ");  // as passed in
    EXPECT_EQ(Creator::tundro("mac", checked, 1).comment,
              base_comment + " 1 file is not listed: its checksum was not ready yet.");
}

// Zero returns the comment unchanged, and one and three differ in more than the number: "its
// checksum was" becomes "their checksums were".
TEST(WithLeft, AppendsOneSentenceForLeftOutFiles) {
    EXPECT_EQ(with_left("C.", 0), "C.");
    EXPECT_EQ(with_left("C.", 1), "C. 1 file is not listed: its checksum was not ready yet.");
    EXPECT_EQ(with_left("C.", 3), "C. 3 files are not listed: their checksums were not ready yet.");
}

TEST(DateTime, WritesUtcSecondsWithAnExplicitOffset) {
    EXPECT_EQ(date_time(now), "2025-03-07T09:05:00+00:00");
    // Fractions are cut, not rounded: one microsecond before 09:05:01 is still 09:05:00.
    EXPECT_EQ(date_time(now + 999999us), "2025-03-07T09:05:00+00:00");
    // Before 1970 the count is negative, so the fraction has to be rounded down. Cutting toward
    // zero would turn half a second before the epoch into 1970-01-01T00:00:00.
    EXPECT_EQ(date_time(at(1969y / 12 / 31, 23h + 59min + 59s + 500ms)),
              "1969-12-31T23:59:59+00:00");
    EXPECT_EQ(date_time(at(2024y / 2 / 29, 0us)), "2024-02-29T00:00:00+00:00");
}

// The number has at least four digits and grows when needed, as 12345 shows. In the folder part,
// characters outside the permitted set become underscores, those at the ends are removed, and at
// most 80 characters remain. If nothing is left, as with "!!!" or "__", the word "folder" stands
// in. An underscore inside the name stays, so "a_ b" gives "a__b".
TEST(FileName, NamesGenerationsAfterSequenceFolderAndTime) {
    const struct {
        std::uint64_t sequence;
        std::string folder;
        std::string name;
    } cases[] = {
        {3, "Day 1 Rushes", "0003_Day_1_Rushes_2025-03-07_090500Z.mhl"},
        {1, "D\u00EDa de rodaje", "0001_D_a_de_rodaje_2025-03-07_090500Z.mhl"},
        {1, "__", "0001_folder_2025-03-07_090500Z.mhl"},
        {1, "", "0001_folder_2025-03-07_090500Z.mhl"},
        {1, "!!!", "0001_folder_2025-03-07_090500Z.mhl"},
        {1, "a_ b", "0001_a__b_2025-03-07_090500Z.mhl"},
        {1, "  x.y-z  ", "0001_x.y-z_2025-03-07_090500Z.mhl"},
        {13, "\u65E5\u672C", "0013_folder_2025-03-07_090500Z.mhl"},
        {12345, "f", "12345_f_2025-03-07_090500Z.mhl"},
        {1, std::string(100, 'x'), "0001_" + std::string(80, 'x') + "_2025-03-07_090500Z.mhl"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(file_name(c.sequence, c.folder, now), c.name) << c.folder;
}

// Gives each test a fresh "Shoot" folder to write generations into, with helpers for the usual
// write and for reading back the chain's numbers.
class Generations : public ::testing::Test {
  protected:
    // The order of these members matters: they are initialised from top to bottom, and each path
    // is built from the one before it.
    TempDir dir;
    std::filesystem::path root = dir.path() / "Shoot";
    std::filesystem::path folder = root / "ascmhl";
    std::filesystem::path chain = folder / "ascmhl_chain.xml";

    // Only the root is made here. The ascmhl folder is left to the test, which can fill it first,
    // put something else in its place or let the write create it.
    void SetUp() override { std::filesystem::create_directory(root); }

    // Writes one generation with a single entry. A failure is recorded without ending the test,
    // because the fatal assertions need a function that returns void, and the caller then gets an
    // empty Written.
    Written write(base::SysTime time = now) {
        auto written =
            write_generation(root, std::vector{entry("clip.mov")}, time, golden_creator());
        EXPECT_TRUE(written.has_value()) << written.error().message();
        if (!written || !written->has_value()) return {};
        // The first star opens the result and the second the optional inside it, which is empty
        // when nothing was listed.
        return **written;
    }

    // Keeps the order of the file, so comparing with an ascending list also checks that the chain
    // was written sorted.
    std::vector<std::uint64_t> chain_sequences() {
        std::vector<std::uint64_t> out;
        for (const auto& e : parse_chain(read_file(chain)))
            out.push_back(e.sequence);
        return out;
    }

    // The generations written here and the chain validate against their schemas.
    void expect_valid(std::initializer_list<std::filesystem::path> generations) {
        for (const auto& path : generations)
            EXPECT_VALID_AGAINST(path, "ASCMHL.xsd");
        EXPECT_VALID_AGAINST(chain, "ASCMHLDirectory.xsd");
    }
};

TEST_F(Generations, NumberOnFromTheChain) {
    const Written first = write();
    EXPECT_EQ(first.sequence, 1u);
    EXPECT_EQ(first.path.filename(), "0001_Shoot_2025-03-07_090500Z.mhl");
    const Written second = write(now + 1s);
    EXPECT_EQ(second.sequence, 2u);
    EXPECT_EQ(chain_sequences(), (std::vector<std::uint64_t>{1, 2}));

    // Each chain record names its generation and that file's exact C4 identifier.
    for (const auto& record : parse_chain(read_file(chain))) {
        // Hashes the file as it now stands on disk, so a change made after the chain was written
        // would show up too.
        EXPECT_EQ(record.c4, c4_id(read_file(folder / record.path))) << record.path;
    }
    const std::string text = read_file(second.path);
    EXPECT_EQ(lines_of(text), 23u);
    EXPECT_TRUE(read_file(chain).ends_with("</ascmhldirectory>\n"));
    expect_valid({first.path, second.path});
}

// The next number follows from the highest record, not from the last or from their count: 3, 12
// and 1 lead to 13, where the last record would give 2 and the count 4. The existing records are
// kept and written back in ascending order.
TEST_F(Generations, TakeTheHighestNumberOfAnExistingChain) {
    std::filesystem::create_directory(folder);
    write_file(chain, build_chain(std::vector<MhlChainEntry>{
                          {3, "c.mhl", "c4c"}, {12, "l.mhl", "c4l"}, {1, "a.mhl", "c4a"}}));
    const Written written = write();
    EXPECT_EQ(written.sequence, 13u);
    EXPECT_TRUE(written.path.filename().native().starts_with("0013_"));
    EXPECT_EQ(chain_sequences(), (std::vector<std::uint64_t>{1, 3, 12, 13}));

    // Bare records without a declaration or root element still count as a chain, and the write
    // turns them into a complete one.
    write_file(chain,
               "<hashlist sequencenr=\"3\"><path>c</path><c4>x</c4></hashlist>"
               "<hashlist sequencenr=\"1\"><path>a</path><c4>y</c4></hashlist>"
               "<hashlist sequencenr=\"2\"><path>b</path><c4>z</c4></hashlist>");
    EXPECT_EQ(write(now + 1s).sequence, 4u);
    EXPECT_EQ(chain_sequences(), (std::vector<std::uint64_t>{1, 2, 3, 4}));

    write_file(chain, build_chain(std::vector<MhlChainEntry>{{12344, "x.mhl", "c4x"}}));
    EXPECT_TRUE(write(now + 2s).path.filename().native().starts_with("12345_"));
}

// A chain that is absent, or is readable text without records, starts again at 1, even with
// 0007_old.mhl in the folder. File names decide the number only when the chain cannot be read.
TEST_F(Generations, MissingOrEmptyChainsStartAtOne) {
    std::filesystem::create_directory(folder);
    write_file(folder / "0007_old.mhl", "kept");
    write_file(chain, "no records in here");
    EXPECT_EQ(write().sequence, 1u);
    std::filesystem::remove(chain);
    // Number 1 comes up again, and the later second gives it a new file name; in the same second
    // the name would be taken and the number would move on.
    EXPECT_EQ(write(now + 1s).sequence, 1u);
    EXPECT_EQ(read_file(folder / "0007_old.mhl"), "kept");
}

// A chain that is there but cannot be read keeps its history: it is set aside unchanged and
// numbering goes on from the highest generation in the folder.
TEST_F(Generations, UnreadableChainIsSetAsideAndNumberingGoesOn) {
    // The bytes FF and FE never occur in UTF-8, so this cannot pass as chain text.
    const std::string damaged = "<ascmhldirectory>\xFF\xFE broken";
    const TempDir elsewhere;
    const auto elsewhere_chain = elsewhere.path() / "ascmhl_chain.xml";
    // The number 41 acts as a marker: if this chain were read through the link, the next
    // generation would be 42 and not 5.
    const std::string foreign = build_chain(std::vector<MhlChainEntry>{{41, "x.mhl", "c4x"}});
    write_file(elsewhere_chain, foreign);
    const struct {
        std::string name;
        std::function<void(const std::filesystem::path&)> make_unreadable;
    } cases[] = {
        {"not UTF-8", [&](const auto& path) { write_file(path, damaged); }},
        {"a folder", [](const auto& path) { std::filesystem::create_directory(path); }},
        {"a dangling link",
         [](const auto& path) {
             // The link's target does not exist. A check that follows links would take the chain
             // for missing and start again at 1.
             std::filesystem::create_symlink(path.parent_path() / "gone", path);
         }},
        // Never read through a link, even to a good chain: its numbers are not this folder's.
        {"a link to a chain elsewhere",
         [&](const auto& path) { std::filesystem::create_symlink(elsewhere_chain, path); }},
        // Opened without waiting for a writer, and refused as no regular file.
        {"a FIFO", [](const auto& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); }},
        {"larger than any real chain",
         [](const auto& path) {
             write_file(path, build_chain(std::vector<MhlChainEntry>{{41, "x.mhl", "c4x"}}));
             // One byte past 64 MiB. The text at the front is a good chain with number 41, so
             // reading just the beginning would lead to 42.
             std::filesystem::resize_file(path, 64ULL * 1024 * 1024 + 1);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one folder, so whatever the last one left there, FIFO and links
        // included, is removed first.
        std::filesystem::remove_all(folder);
        std::filesystem::create_directory(folder);
        // The highest usable generation here is 0004, so the next is 5. The 0009 file does not end
        // in .mhl, and twenty nines do not fit into 64 bits.
        for (const std::string_view name :
             {"0001_Shoot_2025-03-01_100000Z.mhl", "0004_Shoot_2025-03-04_100000Z.mhl",
              "0002_x.mhl", "0009_not_a_generation.txt", "99999999999999999999_x.mhl"}) {
            write_file(folder / name, "old");
        }
        c.make_unreadable(chain);

        const Written written = write();
        EXPECT_EQ(written.sequence, 5u);
        // Older generations are not listed again in the new chain; it starts with the one just
        // written.
        EXPECT_EQ(chain_sequences(), (std::vector<std::uint64_t>{5}));

        // The old chain sits beside the new one, untouched.
        std::vector<std::filesystem::path> aside;
        for (const auto& item : std::filesystem::directory_iterator(folder)) {
            if (item.path().filename().native().starts_with("ascmhl_chain.unreadable-")) {
                aside.push_back(item.path());
            }
        }
        ASSERT_EQ(aside.size(), 1u);
        EXPECT_TRUE(aside.front().filename().native().ends_with(".xml"));
        // The bytes are compared for this case only; opening the FIFO, for one, would block until
        // a writer came.
        if (c.name == "not UTF-8") {
            EXPECT_EQ(read_file(aside.front()), damaged);
        }

        // Setting the chain aside must move the link itself, so the chain it points to stays as it
        // was.
        EXPECT_EQ(read_file(elsewhere_chain), foreign);

        // The next generation reads the new chain.
        const Written next = write(now + 1s);
        EXPECT_EQ(next.sequence, 6u);
        EXPECT_EQ(chain_sequences(), (std::vector<std::uint64_t>{5, 6}));
        expect_valid({written.path, next.path});
    }
}

// Whatever stands at a temporary file's name, a symbolic link included, is replaced, never
// written through.
TEST_F(Generations, TemporaryFilesNeverWriteThroughALink) {
    const TempDir elsewhere;
    const auto outside = elsewhere.path() / "precious";
    write_file(outside, "precious");
    std::filesystem::create_directory(folder);
    // These are the temporary names of the chain and of the generation about to be written, and
    // the lock file. A plain open for writing would follow the link and overwrite the file
    // outside.
    for (const std::string_view name :
         {"ascmhl_chain.orvelpart", "0001_Shoot_2025-03-07_090500Z.orvelpart", ".orvel.lock"}) {
        std::filesystem::create_symlink(outside, folder / name);
    }
    const Written written = write();
    EXPECT_EQ(written.sequence, 1u);
    EXPECT_EQ(read_file(outside), "precious");
    EXPECT_TRUE(
        std::filesystem::is_regular_file(std::filesystem::symlink_status(folder / ".orvel.lock")));
    // symlink_status looks at the name itself; the ordinary status would follow a link and report
    // the regular file behind it.
    EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(chain)));
    EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(written.path)));
    EXPECT_EQ(chain_sequences(), (std::vector<std::uint64_t>{1}));
}

// A write killed part-way leaves its temporary file under a name of its own time: the next
// write clears it, and whatever else the folder holds stays.
TEST_F(Generations, TheNextWriteClearsLeftoversOfKilledWrites) {
    const TempDir elsewhere;
    const auto outside = elsewhere.path() / "kept.orvelpart";
    write_file(outside, "not ours");
    std::filesystem::create_directory(folder);
    write_file(folder / "0001_Shoot_2025-03-06_120000Z.orvelpart", "<hashlist");
    write_file(folder / "ascmhl_chain.orvelpart", "<ascmhldirectory");
    // The ending makes this link a leftover as well: the link is removed, and the file it points
    // to must survive.
    std::filesystem::create_symlink(outside, folder / "0001_Shoot_2025-03-06_120001Z.orvelpart");
    // A folder is never a leftover of a write, so it stays in spite of its ending.
    std::filesystem::create_directory(folder / "a folder.orvelpart");
    write_file(folder / "notes.txt", "kept");
    // Here .orvelpart stands in the middle of the name; only names that end in it are cleared.
    write_file(folder / "notes.orvelpart.txt", "kept");

    const Written written = write();
    EXPECT_EQ(written.sequence, 1u);
    std::vector<std::string> names;
    for (const auto& item : std::filesystem::directory_iterator(folder))
        names.push_back(item.path().filename());
    // A directory is listed in no particular order, so the names are sorted before they are
    // compared.
    std::ranges::sort(names);
    EXPECT_EQ(names, (std::vector<std::string>{".orvel.lock", "0001_Shoot_2025-03-07_090500Z.mhl",
                                               "a folder.orvelpart", "ascmhl_chain.xml",
                                               "notes.orvelpart.txt", "notes.txt"}));
    EXPECT_EQ(read_file(outside), "not ours");
}

TEST_F(Generations, SetAsideNeverReplacesAnEarlierOne) {
    std::filesystem::create_directory(folder);
    write_file(chain, "\xFF first");
    write();
    // Overwrites the new chain that the first write made, so the second write finds damage again.
    write_file(chain, "\xFF second");
    write();  // same second: a second name beside the first
    std::vector<std::string> kept;
    for (const auto& item : std::filesystem::directory_iterator(folder)) {
        if (item.path().filename().native().starts_with("ascmhl_chain.unreadable-")) {
            kept.push_back(read_file(item.path()));
        }
    }
    // Which of the two names comes first is not fixed, so the contents are compared in sorted
    // order.
    std::ranges::sort(kept);
    EXPECT_EQ(kept, (std::vector<std::string>{"\xFF first", "\xFF second"}));
}

// A generation whose chain write failed is not in the chain; the next write in the same second
// would take its name, and takes the next free number instead.
TEST_F(Generations, AGenerationTheChainDoesNotListKeepsItsFile) {
    std::filesystem::create_directory(folder);
    // This is the very name the write below would choose: without a chain it starts at 1, in the
    // same second and folder.
    write_file(folder / "0001_Shoot_2025-03-07_090500Z.mhl", "written before its chain");
    const Written written = write();
    EXPECT_EQ(written.sequence, 2u);
    EXPECT_EQ(written.path.filename(), "0002_Shoot_2025-03-07_090500Z.mhl");
    EXPECT_EQ(read_file(folder / "0001_Shoot_2025-03-07_090500Z.mhl"), "written before its chain");
    // The file found in the way is left alone and is not added to the chain, which goes straight
    // to number 2.
    EXPECT_EQ(chain_sequences(), (std::vector<std::uint64_t>{2}));
}

// Downloads run by two copies of the app (or the app and a helper) into one folder: writers in
// different processes take turns too.
TEST_F(Generations, WritersInOtherProcessesKeepEveryGeneration) {
    constexpr int processes = 4;
    constexpr int rounds = 10;
    std::vector<pid_t> children;
    for (int p = 0; p < processes; ++p) {
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        // The child leaves through _exit, which runs no destructors. A normal return would carry
        // on with the test run in the child and remove the temporary folder while the others still
        // write.
        if (pid == 0) {
            const std::vector<MhlEntry> entries = {entry("clip " + std::to_string(p) + ".mov")};
            // The count becomes the exit status, which keeps only eight bits; with ten rounds it
            // cannot wrap round to 0.
            int failed = 0;
            for (int round = 0; round < rounds; ++round) {
                // All processes pass the same time, so two writers that took the same number would
                // also meet on one file name.
                const auto written = write_generation(root, entries, now, golden_creator());
                if (!written || !*written) ++failed;
            }
            ::_exit(failed);
        }
        children.push_back(pid);
    }
    for (const pid_t pid : children) {
        int status = 0;
        // All children must have ended before the history is checked, or generations still being
        // written would be missed.
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
    // Four processes with ten rounds each must leave the numbers 1 to 40 without a gap.
    hashlists_test::expect_whole_history(folder, processes * rounds);
}

// Both entries are dropped, one for its capital hex digits and one for its empty path. That is no
// error: the result holds an empty optional, and not even the ascmhl folder is created.
TEST_F(Generations, NothingListedWritesNothing) {
    const auto written = write_generation(
        root, std::vector{entry("p", std::string(32, 'A')), entry("")}, now, golden_creator());
    ASSERT_TRUE(written.has_value());
    EXPECT_FALSE(written->has_value());
    EXPECT_FALSE(std::filesystem::exists(folder));
}

TEST_F(Generations, RefuseASymbolicLinkedFolder) {
    const TempDir elsewhere;
    std::filesystem::create_directory_symlink(elsewhere.path(), folder);
    const auto written = write_generation(root, std::vector{entry("p")}, now, golden_creator());
    ASSERT_FALSE(written.has_value());
    EXPECT_EQ(written.error().message(), "ascmhl is a symlink");
    EXPECT_EQ(written.error().code(), std::errc::invalid_argument);
    // The refusal comes before the first file is made, so not even a lock file appears behind the
    // link.
    EXPECT_TRUE(std::filesystem::is_empty(elsewhere.path()));
}

// The last component of a path that ends in a slash is empty, and an empty name would become
// "folder". The write has to find "Shoot" all the same.
TEST_F(Generations, NameTheRootAsWritten) {
    const auto written =
        write_generation(dir.path() / "Shoot/", std::vector{entry("p")}, now, golden_creator());
    ASSERT_TRUE(written.has_value() && written->has_value());
    EXPECT_EQ((*written)->path.filename(), "0001_Shoot_2025-03-07_090500Z.mhl");
}

TEST_F(Generations, ReportFolderFailures) {
    write_file(folder, "a file where the folder goes");
    const auto written = write_generation(root, std::vector{entry("p")}, now, golden_creator());
    ASSERT_FALSE(written.has_value());
    // Only the presence of a message is checked, since its wording may come from the system.
    EXPECT_FALSE(written.error().message().empty());
}

TEST(WriteAtomic, ReplacesTheTargetThroughATemporarySibling) {
    const TempDir dir;
    const auto target = dir.path() / "0001_x.mhl";
    // The leftover is longer than the new text, so writing over it without truncating would leave
    // its tail behind "new".
    write_file(dir.path() / "0001_x.orvelpart", "leftover of a failed write, longer than new");
    write_file(target, "old");
    ASSERT_TRUE(write_atomic(target, "new").has_value());
    EXPECT_EQ(read_file(target), "new");
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "0001_x.orvelpart"));

    const auto chain = dir.path() / "ascmhl_chain.xml";
    ASSERT_TRUE(write_atomic(chain, "c").has_value());
    EXPECT_EQ(read_file(chain), "c");
    // Just the two targets remain: write_atomic by itself leaves neither a temporary file nor a
    // lock file.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 2);

    // Missing parent folders are not created; the caller gets the system's error code.
    const auto failed = write_atomic(dir.path() / "missing" / "x.mhl", "x");
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().code(), std::errc::no_such_file_or_directory);
}

}  // namespace
}  // namespace tundro::mhl
