/*
 * Reaches the desktop through GLib and the disk through std::filesystem and lstat. reveal asks the
 * file manager over the session bus and falls back to open_folder when a step fails. Autostart
 * writes one desktop entry and later reads its Exec line back, so quote_exec and exec_program must
 * stay inverses. describe totals a path by walking it, and local_path turns a picker's entry into
 * a path or refuses it. GLib's results are held in small owners, so early returns release them.
 */
#include "app/view/system.h"

#include <fmt/format.h>
#include <gio/gio.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <vector>

#include "base/build_settings.h"
#include "engine/transfer/progress.h"

namespace tundro::view {

namespace {

struct GFreeDeleter {
    void operator()(void* p) const noexcept { g_free(p); }
};
using GText = std::unique_ptr<char, GFreeDeleter>;

// GLib wants the error pointer null at the start of a call and fills it on failure. A holder must
// not be passed on once set, which is why reveal has one per call and open_folder returns at the
// first failure.
struct ErrorHolder {
    GError* error = nullptr;
    ~ErrorHolder() {
        if (error != nullptr) g_error_free(error);
    }
    std::string text() const { return error != nullptr ? error->message : "unknown error"; }
};

template <typename T>
struct ObjectDeleter {
    void operator()(T* p) const noexcept { g_object_unref(p); }
};

std::expected<void, std::string> open_folder(const std::filesystem::path& folder) {
    ErrorHolder e;
    // g_filename_to_uri refuses a relative path, so `folder` has to be absolute.
    const GText uri(g_filename_to_uri(folder.c_str(), nullptr, &e.error));
    if (!uri) return std::unexpected(e.text());
    if (!g_app_info_launch_default_for_uri(uri.get(), nullptr, &e.error)) {
        return std::unexpected(e.text());
    }
    return {};
}

// Desktop entry quoting of one argument: inside double quotes, with `"`, `` ` ``, `$` and `\`
// escaped, and every "%" doubled since Exec treats it as a field code.
std::string quote_exec(const std::string& arg) {
    // For example /opt/a$b/50% becomes "/opt/a\$b/50%%", quotes included.
    std::string out = "\"";
    for (const char c : arg) {
        if (c == '"' || c == '`' || c == '$' || c == '\\') out += '\\';
        if (c == '%') out += '%';
        out += c;
    }
    return out + "\"";
}

// The program of an Exec value written by quote_exec (or a bare word).
std::string exec_program(std::string_view value) {
    std::string out;
    if (value.empty() || value.front() != '"') {
        // Without a space, find gives npos and the whole value is the program.
        const auto end = value.find(' ');
        out = std::string(value.substr(0, end));
    } else {
        for (std::size_t i = 1; i < value.size(); ++i) {
            const char c = value[i];
            if (c == '"') break;
            // An escaped character is taken as it stands, so \" does not end the argument.
            if (c == '\\' && i + 1 < value.size()) {
                out += value[++i];
                continue;
            }
            out += c;
        }
    }
    // Undoes the doubling in a second pass: 50%% gives 50%, while a single % stays.
    std::string unpercent;
    for (std::size_t i = 0; i < out.size(); ++i) {
        unpercent += out[i];
        if (out[i] == '%' && i + 1 < out.size() && out[i + 1] == '%') ++i;
    }
    return unpercent;
}

std::string last_name(std::string_view path) {
    // filename() is empty after a trailing slash, so /home/a/ is cut to /home/a and gives "a". The
    // size check keeps "/" from being cut to nothing.
    while (path.size() > 1 && path.back() == '/')
        path.remove_suffix(1);
    const auto name = std::filesystem::path(path).filename().string();
    // These two point at a place rather than name an entry, so no name is given.
    return name == ".." || name == "." ? std::string() : name;
}

}  // namespace

std::expected<void, std::string> reveal(const std::filesystem::path& path, bool select) {
    ErrorHolder e;
    const std::unique_ptr<GDBusConnection, ObjectDeleter<GDBusConnection>> bus(
        g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &e.error));
    if (bus) {
        ErrorHolder ue;
        const GText uri(g_filename_to_uri(path.c_str(), nullptr, &ue.error));
        if (uri) {
            // Neither the builder nor the call's arguments are freed here: g_variant_new consumes
            // the builder, and the call takes the floating value it returns.
            GVariantBuilder items;
            g_variant_builder_init(&items, G_VARIANT_TYPE("as"));
            g_variant_builder_add(&items, "s", uri.get());
            ErrorHolder ce;
            // A file manager that is not running is started by the bus; give it a few seconds.
            GVariant* answer = g_dbus_connection_call_sync(
                bus.get(), "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                "org.freedesktop.FileManager1", select ? "ShowItems" : "ShowFolders",
                g_variant_new("(ass)", &items, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
                &ce.error);
            // A non-null answer means the call succeeded; its contents are not used.
            if (answer != nullptr) {
                g_variant_unref(answer);
                return {};
            }
        }
    }
    // Reached when there is no bus, no URI or no answer. The default handler cannot select an
    // item, so the folder holding it is opened.
    return open_folder(select ? path.parent_path() : path);
}

Autostart Autostart::for_user() {
    std::filesystem::path config;
    // A relative XDG_CONFIG_HOME is ignored, as the XDG base directory rules ask, and HOME is
    // used.
    if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg != nullptr && *xdg == '/') {
        config = xdg;
    } else if (const char* home = std::getenv("HOME"); home != nullptr) {
        config = std::filesystem::path(home) / ".config";
    }
    std::error_code ec;
    // The link names the running program. If it cannot be read the path stays empty, and set(true)
    // then refuses.
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    return Autostart(config / "autostart", std::move(exe));
}

Autostart::Autostart(std::filesystem::path folder, std::filesystem::path executable)
    : folder_(std::move(folder)), executable_(std::move(executable)) {}

std::expected<void, std::string> Autostart::set(bool on) const {
    std::error_code ec;
    if (!on) {
        // Removing a missing entry is no error, so turning off twice succeeds.
        std::filesystem::remove(entry(), ec);
        if (ec) return std::unexpected(ec.message());
        return {};
    }
    if (executable_.empty()) return std::unexpected(std::string("this program's path is unknown"));
    std::filesystem::create_directories(folder_, ec);
    if (ec) return std::unexpected(ec.message());
    // Written beside the entry and then renamed over it. Both are in one folder, so the rename
    // replaces it in one step and a reader finds the old entry or the new one, not half of it.
    auto temp = entry();
    temp += ".part";
    {
        std::ofstream out(temp, std::ios::trunc);
        out << "[Desktop Entry]\nType=Application\nName=ORVEL Tundro\nExec="
            << quote_exec(executable_.string()) << "\nX-GNOME-Autostart-enabled=true\n";
        // Closed before the check, because a full disk may show only when buffered text is
        // flushed.
        out.close();
        if (!out) return std::unexpected(std::string("the autostart entry couldn't be written"));
    }
    std::filesystem::rename(temp, entry(), ec);
    if (ec) return std::unexpected(ec.message());
    return {};
}

std::filesystem::path Autostart::entry() const {
    return folder_ / fmt::format("{}.desktop", base::settings::app_identifier);
}

std::expected<bool, std::string> Autostart::registered() const {
    std::error_code ec;
    // A missing entry sets no error and means not registered; `ec` is set when the lookup itself
    // failed.
    if (!std::filesystem::exists(entry(), ec)) {
        if (ec) return std::unexpected(ec.message());
        return false;
    }
    std::ifstream in(entry());
    if (!in) return std::unexpected(std::string("the autostart entry couldn't be read"));
    std::string line;
    while (std::getline(in, line)) {
        if (line.starts_with("Exec=")) {
            // The first Exec line decides. An entry left by a copy of the program at another path
            // counts as not registered.
            return exec_program(std::string_view(line).substr(5)) == executable_.string();
        }
    }
    return false;
}

nlohmann::ordered_json to_json(const Described& d) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    // Linux paths can hold any bytes while JSON text must be UTF-8, hence the conversion.
    out["path"] = transfer::lossy_utf8(d.path);
    out["name"] = transfer::lossy_utf8(d.name);
    out["is_dir"] = d.is_dir;
    out["files"] = d.files;
    out["bytes"] = d.bytes;
    return out;
}

std::optional<Described> describe(const std::string& path) {
    struct stat own {};
    // lstat does not follow links, so a symbolic link given as the path is described as one file
    // with the link's own size.
    if (::lstat(path.c_str(), &own) != 0) return std::nullopt;
    Described d{path, last_name(path), false, 1, static_cast<std::uint64_t>(own.st_size)};
    if (!S_ISDIR(own.st_mode)) return d;

    // The count of 1 and the size set above were for a single file; a folder starts from zero and
    // sums what it holds.
    d.is_dir = true;
    d.files = 0;
    d.bytes = 0;
    // Folders still to visit wait here, so a deep tree does not deepen the call stack.
    std::vector<std::filesystem::path> stack{std::filesystem::path(path)};
    while (!stack.empty()) {
        const auto folder = std::move(stack.back());
        stack.pop_back();
        std::error_code ec;
        std::filesystem::directory_iterator it(folder, ec);
        // A folder that cannot be listed adds nothing, and the rest is still counted.
        if (ec) continue;
        for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
            if (ec) break;
            const auto& entry = it->path();
            // Applies to entries inside the walk, not to the path asked about: describing .config
            // itself still counts its contents.
            if (entry.filename().string().starts_with('.')) continue;
            struct stat st {};
            if (::lstat(entry.c_str(), &st) != 0) continue;
            // Symbolic links, sockets and pipes match neither branch. Since linked folders are not
            // entered, a link back to a parent cannot make the walk loop.
            if (S_ISREG(st.st_mode)) {
                ++d.files;
                d.bytes += static_cast<std::uint64_t>(st.st_size);
            } else if (S_ISDIR(st.st_mode)) {
                stack.push_back(entry);
            }
        }
    }
    return d;
}

std::optional<std::string> local_path(std::string_view entry) {
    if (!entry.starts_with("file:")) {
        if (entry.find("://") != std::string_view::npos) return std::nullopt;
        return transfer::lossy_utf8(entry);
    }
    ErrorHolder e;
    GText host;
    char* host_raw = nullptr;
    const GText file(g_filename_from_uri(std::string(entry).c_str(), &host_raw, &e.error));
    host.reset(host_raw);
    if (!file) return std::nullopt;
    if (host && std::string_view(host.get()) != "localhost" && *host.get() != '\0') {
        return std::nullopt;
    }
    return transfer::lossy_utf8(file.get());
}

}  // namespace tundro::view
