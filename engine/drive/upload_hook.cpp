#include "engine/drive/upload_hook.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <fstream>
#include <list>
#include <map>
#include <set>
#include <sstream>
#include <string_view>
#include <thread>
#include <unordered_map>

#include "base/fd.h"
#include "base/guarded.h"
#include "base/overload.h"
#include "common/watch/skip.h"

namespace tundro::drive {
namespace {

using ojson = nlohmann::ordered_json;

constexpr std::size_t kMemoryHigh = 5000;
constexpr std::size_t kMemoryKeep = 4000;

constexpr std::string_view kTemporary = "ORVEL doesn't keep temporary files.";
// The helper routes answers by save id, so a save without one cannot be told from a later,
// different save at the same path.
constexpr std::string_view kNoId = "The drive didn't name this save. Save it again.";

// Remembered uploads in the order they were remembered, oldest first.
struct Memory {
    struct Entry {
        Uploaded uploaded;
        std::uint64_t seq = 0;
        // The entry as the file holds it ("key":{...}): the file is written again after every
        // upload, and serialising thousands of entries each time made that quadratic.
        std::string text;
    };
    std::unordered_map<std::string, Entry> by_key;
    std::map<std::uint64_t, std::string> by_age;
    std::uint64_t next_seq = 0;

    void put(const std::string& key, Uploaded uploaded) {
        if (const auto it = by_key.find(key); it != by_key.end()) by_age.erase(it->second.seq);
        const auto seq = next_seq++;
        auto text = dump(ojson(key)) + ":" + dump(to_json(uploaded));
        by_key[key] = Entry{std::move(uploaded), seq, std::move(text)};
        by_age[seq] = key;
    }

    void cut() {
        if (by_key.size() <= kMemoryHigh) return;
        while (by_key.size() > kMemoryKeep) {
            const auto oldest = by_age.begin();
            by_key.erase(oldest->second);
            by_age.erase(oldest);
        }
    }

    // One JSON object, members oldest first; keys are unique already.
    [[nodiscard]] std::string to_text() const {
        std::size_t size = 2;
        for (const auto& [key, entry] : by_key)
            size += entry.text.size() + 1;
        std::string out;
        out.reserve(size);
        out += '{';
        for (const auto& [seq, key] : by_age) {
            if (out.size() > 1) out += ',';
            out += by_key.at(key).text;
        }
        out += '}';
        return out;
    }

  private:
    static std::string dump(const ojson& value) {
        return value.dump(-1, ' ', false, ojson::error_handler_t::replace);
    }
};

std::optional<Memory> read_memory(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::stringstream text;
    text << in.rdbuf();
    // Members come oldest first, as they were written.
    const auto parsed = ojson::parse(text.str(), nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object()) return std::nullopt;
    Memory memory;
    for (const auto& [key, value] : parsed.items()) {
        auto uploaded = read_uploaded(nlohmann::json::parse(value.dump()));
        if (!uploaded) return std::nullopt;
        memory.put(key, std::move(*uploaded));
    }
    return memory;
}

// The memory names the user's project files: it is this user's alone (0600), and one that an
// earlier version left readable by others is tightened when it is read.
constexpr mode_t kOthers = S_IRWXG | S_IRWXO;

void keep_private(const std::filesystem::path& path) {
    const base::Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat info {};
    if (fd && ::fstat(fd.get(), &info) == 0 && S_ISREG(info.st_mode) &&
        (info.st_mode & kOthers) != 0) {
        (void)::fchmod(fd.get(), info.st_mode & 07700);
    }
}

void write_memory(const std::filesystem::path& path, const Memory& memory) {
    auto tmp = path;
    tmp.replace_extension("tmp");
    // A leftover goes first; whatever stands at the name is never written through.
    if (::unlink(tmp.c_str()) != 0 && errno != ENOENT) return;
    {
        const base::Fd fd(
            ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!fd) return;
        const std::string text = memory.to_text();
        std::string_view rest = text;
        while (!rest.empty()) {
            const ssize_t n = ::write(fd.get(), rest.data(), rest.size());
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return;
            rest.remove_prefix(static_cast<std::size_t>(n));
        }
    }
    std::error_code ec;
    std::filesystem::rename(tmp, path, ec);
}

std::string key_of(const SavedFile& saved) {
    return saved.id.empty() ? saved.project_id + ":" + saved.rel_path : saved.id;
}

bool temporary(std::string_view rel_path) {
    if (watch::skipped_path(rel_path)) return true;
    for (std::size_t begin = 0;;) {
        const auto slash = rel_path.find('/', begin);
        const auto piece = rel_path.substr(begin, slash - begin);
        if (piece == ".." || piece == ".Trash") return true;
        if (slash == std::string_view::npos) return false;
        begin = slash + 1;
    }
}

Op::UploadDone upload_done(const std::string& key, const UploadResult& result) {
    Op::UploadDone op;
    op.id = key;
    if (result) {
        op.ok = true;
        op.asset_id = result->asset_id;
        op.version_id = result->version_id;
        return op;
    }
    std::visit(base::Overload{
                   [&](const UploadFailure::Retry& f) {
                       op.retry = true;
                       op.error = f.message;
                   },
                   [&](const UploadFailure::Failed& f) { op.error = f.message; },
                   [&](const UploadFailure::Locked& f) {
                       op.error = f.by + " is editing this file.";
                       op.code = "locked";
                       op.by = f.by;
                   },
               },
               result.error().kind());
    return op;
}

}  // namespace

std::string_view to_string(Saved saved) {
    switch (saved) {
        case Saved::Skipped:
            return "Skipped";
        case Saved::Started:
            return "Started";
        case Saved::InFlight:
            return "InFlight";
        case Saved::AlreadyUp:
            return "AlreadyUp";
    }
    return "Skipped";
}

struct UploadHook::Core {
    std::shared_ptr<DriveHelper> helper;
    std::shared_ptr<DriveUploader> uploader;
    std::optional<std::filesystem::path> memory_file;
    base::Guarded<std::set<std::string>> in_flight;
    base::Guarded<Memory> memory;

    void answer(const std::string& key, const UploadResult& result) const {
        (void)helper->send(upload_done(key, result));
    }

    void remember(const std::string& key, const Uploaded& uploaded) {
        auto m = memory.lock();
        m->put(key, uploaded);
        m->cut();
        if (memory_file) write_memory(*memory_file, *m);
    }
};

// Upload threads, joined when done (at the next save) or when the hook goes.
struct UploadHook::Tasks {
    struct Task {
        std::jthread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };
    base::Guarded<std::list<Task>> running;

    void reap() {
        auto r = running.lock();
        r->remove_if([](const Task& t) { return t.done->load(); });
    }
};

UploadHook::UploadHook(std::shared_ptr<DriveHelper> helper, std::shared_ptr<DriveUploader> uploader,
                       std::optional<std::filesystem::path> memory_file)
    : core_(std::make_shared<Core>()), tasks_(std::make_unique<Tasks>()) {
    core_->helper = std::move(helper);
    core_->uploader = std::move(uploader);
    core_->memory_file = std::move(memory_file);
    if (core_->memory_file) {
        keep_private(*core_->memory_file);
        if (auto read = read_memory(*core_->memory_file)) *core_->memory.lock() = std::move(*read);
    }
}

UploadHook::~UploadHook() {
    // Stop and join outside the list's lock: a finishing task never takes it.
    std::list<Tasks::Task> running = std::move(*tasks_->running.lock());
    running.clear();
}

Saved UploadHook::on_saved(SavedFile saved) {
    const std::string key = key_of(saved);
    if (temporary(saved.rel_path)) {
        core_->answer(key, std::unexpected(UploadFailure::Failed{std::string(kTemporary)}));
        return Saved::Skipped;
    }
    if (saved.id.empty()) {
        core_->answer(key, std::unexpected(UploadFailure::Failed{std::string(kNoId)}));
        return Saved::Skipped;
    }
    // Answered outside the memory's lock, which upload threads wait on.
    if (const auto up = remembered(key)) {
        core_->answer(key, *up);
        return Saved::AlreadyUp;
    }
    if (!core_->in_flight.lock()->insert(key).second) return Saved::InFlight;
    // A task of the same save may have finished between the look above and the insert: it
    // remembers before it leaves the in-flight set, so a second look sees it.
    if (const auto up = remembered(key)) {
        core_->in_flight.lock()->erase(key);
        core_->answer(key, *up);
        return Saved::AlreadyUp;
    }

    tasks_->reap();
    auto done = std::make_shared<std::atomic<bool>>(false);
    try {
        std::jthread thread(
            [core = core_, key, saved = std::move(saved), done](std::stop_token stop) mutable {
                const UploadResult result = core->uploader->upload(std::move(saved), stop);
                if (result) core->remember(key, *result);
                core->in_flight.lock()->erase(key);
                core->answer(key, result);
                done->store(true);
            });
        tasks_->running.lock()->push_back(Tasks::Task{std::move(thread), std::move(done)});
    } catch (const std::system_error&) {
        core_->in_flight.lock()->erase(key);
        core_->answer(key, std::unexpected(UploadFailure::Retry{"ORVEL Tundro is busy."}));
    }
    return Saved::Started;
}

void UploadHook::answer(const std::string& key, const UploadResult& result) {
    core_->answer(key, result);
}

void UploadHook::remember(const std::string& key, const Uploaded& uploaded) {
    core_->remember(key, uploaded);
}

std::optional<Uploaded> UploadHook::remembered(const std::string& key) const {
    const auto m = core_->memory.lock();
    const auto it = m->by_key.find(key);
    if (it == m->by_key.end()) return std::nullopt;
    return it->second.uploaded;
}

std::size_t UploadHook::remembered_count() const {
    return core_->memory.lock()->by_key.size();
}

}  // namespace tundro::drive
