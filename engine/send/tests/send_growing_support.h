// A real writer for growing-file tests: a child shell that holds a file open for writing (and
// may append to it) until it ends or is killed.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace tundro::send::testing {

class Writer {
  public:
    // Runs `script` under /bin/sh with the file as $1 and open for appending on descriptor 3.
    Writer(const std::filesystem::path& file, const std::string& script)
        : Writer(file, {"/bin/sh", "-c", script, "sh", file.string()}) {}
    // Holds the file open for writing without writing, until killed. The program is started
    // with the file open, so no exec later leaves a moment in which it is not seen.
    static std::unique_ptr<Writer> holding(const std::filesystem::path& file) {
        return std::unique_ptr<Writer>(
            new Writer(file, std::vector<std::string>{"/bin/sleep", "600"}));
    }

    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;
    ~Writer() {
        kill();
        wait();
    }

    bool started() const { return pid_ > 0; }
    void kill() {
        if (pid_ > 0) ::kill(pid_, SIGKILL);
    }
    // Waits for the child to end; its exit status, or -1.
    int wait() {
        if (pid_ <= 0) return -1;
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

  private:
    Writer(const std::filesystem::path& file, const std::vector<std::string>& args) {
        std::vector<char*> argv;
        for (const auto& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        ::posix_spawn_file_actions_init(&actions);
        ::posix_spawn_file_actions_addopen(&actions, 3, file.c_str(), O_WRONLY | O_APPEND | O_CREAT,
                                           0644);
        if (::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
        ::posix_spawn_file_actions_destroy(&actions);
    }

    pid_t pid_ = -1;
};

}  // namespace tundro::send::testing
