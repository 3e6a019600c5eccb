/*
 * Checks the helpers a download uses to name its record, word its disk errors and create its
 * folders, without a server or a link. The folder tests turn the errors they get into text through
 * io_text(), so they also depend on the sentences fixed in the table of error kinds. Folders are
 * made on the real file system inside a temporary directory.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "base/hash.h"
#include "engine/download/download.h"
#include "testkit/support.h"

namespace tundro::download {
namespace {

TEST(TransferId, HashesKeyLineFeedAndFolder) {
    // Sixteen hex digits are the first 8 bytes of the SHA-256. The line feed keeps key and folder
    // apart: without a separator, "ab" with "c/x" would hash like "abc" with "/x".
    EXPECT_EQ(transfer_id("abc", "/tmp/x"), base::hex(base::sha256("abc\n/tmp/x")).substr(0, 16));
    EXPECT_EQ(transfer_id("abc", "/tmp/x").size(), 16u);
    EXPECT_NE(transfer_id("abc", "/tmp/x"), transfer_id("abc", "/tmp/y"));
    EXPECT_NE(transfer_id("abc", "/tmp/x"), transfer_id("abd", "/tmp/x"));
    // A folder name that is not UTF-8 hashes as its replacement text.
    EXPECT_EQ(transfer_id("k", std::string("/tmp/\xE9")),
              base::hex(base::sha256("k\n/tmp/\xEF\xBF\xBD")).substr(0, 16));
}

TEST(IoText, SentenceForEachKindOfError) {
    // Three error codes share the sentence about writing, since the user meets the same obstacle
    // in each. EIO has no sentence of its own and carries the system's text in brackets.
    const std::vector<std::pair<IoError, std::string>> cases = {
        {IoError::from_errno(EACCES), "ORVEL Tundro can't write to this folder."},
        {IoError::from_errno(EPERM), "ORVEL Tundro can't write to this folder."},
        {IoError::from_errno(EROFS), "ORVEL Tundro can't write to this folder."},
        {IoError::from_errno(ENOSPC), "There isn't enough space on this disk."},
        {IoError::unsafe_path(), "This file's path in the link is not safe to save."},
        {IoError::from_errno(EEXIST), "A different file with this name is already in the folder."},
        {IoError::from_errno(EIO), "The disk refused the file (Input/output error)."},
    };
    for (const auto& [error, text] : cases)
        EXPECT_EQ(io_text(error), text);
}

TEST(MakeFolder, CreatesFoldersAndRefusesLinksAndFiles) {
    testkit::TempDir dir;
    ASSERT_TRUE(make_folder(dir / "a/b/c"));
    EXPECT_TRUE(std::filesystem::is_directory(dir / "a/b/c"));
    EXPECT_TRUE(make_folder(dir / "a/b/c"));  // already there

    // The link points to a folder that exists and could be used, so the refusal is about the link
    // itself and not its target.
    std::filesystem::create_directory_symlink(dir / "a", dir / "link");
    const auto link = make_folder(dir / "link");
    ASSERT_FALSE(link);
    EXPECT_EQ(io_text(link.error()), "This file's path in the link is not safe to save.");

    std::ofstream(dir / "file") << "x";
    const auto file = make_folder(dir / "file");
    ASSERT_FALSE(file);
    EXPECT_EQ(io_text(file.error()), "A different file with this name is already in the folder.");
}

TEST(MakeFolder, ReadOnlyParentCannotBeWritten) {
    // Root bypasses permission bits, so the folder below would be created and the test would fail
    // for no reason.
    if (::geteuid() == 0) GTEST_SKIP() << "root writes anywhere";
    testkit::TempDir dir;
    std::filesystem::create_directory(dir / "ro");
    // Read and execute without write: the folder can be entered, but no entry can be added to it,
    // so creating "x" fails.
    std::filesystem::permissions(
        dir / "ro", std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
    const auto made = make_folder(dir / "ro/x");
    ASSERT_FALSE(made);
    EXPECT_EQ(io_text(made.error()), "ORVEL Tundro can't write to this folder.");
    std::filesystem::permissions(dir / "ro", std::filesystem::perms::owner_all);
}

}  // namespace
}  // namespace tundro::download
