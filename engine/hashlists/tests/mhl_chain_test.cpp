/*
 * Tests the chain text in both directions and the undoing of its XML escaping. build_chain is held
 * to exact bytes and a stable order, then its output goes through parse_chain to show that nothing
 * is lost. Hand-made fragments from block and body cover what the reader must refuse, skip or
 * tolerate, and a timing test keeps unclosed tags from making it slow. Schema validation runs only
 * where the schemas are found.
 */
#include "engine/hashlists/mhl_chain.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "base/markup.h"
#include "engine/hashlists/c4.h"
#include "engine/hashlists/tests/hashlists_fixture.h"
#include "testkit/growth.h"

namespace tundro::mhl {
namespace {

using Entries = std::vector<MhlChainEntry>;

// Real identifiers, used where the text is validated or read back; the reader itself takes shorter
// text such as "c" for a C4.
const std::string c4_a = c4_id("a");
const std::string c4_b = c4_id("b");

// The sequence is passed as text so that a case can hold a number beyond 64 bits, such as twenty
// nines.
std::string block(std::string_view sequence, std::string_view body) {
    return "<hashlist sequencenr=\"" + std::string(sequence) + "\">" + std::string(body) +
           "</hashlist>\n";
}

// Values go in without escaping, so a case can place raw markup or entities itself.
std::string body(std::string_view path, std::string_view c4) {
    return "<path>" + std::string(path) + "</path><c4>" + std::string(c4) + "</c4>";
}

TEST(BuildChain, WritesTheExactText) {
    // Sequence 2 is given before 1, so the expected text also proves the sorting.
    const Entries entries = {{2, "0002_b.mhl", "c4B"}, {1, "0001_a&<'\".mhl", "c4A"}};
    EXPECT_EQ(build_chain(entries),
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
              "<ascmhldirectory xmlns=\"urn:ASC:MHL:DIRECTORY:v2.0\">\n"
              "  <hashlist sequencenr=\"1\">\n"
              "    <path>0001_a&amp;&lt;&apos;&quot;.mhl</path>\n"
              "    <c4>c4A</c4>\n"
              "  </hashlist>\n"
              "  <hashlist sequencenr=\"2\">\n"
              "    <path>0002_b.mhl</path>\n"
              "    <c4>c4B</c4>\n"
              "  </hashlist>\n"
              "</ascmhldirectory>\n");
    EXPECT_EQ(build_chain({}),
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
              "<ascmhldirectory xmlns=\"urn:ASC:MHL:DIRECTORY:v2.0\">\n"
              "</ascmhldirectory>\n");
}

TEST(BuildChain, SortsStablyBySequence) {
    // Two records share sequence 3: "c" was given before "d" and must stay before it, which an
    // unstable sort would not promise.
    const Entries entries = {{3, "c", "z"}, {1, "a", "y"}, {3, "d", "x"}, {2, "b", "w"}};
    EXPECT_EQ(parse_chain(build_chain(entries)),
              (Entries{{1, "a", "y"}, {2, "b", "w"}, {3, "c", "z"}, {3, "d", "x"}}));
}

TEST(BuildChain, ValidatesAgainstTheDirectorySchema) {
    SKIP_WITHOUT_SCHEMAS();
    const hashlists_test::TempDir dir;
    const auto file = dir.path() / "ascmhl_chain.xml";
    hashlists_test::write_file(
        file, build_chain(Entries{{1, "0001_a & <b>.mhl", c4_a}, {7, "0007_\u00E9.mhl", c4_b}}));
    EXPECT_TRUE(hashlists_test::valid_against(file, "ASCMHLDirectory.xsd"));
}

TEST(ParseChain, ReadsBackWhatWasBuilt) {
    const Entries entries = {{1, "0001_a&b<c'd\".mhl", c4_a}, {9007199254740991ULL, "x", c4_b}};
    EXPECT_EQ(parse_chain(build_chain(entries)), entries);
}

// A record needs a sequence from 1 to 2^53 - 1 in double quotation marks, a path element without
// attributes that is not blank, and a c4 element, which may have attributes. One bad block must
// not cost its neighbours: with 999 left open before a complete block 21, the result is 21 alone.
TEST(ParseChain, KeepsOnlyRecognisableRecords) {
    const struct {
        std::string name;
        std::string text;
        // Expected records stand in the order of the text, duplicates included, since sorting is
        // left to build_chain.
        Entries expected;
    } cases[] = {
        {"sequence 0", block("0", body("p", "c")), {}},
        {"sequence 2^53", block("9007199254740992", body("p", "c")), {}},
        {"sequence of twenty nines", block("99999999999999999999", body("p", "c")), {}},
        {"sequence 2^53 - 1",
         block("9007199254740991", body("p", "c")),
         {{9007199254740991ULL, "p", "c"}}},
        {"path of spaces only",
         block("1", body("   ", "c")) + block("2", body("q", "d")),
         {{2, "q", "d"}}},
        {"no c4", block("1", "<path>p</path>") + block("2", body("q", "d")), {{2, "q", "d"}}},
        {"order of the text",
         block("3", body("c", "z")) + block("1", body("a", "x")) + block("2", body("b", "y")),
         {{3, "c", "z"}, {1, "a", "x"}, {2, "b", "y"}}},
        {"duplicates stay",
         block("1", body("a", "x")) + block("1", body("b", "y")),
         {{1, "a", "x"}, {1, "b", "y"}}},
        {"single quotation marks",
         "<hashlist sequencenr='1'>" + body("p", "c") + "</hashlist>",
         {}},
        {"capitals", "<HASHLIST sequencenr=\"1\">" + body("p", "c") + "</HASHLIST>", {}},
        {"path with attributes", block("1", "<path size=\"1\">p</path><c4>c</c4>"), {}},
        {"attributes and white space around =",
         "<hashlist a=\"b\"\n sequencenr \t=\n \"4\" c=\"d\">\n  <c4 x=\"y\">\u3000c\n</c4>"
         "junk<path>\n p&amp;q </path></hashlist>",
         {{4, "p&q", "c"}}},
        {"word boundary before sequencenr",
         "<hashlist xsequencenr=\"1\">" + body("p", "c") + "</hashlist>",
         {}},
        {"first closing tag ends the block",
         "<hashlist sequencenr=\"1\"><path>p</path></hashlist><c4>c</c4></hashlist>",
         {}},
        {"unterminated opening before a record",
         "<hashlist sequencenr=\"999\">" + block("21", body("p", "c")),
         {{21, "p", "c"}}},
        {"unterminated block with its own record before a record",
         "<hashlist sequencenr=\"999\">" + body("x", "y") + block("21", body("p", "c")),
         {{21, "p", "c"}}},
        {"unterminated path and c4 elements",
         block("1", "<path>p<path>q<c4>c</c4>") + block("2", "<path>p</path><c4 a=\"b\">c"),
         {}},
        {"damage between blocks",
         block("1", body("a", "x")) + "<<garbage & >>\xFF" + block("2", body("b", "y")),
         {{1, "a", "x"}, {2, "b", "y"}}},
        {"no blocks", "not a chain", {}},
        {"empty", "", {}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(parse_chain(c.text), c.expected) << c.name;
}

TEST(ParseChain, UnterminatedTagsCostLinearTime) {
    // Texts built before the timing, so that only the reading is measured.
    std::map<std::size_t, std::string> texts;
    for (const std::size_t n : {2000, 8000}) {
        std::string& text = texts[n];
        // Three elements are opened in each round and never closed, so a reader that searched on
        // to the end from each opening would do quadratic work.
        for (std::size_t i = 0; i < n; ++i)
            text += "<hashlist sequencenr=\"1\"><path>p<c4>";
        // The complete record at the very end shows that the reader gets past all the damage, and
        // puts the first closing tags as far away as possible.
        text += block("2", body("q", "d"));
        EXPECT_EQ(parse_chain(text), (Entries{{2, "q", "d"}}));
    }
    // Only 2000 and 8000 have a text, and at() throws for another size, so the sizes that growth
    // asks for must match the loop above.
    const auto parse = [&](std::size_t n) { (void)parse_chain(texts.at(n)); };
    // Quadratic reading grows about sixteen-fold here.
    EXPECT_LT(testkit::growth(parse, 2000), 10.0);
}

TEST(XmlEscaping, UnescapesTheFiveEntities) {
    // What the chain is written with reads back as it was.
    for (const std::string text : {"\"&'<>", "plain \x01 \u00E9", "&amp; &#38;"})
        EXPECT_EQ(unescape_xml(base::escape_xml(text)), text) << text;
    // Unescaping is a single pass: "&amp;lt;" becomes "&lt;" and stops there. Replacing the
    // entities one after another could turn that result into "<" and change a name that really
    // contains "&lt;".
    const struct {
        std::string text;
        std::string expected;
    } cases[] = {
        {"&quot;&amp;&apos;&lt;&gt;", "\"&'<>"},
        {"&amp;amp;", "&amp;"},
        {"&amp;lt;", "&lt;"},
        {"&#38;", "&#38;"},
        {"&#x26;", "&#x26;"},
        {"tail &", "tail &"},
        {"&&lt;", "&<"},
        {"&AMP;", "&AMP;"},
        {"", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(unescape_xml(c.text), c.expected) << c.text;
}

}  // namespace
}  // namespace tundro::mhl
