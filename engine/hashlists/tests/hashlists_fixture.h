// Test helpers of the hash-list tests: the shared file helpers, and checks with xmllint.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "engine/hashlists/c4.h"
#include "engine/hashlists/mhl_chain.h"
#include "testkit/scratch.h"

namespace hashlists_test {

using testkit::read_file;
using testkit::run;
using testkit::TempDir;
using testkit::write_file;

// The folder holds `count` generations, numbered 1 to count in the chain, each chain record
// naming a file of the folder whose exact bytes have the record's C4 identifier, and no
// temporary file.
inline void expect_whole_history(const std::filesystem::path& folder, std::uint64_t count) {
    const auto records = tundro::mhl::parse_chain(read_file(folder / "ascmhl_chain.xml"));
    std::vector<std::uint64_t> sequences;
    for (const auto& record : records) {
        sequences.push_back(record.sequence);
        EXPECT_EQ(record.c4, tundro::mhl::c4_id(read_file(folder / record.path)))
            << record.path << " is not the generation the chain recorded";
    }
    std::vector<std::uint64_t> expected;
    for (std::uint64_t n = 1; n <= count; ++n)
        expected.push_back(n);
    EXPECT_EQ(sequences, expected);
    std::uint64_t generations = 0;
    for (const auto& item : std::filesystem::directory_iterator(folder)) {
        const std::string name = item.path().filename();
        if (name.ends_with(".mhl")) ++generations;
        EXPECT_FALSE(name.ends_with(".orvelpart")) << name;
    }
    EXPECT_EQ(generations, count);
}

#ifdef TUNDRO_ASCMHL_SCHEMA_DIR
inline std::filesystem::path schema_dir() {
    return TUNDRO_ASCMHL_SCHEMA_DIR;
}

// Skips the calling test when the schemas are not beside the work tree.
#define SKIP_WITHOUT_SCHEMAS()                                                               \
    do {                                                                                     \
        if (!std::filesystem::is_directory(hashlists_test::schema_dir()))                    \
            GTEST_SKIP() << "ASC MHL schemas not found at " << hashlists_test::schema_dir(); \
    } while (false)

// Validates a file against one schema of the folder with xmllint.
inline ::testing::AssertionResult valid_against(const std::filesystem::path& file,
                                                std::string_view schema) {
    const int status =
        run({"xmllint", "--noout", "--schema", (schema_dir() / schema).native(), file.native()});
    if (status == 0) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << file << " does not validate against " << schema
                                         << " (xmllint status " << status << ")";
}

// Validates a file against one schema, or skips the rest of the test, saying why, when the
// schemas are not beside the work tree.
#define EXPECT_VALID_AGAINST(file, schema)                            \
    do {                                                              \
        SKIP_WITHOUT_SCHEMAS();                                       \
        EXPECT_TRUE(hashlists_test::valid_against((file), (schema))); \
    } while (false)
#endif

}  // namespace hashlists_test
