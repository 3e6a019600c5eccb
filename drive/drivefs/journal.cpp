#include "drive/drivefs/journal.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "base/fd.h"

namespace tundro::drivefs {

namespace {

using ojson = nlohmann::ordered_json;

ojson optional_replaces(const std::optional<Replaces>& r) {
    return r ? to_json(*r) : ojson(nullptr);
}

ojson optional_text(const std::optional<std::string>& s) {
    return s ? ojson(*s) : ojson(nullptr);
}

// Missing and null both read as none; any other non-text value refuses the journal.
bool read_optional_text(const nlohmann::json& o, const char* key, std::optional<std::string>& out) {
    const auto it = o.find(key);
    if (it == o.end() || it->is_null()) return true;
    if (!it->is_string()) return false;
    out = it->get<std::string>();
    return true;
}

bool read_optional_replaces(const nlohmann::json& o, const char* key,
                            std::optional<Replaces>& out) {
    const auto it = o.find(key);
    if (it == o.end() || it->is_null()) return true;
    out = read_replaces(*it);
    return out.has_value();
}

bool write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const auto n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

}  // namespace

std::string journal_text(const Journal& journal) {
    ojson j;
    j["dirs"] = ojson::array();
    for (const auto& d : journal.dirs)
        j["dirs"].push_back(d);
    j["files"] = ojson::array();
    for (const auto& f : journal.files) {
        ojson o;
        o["path"] = f.path;
        o["spool"] = f.save.spool;
        o["original"] = optional_replaces(f.save.original);
        o["asset"] = optional_replaces(f.save.asset);
        o["sending"] = optional_text(f.save.sending);
        o["dirty"] = f.save.dirty;
        o["failed"] = optional_text(f.save.failed);
        if (f.save.unfinished) o["unfinished"] = true;
        j["files"].push_back(std::move(o));
    }
    return j.dump(2);
}

std::expected<Journal, JournalProblem> parse_journal(std::string_view text) {
    const auto j = nlohmann::json::parse(text, nullptr, false);
    const auto bad = std::unexpected(JournalProblem::unreadable);
    if (j.is_discarded() || !j.is_object()) return bad;
    const auto dirs = j.find("dirs");
    const auto files = j.find("files");
    if (dirs == j.end() || !dirs->is_array() || files == j.end() || !files->is_array()) return bad;
    Journal out;
    for (const auto& d : *dirs) {
        if (!d.is_string()) return bad;
        out.dirs.push_back(d.get<std::string>());
    }
    for (const auto& f : *files) {
        if (!f.is_object()) return bad;
        const auto path = f.find("path");
        const auto spool = f.find("spool");
        const auto dirty = f.find("dirty");
        if (path == f.end() || !path->is_string() || spool == f.end() || !spool->is_string() ||
            dirty == f.end() || !dirty->is_boolean()) {
            return bad;
        }
        JournalFile jf{path->get<std::string>(), Save{}};
        jf.save.spool = spool->get<std::string>();
        jf.save.dirty = dirty->get<bool>();
        if (!read_optional_replaces(f, "original", jf.save.original) ||
            !read_optional_replaces(f, "asset", jf.save.asset) ||
            !read_optional_text(f, "sending", jf.save.sending) ||
            !read_optional_text(f, "failed", jf.save.failed)) {
            return bad;
        }
        if (const auto u = f.find("unfinished"); u != f.end() && u->is_boolean()) {
            jf.save.unfinished = u->get<bool>();
        }
        out.files.push_back(std::move(jf));
    }
    return out;
}

std::expected<Journal, JournalProblem> read_journal(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        std::error_code ec;
        const bool there = std::filesystem::exists(file, ec) || ec;
        return std::unexpected(there ? JournalProblem::unreadable : JournalProblem::missing);
    }
    std::ostringstream text;
    text << in.rdbuf();
    if (in.bad()) return std::unexpected(JournalProblem::unreadable);
    return parse_journal(text.str());
}

std::expected<void, std::string> write_journal(const std::filesystem::path& staging,
                                               const Journal& journal, const Disk& disk) {
    const auto tmp = staging / "journal.json.tmp";
    const auto text = journal_text(journal);
    const auto failed = [&](std::string_view step) {
        return std::unexpected(fmt::format("{} {}: {}", step, tmp.string(), std::strerror(errno)));
    };
    {
        const base::Fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
        if (!fd) return failed("open");
        if (!write_all(fd.get(), text)) return failed("write");
        if (disk.sync_file(fd.get()) != 0) return failed("sync");
    }
    if (::rename(tmp.c_str(), (staging / "journal.json").c_str()) != 0) return failed("rename");
    const base::Fd dir(::open(staging.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir || disk.sync_folder(dir.get()) != 0) return failed("sync the folder of");
    return {};
}

std::optional<std::filesystem::path> set_aside(const std::filesystem::path& staging) {
    const auto from = staging / "journal.json";
    auto ns = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                             std::chrono::system_clock::now().time_since_epoch())
                                             .count());
    for (int tries = 0; tries < 1000; ++tries, ++ns) {
        const auto to = staging / ("journal.corrupt-" + std::to_string(ns) + ".json");
        // Never over an earlier copy: it may be the only one of older saves.
        if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) {
            return to;
        }
        if (errno != EEXIST) return std::nullopt;
    }
    return std::nullopt;
}

}  // namespace tundro::drivefs
