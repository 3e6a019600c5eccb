#include "base/log.h"

#include <unistd.h>

#include <mutex>

namespace base {
namespace {

std::mutex prefix_mutex;
std::string prefix_text = "[orvel-tundro] ";

}  // namespace

void set_log_prefix(std::string_view prefix) {
    const std::scoped_lock lock(prefix_mutex);
    prefix_text = prefix;
}

void log_line(std::string_view text) {
    std::string line;
    {
        const std::scoped_lock lock(prefix_mutex);
        line = prefix_text;
    }
    line.append(text);
    line.push_back('\n');
    std::string_view rest = line;
    while (!rest.empty()) {
        const ssize_t n = ::write(STDERR_FILENO, rest.data(), rest.size());
        if (n <= 0) break;
        rest.remove_prefix(static_cast<size_t>(n));
    }
}

}  // namespace base
