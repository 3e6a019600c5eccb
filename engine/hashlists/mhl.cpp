#include "engine/hashlists/mhl.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <iterator>
#include <thread>

#include "base/fd.h"
#include "base/markup.h"
#include "engine/hashlists/c4.h"
#include "engine/hashlists/mhl_chain.h"
#include "engine/text/unicode_text.h"

namespace tundro::mhl {

namespace {

constexpr std::string_view ignore_patterns[] = {".DS_Store", "ascmhl", "ascmhl/"};
constexpr std::string_view partial_extension = "orvelpart";
// Sizes from 2^53 up do not survive readers that hold numbers as doubles.
constexpr std::uint64_t size_limit = 9007199254740992ULL;

bool is_lower_hex_md5(std::string_view md5) {
    return md5.size() == 32 && std::ranges::all_of(md5, [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

std::vector<const MhlEntry*> listed_refs(std::span<const MhlEntry> entries) {
    std::vector<const MhlEntry*> kept;
    kept.reserve(entries.size());
    for (const MhlEntry& entry : entries) {
        if (is_lower_hex_md5(entry.md5) && entry.size < size_limit && !entry.path.empty()) {
            kept.push_back(&entry);
        }
    }
    std::ranges::stable_sort(kept, [](const MhlEntry* a, const MhlEntry* b) {
        return unicode::utf16_less(a->path, b->path);
    });
    return kept;
}

struct Fields {
    int year;
    unsigned month, day;
    long hour, minute, second;
};

Fields fields_of(base::SysTime time) {
    const auto seconds = std::chrono::floor<std::chrono::seconds>(time);
    const auto day = std::chrono::floor<std::chrono::days>(seconds);
    const std::chrono::year_month_day ymd{day};
    const std::chrono::hh_mm_ss hms{seconds - day};
    return {static_cast<int>(ymd.year()),
            static_cast<unsigned>(ymd.month()),
            static_cast<unsigned>(ymd.day()),
            static_cast<long>(hms.hours().count()),
            static_cast<long>(hms.minutes().count()),
            static_cast<long>(hms.seconds().count())};
}

std::string hash_date_attribute(const std::optional<std::string>& hash_date) {
    if (!hash_date) return {};
    const auto parsed = base::parse_rfc3339(unicode::trim_white_space(*hash_date));
    if (!parsed) return {};
    return " hashdate=\"" + date_time(*parsed) + "\"";
}

// Owns one file descriptor.
class Fd {
  public:
    explicit Fd(int fd) : fd_(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }
    // Closes now, reporting the error close may give.
    int close() {
        const int result = ::close(fd_);
        fd_ = -1;
        return result;
    }

  private:
    int fd_;
};

IoError last_error() {
    return IoError::from_errno(errno);
}

// Writes and flushes the bytes to the target's temporary sibling; returns the sibling.
std::expected<std::filesystem::path, IoError> write_temporary(const std::filesystem::path& target,
                                                              std::string_view bytes) {
    std::filesystem::path temporary = target;
    temporary.replace_extension(partial_extension);
    // A leftover of ours goes first; whatever stands at the name now, even a symbolic link
    // planted there, is never written through.
    if (::unlink(temporary.c_str()) != 0 && errno != ENOENT) return std::unexpected(last_error());
    Fd fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (fd.get() < 0) return std::unexpected(last_error());
    while (!bytes.empty()) {
        const ssize_t written = ::write(fd.get(), bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(last_error());
        }
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    if (::fdatasync(fd.get()) != 0) return std::unexpected(last_error());
    if (fd.close() != 0) return std::unexpected(last_error());
    return temporary;
}

// Renames, then flushes the folder, so that the new name survives a power cut.
std::expected<void, IoError> rename_onto(const std::filesystem::path& from,
                                         const std::filesystem::path& to) {
    if (::rename(from.c_str(), to.c_str()) != 0) return std::unexpected(last_error());
    const std::filesystem::path folder = to.has_parent_path() ? to.parent_path() : ".";
    Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() < 0 || ::fsync(dir.get()) != 0) return std::unexpected(last_error());
    return {};
}

enum class ChainState { missing, read, unreadable };

// Far beyond any real history (a record takes about 150 bytes).
constexpr std::uint64_t kMaxChainBytes = 64ULL * 1024 * 1024;

struct Chain {
    ChainState state = ChainState::missing;
    std::vector<MhlChainEntry> entries;
};

// Read only as a regular file of the folder's own: not through a symbolic link, never
// waiting on a FIFO or device, and never more than kMaxChainBytes.
Chain read_chain(const std::filesystem::path& path) {
    Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (fd.get() < 0) {
        // A link is there but unreadable; only a name that is not there is missing.
        struct stat status {};
        const bool absent = errno == ENOENT && ::lstat(path.c_str(), &status) != 0;
        return {absent ? ChainState::missing : ChainState::unreadable, {}};
    }
    struct stat status {};
    if (::fstat(fd.get(), &status) != 0 || !S_ISREG(status.st_mode) ||
        static_cast<std::uint64_t>(status.st_size) > kMaxChainBytes) {
        return {ChainState::unreadable, {}};
    }
    std::string text;
    char buffer[16384];
    for (;;) {
        const ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
        if (got == 0) break;
        if (got < 0) {
            if (errno == EINTR) continue;
            return {ChainState::unreadable, {}};
        }
        text.append(buffer, static_cast<std::size_t>(got));
        // The file may have grown since fstat.
        if (text.size() > kMaxChainBytes) return {ChainState::unreadable, {}};
    }
    if (!unicode::is_utf8(text)) return {ChainState::unreadable, {}};
    return {ChainState::read, parse_chain(text)};
}

// Highest sequence number among the generation files in the folder ("0012_….mhl"), or 0.
std::uint64_t highest_generation_on_disk(const std::filesystem::path& folder) {
    std::uint64_t highest = 0;
    std::error_code ec;
    for (const auto& item : std::filesystem::directory_iterator(folder, ec)) {
        const std::string name = item.path().filename().native();
        if (!name.ends_with(".mhl")) continue;
        std::uint64_t sequence = 0;
        const auto [end, error] = std::from_chars(name.data(), name.data() + name.size(), sequence);
        if (error != std::errc{} || end == name.data() || *end != '_') continue;
        if (sequence <= max_sequence) highest = std::max(highest, sequence);
    }
    return highest;
}

// Removes the temporary files of earlier writes that never finished: a generation's is named
// after its own time, so no later write would replace it. Called with the folder's writer lock
// held, so no live writer of ours holds any of them. Folders of that name are not ours.
void remove_leftovers(const std::filesystem::path& folder) {
    std::error_code ec;
    for (const auto& item : std::filesystem::directory_iterator(folder, ec)) {
        const std::string extension = item.path().extension();
        if (extension.empty() || std::string_view(extension).substr(1) != partial_extension)
            continue;
        struct stat status {};
        if (::lstat(item.path().c_str(), &status) != 0 || S_ISDIR(status.st_mode)) continue;
        ::unlink(item.path().c_str());  // a leftover that stays is only untidy
    }
}

// The writers of one folder, in this process and in others, take turns: each reads the chain,
// writes its generation and the chain, and only then lets the next one read. The lock file
// stays, so that every writer locks the same file.
constexpr std::string_view lock_file_name = ".orvel.lock";
// A writer holds the lock for a few writes and flushes; one that holds it far longer is stuck.
constexpr auto lock_wait = std::chrono::minutes(2);
constexpr auto lock_poll = std::chrono::milliseconds(10);

std::expected<base::Fd, IoError> lock_folder(const std::filesystem::path& folder) {
    const std::filesystem::path path = folder / lock_file_name;
    base::Fd fd;
    for (int attempt = 0; !fd; ++attempt) {
        fd = base::Fd(
            ::open(path.c_str(), O_RDONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666));
        if (fd) break;
        // A symbolic link planted at the name is cleared, never followed.
        struct stat status {};
        if (errno == ELOOP && attempt == 0 && ::lstat(path.c_str(), &status) == 0 &&
            S_ISLNK(status.st_mode) && ::unlink(path.c_str()) == 0) {
            continue;
        }
        return std::unexpected(last_error());
    }
    struct stat status {};
    if (::fstat(fd.get(), &status) != 0) return std::unexpected(last_error());
    if (!S_ISREG(status.st_mode)) {
        return std::unexpected(
            IoError(std::errc::invalid_argument, "ascmhl/.orvel.lock is not a file"));
    }
    const auto deadline = std::chrono::steady_clock::now() + lock_wait;
    for (;;) {
        if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) return fd;
        if (errno == EINTR) continue;
        // A file system without locks: the writers of this folder go unlocked, as before.
        if (errno == ENOLCK || errno == EOPNOTSUPP || errno == ENOSYS) return fd;
        if (errno != EWOULDBLOCK) return std::unexpected(last_error());
        if (std::chrono::steady_clock::now() >= deadline) {
            return std::unexpected(
                IoError(std::errc::timed_out, "another writer holds the hash-list folder"));
        }
        std::this_thread::sleep_for(lock_poll);
    }
}

// Moves an unreadable chain to a free name beside it, so its history is kept.
std::expected<void, IoError> set_aside(const std::filesystem::path& chain, base::SysTime now) {
    const Fields f = fields_of(now);
    const std::string stamp = fmt::format("{:04}-{:02}-{:02}_{:02}{:02}{:02}Z", f.year, f.month,
                                          f.day, f.hour, f.minute, f.second);
    for (unsigned attempt = 1;; ++attempt) {
        const std::string name =
            attempt == 1 ? fmt::format("ascmhl_chain.unreadable-{}.xml", stamp)
                         : fmt::format("ascmhl_chain.unreadable-{}-{}.xml", stamp, attempt);
        const std::filesystem::path aside = chain.parent_path() / name;
        struct stat status {};
        if (::lstat(aside.c_str(), &status) == 0) continue;
        return rename_onto(chain, aside);
    }
}

// The root's last name component, or empty (for "/", "..", or an empty path).
std::string root_name(const std::filesystem::path& root) {
    std::string name;
    for (const auto& part : root) {
        const std::string& text = part.native();
        if (text.empty() || text == ".") continue;
        name = (text == ".." || part.has_root_directory() || text == "/") ? std::string() : text;
    }
    return name;
}

std::size_t count_of(std::string_view text, std::string_view needle) {
    std::size_t count = 0;
    for (auto at = text.find(needle); at != std::string_view::npos;
         at = text.find(needle, at + needle.size())) {
        ++count;
    }
    return count;
}

}  // namespace

std::vector<MhlEntry> listed(std::span<const MhlEntry> entries) {
    std::vector<MhlEntry> out;
    for (const MhlEntry* entry : listed_refs(entries))
        out.push_back(*entry);
    return out;
}

std::string date_time(base::SysTime time) {
    const Fields f = fields_of(time);
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}+00:00", f.year, f.month, f.day, f.hour,
                       f.minute, f.second);
}

std::string with_left(std::string_view comment, std::uint64_t left) {
    std::string out(comment);
    if (left == 0) return out;
    const bool one = left == 1;
    fmt::format_to(std::back_inserter(out), " {} {} not listed: {} not ready yet.", left,
                   one ? "file is" : "files are",
                   one ? "its checksum was" : "their checksums were");
    return out;
}

Creator Creator::tundro(std::string_view hostname, base::SysTime checked, std::uint64_t left) {
    Creator creator;
    creator.hostname = unicode::trim_white_space(hostname).empty() ? std::string(tool_name)
                                                                   : std::string(hostname);
    creator.tool = tool_name;
    creator.version = tool_version;
    creator.comment = with_left(
        fmt::format("MD5 checksums as ORVEL took them from each stored file on its servers. ORVEL "
                    "Tundro read each listed file back after saving it and it matched, last at {}.",
                    date_time(checked)),
        left);
    return creator;
}

std::string file_name(std::uint64_t sequence, std::string_view folder, base::SysTime now) {
    std::string cleaned;
    bool in_run = false;
    for (const char c : folder) {
        const bool kept = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                          (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
        if (kept) {
            cleaned += c;
            in_run = false;
        } else if (!in_run) {
            cleaned += '_';
            in_run = true;
        }
    }
    std::string_view trimmed = cleaned;
    while (!trimmed.empty() && trimmed.front() == '_')
        trimmed.remove_prefix(1);
    while (!trimmed.empty() && trimmed.back() == '_')
        trimmed.remove_suffix(1);
    trimmed = trimmed.substr(0, 80);
    if (trimmed.empty()) trimmed = "folder";
    const Fields f = fields_of(now);
    return fmt::format("{:04}_{}_{:04}-{:02}-{:02}_{:02}{:02}{:02}Z.mhl", sequence, trimmed, f.year,
                       f.month, f.day, f.hour, f.minute, f.second);
}

std::optional<std::string> build(std::span<const MhlEntry> entries, base::SysTime now,
                                 const Creator& creator) {
    const std::vector<const MhlEntry*> kept = listed_refs(entries);
    if (kept.empty()) return std::nullopt;
    std::string out;
    out.reserve(1024 + kept.size() * 192);
    auto put = std::back_inserter(out);
    fmt::format_to(put,
                   "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                   "<hashlist version=\"2.0\" xmlns=\"{}\">\n"
                   "  <creatorinfo>\n"
                   "    <creationdate>{}</creationdate>\n"
                   "    <hostname>{}</hostname>\n"
                   "    <tool version=\"{}\">{}</tool>\n"
                   "    <comment>{}</comment>\n"
                   "  </creatorinfo>\n"
                   "  <processinfo>\n"
                   "    <process>in-place</process>\n"
                   "    <ignore>\n",
                   hashlist_namespace, date_time(now), base::escape_xml(creator.hostname),
                   base::escape_xml(creator.version), base::escape_xml(creator.tool),
                   base::escape_xml(creator.comment));
    for (const std::string_view pattern : ignore_patterns) {
        fmt::format_to(put, "      <pattern>{}</pattern>\n", base::escape_xml(pattern));
    }
    out += "    </ignore>\n  </processinfo>\n  <hashes>\n";
    for (const MhlEntry* entry : kept) {
        fmt::format_to(put,
                       "    <hash>\n"
                       "      <path size=\"{}\">{}</path>\n"
                       "      <md5 action=\"original\"{}>{}</md5>\n"
                       "    </hash>\n",
                       entry->size, base::escape_xml(entry->path),
                       hash_date_attribute(entry->hash_date), entry->md5);
    }
    out += "  </hashes>\n</hashlist>\n";
    return out;
}

std::expected<void, IoError> write_atomic(const std::filesystem::path& target,
                                          std::string_view bytes) {
    auto temporary = write_temporary(target, bytes);
    if (!temporary) return std::unexpected(temporary.error());
    return rename_onto(*temporary, target);
}

std::expected<std::optional<Written>, IoError> write_generation(const std::filesystem::path& root,
                                                                std::span<const MhlEntry> entries,
                                                                base::SysTime now,
                                                                const Creator& creator) {
    const std::optional<std::string> xml = build(entries, now, creator);
    if (!xml) return std::nullopt;

    const std::filesystem::path folder = root / folder_name;
    struct stat status {};
    if (::lstat(folder.c_str(), &status) == 0 && S_ISLNK(status.st_mode)) {
        return std::unexpected(IoError(std::errc::invalid_argument, "ascmhl is a symlink"));
    }
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) return std::unexpected(IoError(ec));
    // Held from reading the chain until the chain is renamed into place.
    const auto lock = lock_folder(folder);
    if (!lock) return std::unexpected(lock.error());
    remove_leftovers(folder);

    const std::filesystem::path chain_path = folder / chain_file_name;
    Chain chain = read_chain(chain_path);
    std::uint64_t highest = 0;
    if (chain.state == ChainState::unreadable) {
        // Never start the history over: number on from the generations that are there.
        highest = highest_generation_on_disk(folder);
    }
    for (const MhlChainEntry& entry : chain.entries)
        highest = std::max(highest, entry.sequence);
    std::uint64_t sequence = highest + 1;
    // A generation the chain does not list (its chain write failed) keeps its file: the new one
    // takes the next free number.
    std::string name = file_name(sequence, root_name(root), now);
    for (struct stat taken{}; ::lstat((folder / name).c_str(), &taken) == 0;)
        name = file_name(++sequence, root_name(root), now);
    const std::filesystem::path generation = folder / name;
    if (auto written = write_atomic(generation, *xml); !written) {
        return std::unexpected(written.error());
    }

    chain.entries.push_back({sequence, name, c4_id(*xml)});
    const std::string chain_text = build_chain(chain.entries);
    if (chain.state == ChainState::unreadable) {
        // The new chain is ready on disk before the unreadable one moves aside.
        auto temporary = write_temporary(chain_path, chain_text);
        if (!temporary) return std::unexpected(temporary.error());
        if (auto moved = set_aside(chain_path, now); !moved) return std::unexpected(moved.error());
        if (auto renamed = rename_onto(*temporary, chain_path); !renamed) {
            return std::unexpected(renamed.error());
        }
    } else if (auto written = write_atomic(chain_path, chain_text); !written) {
        return std::unexpected(written.error());
    }
    return Written{generation, sequence, count_of(*xml, "<hash>")};
}

}  // namespace tundro::mhl
