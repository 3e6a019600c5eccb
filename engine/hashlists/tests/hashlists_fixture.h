// Test helpers of the hash-list and path tests: a temporary folder, file I/O and xmllint.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

extern char** environ;

namespace hashlists_test {

// A fresh folder under the system's temporary folder, removed with everything in it.
class TempDir {
  public:
    TempDir() {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "hashlists-XXXXXX").native();
        if (::mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
        path_ = pattern;
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    const std::filesystem::path& path() const { return path_; }

  private:
    std::filesystem::path path_;
};

inline void write_file(const std::filesystem::path& path, std::string_view bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    ASSERT_TRUE(out.good()) << path;
}

inline std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Runs a program (no shell) and returns its exit status, or -1 when it could not run.
inline int run(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (const auto& arg : args)
        argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int spawned = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return -1;
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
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
