/*
 * Takes one JSON operation at a time, checks its fields and either handles it in place or hands it
 * to a task. The store, the cache folder and the user name each sit behind a lock of their own,
 * and readers take copies, so code that holds a store keeps it alive even after another has
 * replaced it. Answers to earlier requests go on to the link, and results leave as events. At the
 * end the shutdown token stops first, then the tasks are joined, and only then are the members
 * they use destroyed.
 */
#include "drive/helper/helper.h"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <utility>
#include <vector>

#include "base/log.h"
#include "drive/helper/events.h"
#include "drive/helper/listing.h"

namespace tundro::helper {
namespace {

using nlohmann::json;

constexpr std::string_view kNotStarted = "The drive hasn't started.";

// Fields as the app's operations carry them: a field of the wrong type counts as absent.
const json* field(const json& value, std::string_view key) {
    if (!value.is_object()) return nullptr;
    const auto it = value.find(key);
    // The pointer leads into `value` and must not outlive it. A key holding null is found as well;
    // the callers' type checks make it count as absent.
    return it == value.end() ? nullptr : &*it;
}

std::optional<std::uint64_t> unsigned_field(const json& value, std::string_view key) {
    const json* v = field(value, key);
    if (v == nullptr) return std::nullopt;
    if (v->is_number_unsigned()) return v->get<std::uint64_t>();
    // A JSON number built from a signed integer is stored as signed, so a non-negative one is
    // accepted here too. 5 passes, while -5 and 5.0 give nothing.
    if (v->is_number_integer() && v->get<std::int64_t>() >= 0) {
        return static_cast<std::uint64_t>(v->get<std::int64_t>());
    }
    return std::nullopt;
}

std::optional<std::string> string_field(const json& value, std::string_view key) {
    const json* v = field(value, key);
    if (v == nullptr || !v->is_string()) return std::nullopt;
    return v->get<std::string>();
}

bool true_field(const json& value, std::string_view key) {
    const json* v = field(value, key);
    return v != nullptr && v->is_boolean() && v->get<bool>();
}

// A list of strings, or empty for anything else.
std::vector<std::string> strings_field(const json& value, std::string_view key) {
    const json* v = field(value, key);
    if (v == nullptr || !v->is_array()) return {};
    std::vector<std::string> out;
    for (const auto& item : *v) {
        if (!item.is_string()) return {};
        out.push_back(item.get<std::string>());
    }
    return out;
}

std::vector<std::string> components(const std::filesystem::path& p) {
    std::vector<std::string> out;
    for (const auto& part : p) {
        const std::string text = part.string();
        // A trailing slash yields an empty last part and "." adds nothing, so "/x/./y/" and "/x/y"
        // both become "/", "x", "y". Only the text counts: ".." and symbolic links are not
        // resolved, so "/x/../y" differs from "/y".
        if (text.empty() || text == ".") continue;
        out.push_back(text);
    }
    return out;
}

}  // namespace

bool same_folder(const std::filesystem::path& a, const std::filesystem::path& b) {
    return components(a) == components(b);
}

Helper::Helper(Parts parts)
    : link_(std::make_shared<Link>(std::move(parts.writer), std::move(parts.clock))),
      options_(std::move(parts.options)),
      open_store_(std::move(parts.open_store)) {
    // Done in the body because the factory receives this helper, whose other members are all built
    // by now. mounts_ is still null while the factory runs, so it must not call mounts().
    mounts_ = parts.mounts(*this);
}

Helper::~Helper() {
    request_shutdown();
    kicks_.close();
    std::list<Task> tasks;
    {
        auto t = tasks_.lock();
        // The list is taken out first so that the joins happen without the lock; a task that
        // reached spawn() while ending would otherwise block on it for good.
        tasks.swap(*t);
    }
    tasks.clear();  // joins
}

void Helper::spawn(std::function<void(std::stop_token)> work) {
    auto done = std::make_shared<std::atomic<bool>>(false);
    // Declared before the lock so that it is destroyed after it: finished threads are joined once
    // the lock is released.
    std::list<Task> finished;
    auto t = tasks_.lock();
    for (auto it = t->begin(); it != t->end();) {
        if (*it->done) {
            finished.splice(finished.end(), *t, it++);
        } else {
            ++it;
        }
    }
    // The work gets the helper's shutdown token and not the jthread's own, so one
    // request_shutdown() reaches every task. `done` is set as the last step, which keeps the later
    // join short, and it is shared because both the thread and the list entry use it.
    t->push_back(Task{std::jthread([work = std::move(work), done, stop = shutdown_token()] {
                          work(stop);
                          *done = true;
                      }),
                      done});
}

void Helper::error(std::optional<std::uint64_t> req, const std::optional<std::string>& project_id,
                   std::string_view code, std::string_view message) {
    emit(error_event(req, project_id, code, message));
}

void Helper::cache(std::optional<std::uint64_t> req) {
    const auto s = store();
    if (!s) return;
    const std::string dir = cache_dir().value_or(std::filesystem::path()).string();
    emit(cache_event(req, dir, s->used(), s->cap(), s->over_cap()));
}

std::shared_ptr<CacheStore> Helper::store() const {
    return *store_.lock();
}

std::optional<std::filesystem::path> Helper::cache_dir() const {
    return *cache_dir_.lock();
}

std::optional<std::filesystem::path> Helper::tree_file(std::string_view project_id) const {
    const auto dir = cache_dir();
    if (!dir) return std::nullopt;
    return tree_file_in(*dir, project_id);
}

std::string Helper::user_name() const {
    return *user_name_.lock();
}

void Helper::op(const json& value) {
    // A missing "op", or one that is not a string, becomes "" and falls through to the unknown_op
    // error.
    const std::string name = string_field(value, "op").value_or("");
    const auto req = unsigned_field(value, "req");
    if (name == "start") {
        start(req, value);
    } else if (name == "mount") {
        MountOp mount{req, string_field(value, "project_id").value_or(""),
                      string_field(value, "name").value_or(""), string_field(value, "at"),
                      std::nullopt};
        if (const auto port = unsigned_field(value, "port")) {
            mount.port = static_cast<std::uint16_t>(*port & 0xffffU);
        }
        if (mount.project_id.empty()) {
            error(req, std::nullopt, "bad_mount", "mount needs project_id");
        } else if (!store()) {
            error(req, mount.project_id, "not_started", kNotStarted);
        } else {
            spawn([this, mount](std::stop_token stop) { mounts_->mount(mount, stop); });
        }
    } else if (name == "unmount") {
        const UnmountOp unmount{req, string_field(value, "project_id").value_or(""),
                                true_field(value, "force"), UnmountReason::ejected};
        spawn([this, unmount](std::stop_token stop) { mounts_->unmount(unmount, stop); });
    } else if (name == "pin") {
        pin(req, value);
    } else if (name == "status") {
        mounts_->status(req);
        cache(req);
    } else if (name == "set_cache") {
        set_cache(req, value);
    } else if (name == "clear_cache") {
        clear_cache(req, value);
    } else if (name == "upload_done") {
        // These answers are matched by save id, not by request number, and go to a slot that
        // expect_save() set up.
        if (!link_->upload_answer(string_field(value, "id").value_or(""), value)) {
            base::log("upload_done for a save nobody waits for");
        }
    } else if (name == "tree" || name == "url" || name == "lock" || name == "locks") {
        route_answer(name, req, value);
    } else if (name == "upload_started") {
        // The app may announce an upload; nothing waits for it.
    } else if (name == "stop" || name == "quit") {
        request_shutdown();
    } else {
        error(req, std::nullopt, "unknown_op", fmt::format("unknown op {}", json(name).dump()));
    }
}

void Helper::route_answer(std::string_view name, std::optional<std::uint64_t> req,
                          const json& value) {
    if (!req) return;
    if (!link_->answer(*req, value)) base::log("an answer nobody waits for ({})", name);
}

void Helper::start(std::optional<std::uint64_t> req, const json& value) {
    const auto dir = string_field(value, "cache_dir");
    if (!dir) {
        error(req, std::nullopt, "bad_start", "start needs cache_dir");
        return;
    }
    std::optional<std::uint64_t> limit = unsigned_field(value, "cache_limit_bytes");
    // Zero is treated like a missing field: the store gets no number at all.
    if (limit == 0U) limit.reset();
    // Stored before the folder is tried, so the new name stays even if the start then fails.
    if (auto name = string_field(value, "user_name")) *user_name_.lock() = std::move(*name);

    const auto open = store();
    const auto current = cache_dir();
    // A second start on the same folder keeps the open store and only changes its cap.
    if (open && current && same_folder(*current, *dir)) {
        open->set_cap(limit);
    } else {
        // Store and folder are replaced only after a successful open, so a failure leaves the
        // earlier ones in use.
        auto opened = open_store_(std::filesystem::path(*dir) / "chunks", StoreOptions{limit});
        if (!opened) {
            error(req, std::nullopt, "cache",
                  fmt::format("The drive's cache folder can't be used: {}", opened.error()));
            return;
        }
        *store_.lock() = std::move(*opened);
        *cache_dir_.lock() = std::filesystem::path(*dir);
    }
    emit(json{{"event", "started"}, {"req", req_json(req)}, {"version", 1}});
    cache(std::nullopt);
}

void Helper::pin(std::optional<std::uint64_t> req, const json& value) {
    const std::string project_id = string_field(value, "project_id").value_or("");
    const auto s = store();
    if (!s) {
        error(req, project_id, "not_started", kNotStarted);
        return;
    }
    const auto ids = strings_field(value, "ids");
    const bool on = true_field(value, "on");
    // No ids means the whole project. That choice goes into the store before mounts_ hears of it,
    // so it is recorded for an unmounted project too.
    if (ids.empty()) {
        if (auto kept = s->set_kept(project_id, on); !kept) {
            error(req, project_id, "cache",
                  fmt::format("Couldn't keep it offline: {}", kept.error()));
            return;
        }
    }
    // A true result ends the operation here. Otherwise the project is reported as unmounted, with
    // `pinned` read back from the store and not copied from `on`, since a call with ids leaves the
    // project's flag alone.
    if (mounts_->pin(req, project_id, ids, on)) return;
    emit(json{{"event", "status"},
              {"req", req_json(req)},
              {"project_id", project_id},
              {"state", "unmounted"},
              {"pinned", s->is_kept(project_id)},
              {"pending_changes", 0},
              {"cached_bytes", 0}});
}

void Helper::set_cache(std::optional<std::uint64_t> req, const json& value) {
    const auto s = store();
    if (!s) {
        error(req, std::nullopt, "not_started", kNotStarted);
        return;
    }
    // Applied before the folder is looked at, so a new limit stays even when the move is refused
    // or fails.
    if (const auto limit = unsigned_field(value, "limit_bytes")) s->set_cap(*limit);
    const auto dir = string_field(value, "dir");
    const auto current = cache_dir();
    if (dir && !(current && same_folder(*current, *dir))) {
        if (!mounts_->mounted().empty()) {
            error(req, std::nullopt, "busy",
                  "Eject every Live project before you move the drive's cache.");
            return;
        }
        // The new store takes over the current cap, including a limit set just above.
        auto opened = open_store_(std::filesystem::path(*dir) / "chunks", StoreOptions{s->cap()});
        if (!opened) {
            error(req, std::nullopt, "cache",
                  fmt::format("That folder can't hold the drive's cache: {}", opened.error()));
            return;
        }
        *store_.lock() = std::move(*opened);
        *cache_dir_.lock() = std::filesystem::path(*dir);
    }
    cache(req);
}

void Helper::clear_cache(std::optional<std::uint64_t> req, const json& value) {
    auto s = store();
    if (!s) {
        error(req, std::nullopt, "not_started", kNotStarted);
        return;
    }
    // One project's whole cache, once it has left the drive (its saves waiting to go up are in
    // the staging folder and stay).
    if (auto project = string_field(value, "project_id")) {
        if (const auto mounted = mounts_->mounted();
            std::ranges::find(mounted, *project) != mounted.end()) {
            base::log("clear_cache: {} is mounted again; its cache stays", *project);
            cache(req);
            return;
        }
        // The task holds its own reference to the store and ignores the stop token, so the removal
        // runs to its end and ~Helper() waits for it.
        spawn([this, req, s = std::move(s), project = std::move(*project)](std::stop_token) {
            s->forget(project);
            if (const auto tree = tree_file(project)) {
                std::error_code ignored;
                std::filesystem::remove(*tree, ignored);
            }
            cache(req);
        });
        return;
    }
    spawn([this, req, s = std::move(s)](std::stop_token) {
        (void)s->clear();  // a failure leaves what could not go; the cache event tells the rest
        cache(req);
    });
}

void Helper::shutdown() {
    // Stopped first so that running tasks hear of it before the unmounts begin. The unmounts below
    // run on the caller's thread and get a token that has already stopped.
    request_shutdown();
    for (const auto& id : mounts_->mounted()) {
        mounts_->unmount(UnmountOp{std::nullopt, id, true, UnmountReason::quit}, shutdown_token());
    }
}

}  // namespace tundro::helper
