// The user's settings (default folder, open at login), the one notice line, and local checks:
// whether a path is a transfer's, whether a folder takes files, this computer's name.
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "app/core/core.h"
#include "engine/text/unicode_text.h"

namespace tundro::core {
namespace {

// The error_code form makes a missing or unreachable path false instead of throwing.
bool is_folder(const std::filesystem::path& path) {
    std::error_code ec;
    return std::filesystem::is_directory(path, ec);
}

// The path lies in `root` (or is it), compared component by component.
bool within(const std::filesystem::path& path, const std::filesystem::path& root) {
    // With no components to compare, the loop would accept every path.
    if (root.empty()) return false;
    auto p = path.begin();
    for (const auto& part : root) {
        if (part.empty()) continue;  // a trailing separator
        // Whole components must match: "/data/outer/x" is not within "/data/out", though the text
        // begins the same.
        if (p == path.end() || *p != part) return false;
        ++p;
    }
    return true;
}

}  // namespace

// The path is checked before the store or the state changes, so a refused folder leaves the old
// setting. No path clears the setting.
std::expected<void, std::string> Core::set_default_folder(const std::optional<std::string>& path) {
    if (path && (!std::filesystem::path(*path).is_absolute() || !is_folder(*path))) {
        return std::unexpected(std::string(kBadFolder));
    }
    with_store([&](AppStore& store) {
        if (path) {
            (void)store.put_setting("default_folder", *path);
        } else {
            (void)store.delete_setting("default_folder");
        }
    });
    st()->default_folder = path;
    return {};
}

void Core::set_launch_at_login(bool on) {
    {
        auto s = st();
        s->launch_at_login = on;
        // Choosing either way answers the question, so ask_launch_at_login_once stays quiet
        // afterwards. Only that question is taken down; another notice stays.
        s->launch_at_login_asked = true;
        if (s->notice && s->notice->text == kLaunchAtLoginAsk) s->notice.reset();
    }
    with_store([](AppStore& store) { (void)store.put_setting("launch_at_login_asked", "1"); });
}

void Core::ask_launch_at_login_once() {
    {
        auto s = st();
        if (s->launch_at_login_asked || s->launch_at_login) return;
        // Set under the same hold as the test above, so two calls can't both ask.
        s->launch_at_login_asked = true;
        if (!s->notice) s->notice = Notice::launch_at_login_ask();
    }
    with_store([](AppStore& store) { (void)store.put_setting("launch_at_login_asked", "1"); });
}

void Core::set_notice(std::optional<Notice> notice) {
    // The state is let go at the end of this statement, before the view is woken.
    st()->notice = std::move(notice);
    wake_view();
}

void Core::dismiss_notice() {
    st()->notice.reset();
}

bool Core::owns_path(std::string_view text) {
    const std::filesystem::path path(text);
    if (!path.is_absolute()) return false;
    for (const auto& part : path) {
        // within compares the text alone, so "/out/../etc" would otherwise count as lying in
        // "/out".
        if (part == "..") return false;
    }
    const auto s = st();
    for (const auto& e : s->transfers) {
        const auto p = e.job.progress();
        if (within(path, p.destination)) return true;
        // The MHL file is matched exactly; its neighbours are not accepted.
        if (p.mhl_path && path == *p.mhl_path) return true;
    }
    return false;
}

// Tries a real file creation instead of reading permission bits.
bool writable(const std::filesystem::path& folder) {
    if (!is_folder(folder)) return false;
    const auto probe = folder / fmt::format(".orvel-tundro-{}", ::getpid());
    // O_EXCL keeps the probe from opening, and the removal below from deleting, a file that was
    // already there.
    const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) {
        ::close(fd);
        std::error_code ec;
        std::filesystem::remove(probe, ec);
        return true;
    }
    // A name already taken counts as writable, and that file is left alone.
    return errno == EEXIST;
}

std::string hostname() {
    char buffer[256] = {};
    if (::gethostname(buffer, sizeof buffer) != 0) return "Mac";
    // A name cut to fit may lack its ending zero, so the length is bounded by the buffer.
    const std::string_view raw(buffer, ::strnlen(buffer, sizeof buffer));
    const std::string decoded = transfer::lossy_utf8(raw);
    const std::string name(unicode::trim_white_space(decoded));
    return name.empty() ? "Mac" : name;
}

}  // namespace tundro::core
