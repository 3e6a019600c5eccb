// Test helpers of the hash-list tests: the shared file helpers, and checks with xmllint.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string_view>

#include "testkit/scratch.h"

namespace hashlists_test {

using testkit::read_file;
using testkit::run;
using testkit::TempDir;
using testkit::write_file;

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
