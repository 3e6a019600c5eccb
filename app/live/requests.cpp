// Answers to the helper's numbered requests: the project tree in pages, read addresses and the
// grant they come from, locks taken and listed, and locks given back.
#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <set>

#include "app/live/drive.h"
#include "engine/drive/livedrive.h"

namespace tundro::live {

namespace {

using nlohmann::json;

constexpr int kPageLimit = 10000;
constexpr std::size_t kTreeChunk = 2000;
// A cached grant is reused only while more than this many seconds remain on it.
constexpr std::int64_t kGrantReuse = 60;
// Lifetime in seconds assumed when the service's answer gives neither a usable expiry nor a
// duration.
constexpr std::int64_t kGrantDefaultTtl = 900;
constexpr std::int64_t kLockedFor = 120;

// The pointer refers into `object` and lives no longer than it does. Null covers both a missing
// key and a value that is not an object, so callers need no type check first.
const json* member(const json& object, const char* key) {
    if (!object.is_object()) return nullptr;
    const auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

std::optional<std::string> text(const json& object, const char* key) {
    const auto* v = member(object, key);
    if (v == nullptr || !v->is_string()) return std::nullopt;
    return v->get<std::string>();
}

std::optional<std::string> non_empty(const json& object, const char* key) {
    auto v = text(object, key);
    if (v && v->empty()) return std::nullopt;
    return v;
}

SendError odd_answer(std::string_view what) {
    return SendError(SendErrorKinds::Unexpected{std::string(what)});
}

// Adds one listed entry, or drops it silently when a needed field is missing, so one odd entry
// does not fail the listing. An entry whose kind is not "folder" is read as a file.
void add_entry(drive::DriveTree& tree, const json& entry) {
    const auto id = text(entry, "id");
    const auto name = text(entry, "name");
    if (!id || !name) return;
    if (text(entry, "kind") == "folder") {
        tree.folders.push_back({*id, text(entry, "parent_id"), *name});
        return;
    }
    const auto path = text(entry, "path");
    if (!path) return;
    // Only an explicit false holds a file back; a missing flag counts as ready. The test comes
    // before the path is stored, so send_url cannot find such a file in this tree either.
    if (const auto* ready = member(entry, "ready"); ready && ready->is_boolean() && !*ready) return;
    tree.paths[*id] = *path;
    drive::TreeFile file;
    file.id = *id;
    file.folder_id = text(entry, "parent_id");
    file.name = *name;
    if (const auto* size = member(entry, "size_bytes"); size && size->is_number_unsigned()) {
        file.size = size->get<std::uint64_t>();
    }
    file.modified_at = drive::livedrive::parse_time(text(entry, "modified_at"));
    file.kind = path->starts_with("m/") ? "media" : "document";
    // The content hash is preferred, with the etag as substitute; an empty string counts as
    // missing for both, so the version may stay unset.
    file.version = non_empty(entry, "sha256");
    if (!file.version) file.version = non_empty(entry, "etag");
    tree.files.push_back(std::move(file));
}

drive::Op::LockAnswer lock_answer(std::uint64_t req, bool ok, std::optional<std::string> code,
                                  std::optional<drive::Lock> lock) {
    drive::Op::LockAnswer out;
    out.req = req;
    out.ok = ok;
    out.code = std::move(code);
    out.lock = std::move(lock);
    return out;
}

}  // namespace

// Sorts failures for the helper by what they mean for the file: refusals with 403, 404 or 409
// count as "gone", while another status such as 500 falls through to "transient".
std::string url_code(const SendError& error) {
    using K = SendErrorKinds;
    if (error.is<K::Forbidden>() || error.is<K::AssetNotFound>()) return "gone";
    if (error.is<K::SignInNeeded>()) return "signed_out";
    if (error.is<K::NoConnection>()) return "offline";
    if (const auto* refused = error.get<K::Refused>()) {
        const auto s = refused->status;
        if (s == 403 || s == 404 || s == 409) return "gone";
    }
    return "transient";
}

// Differs from url_code: service trouble counts as "offline" here, and a Forbidden error becomes
// plain "error".
std::string lock_code(const SendError& error) {
    using K = SendErrorKinds;
    if (error.is<K::SignInNeeded>()) return "signed_out";
    if (error.is<K::AssetNotFound>()) return "not_found";
    if (error.is<K::NoConnection>() || error.is<K::ServiceTrouble>()) return "offline";
    return "error";
}

// Collects all pages into a private tree and publishes it only when the last page has arrived. A
// failure on the way leaves the project's earlier tree in main_ untouched.
std::expected<std::shared_ptr<const drive::DriveTree>, SendError> Drive::list_tree(
    const std::string& project_id) {
    const auto api = client();
    if (!api) return std::unexpected(SendError(SendErrorKinds::SignInNeeded{}));
    auto tree = std::make_shared<drive::DriveTree>();
    std::optional<std::string> cursor;
    std::set<std::string> seen;
    bool complete = false;
    for (int page = 0; page < kPageLimit && !complete; ++page) {
        json body{{"projectId", project_id}, {"limit", 1000}};
        if (cursor) body["cursor"] = *cursor;
        auto answer = api->media("live-drive-list", std::move(body));
        if (!answer) return std::unexpected(answer.error());
        if (const auto* entries = member(*answer, "entries"); entries && entries->is_array()) {
            for (const auto& entry : *entries)
                add_entry(*tree, entry);
        }
        cursor = text(*answer, "next_cursor");
        // A missing cursor marks the last page. An empty or repeated one is an error, not an end.
        if (!cursor) {
            complete = true;
        } else if (cursor->empty() || !seen.insert(*cursor).second) {
            // A cursor that goes nowhere would list the same page for ever.
            return std::unexpected(odd_answer("live-drive-list: next_cursor"));
        }
    }
    // Never keep a cut listing as the whole project.
    if (!complete) return std::unexpected(odd_answer("live-drive-list: next_cursor"));
    // Published as const, so readers can share the tree after the lock is released without it
    // changing under them.
    std::shared_ptr<const drive::DriveTree> out = std::move(tree);
    main_.lock()->drive.trees[project_id] = out;
    return out;
}

void Drive::send_tree(std::uint64_t req, const std::string& project_id) {
    const auto helper = drive_helper();
    const auto tree = list_tree(project_id);
    if (!tree) {
        log(fmt::format("drive tree: {}", tree.error().message()));
        // The helper gets an answer to its request on failure too, with done set, as no further
        // chunk follows.
        drive::Op::Tree op;
        op.req = req;
        op.project_id = project_id;
        op.done = true;
        op.error = tree.error().message();
        (void)helper->send(std::move(op));
        return;
    }
    const auto& files = (*tree)->files;
    // Rounds up: 4500 files give (4500 + 1999) / 2000 = 3 chunks, of 2000, 2000 and 500. An empty
    // project still gets one chunk, which carries its folders and the done mark.
    const std::size_t chunks =
        std::max<std::size_t>(1, (files.size() + kTreeChunk - 1) / kTreeChunk);
    for (std::size_t i = 0; i < chunks; ++i) {
        drive::Op::Tree op;
        op.req = req;
        op.project_id = project_id;
        // Folders travel once, with the first chunk; the later ones hold files only.
        if (i == 0) op.folders = (*tree)->folders;
        const auto from = std::min(files.size(), i * kTreeChunk);
        const auto to = std::min(files.size(), from + kTreeChunk);
        op.files.assign(files.begin() + static_cast<std::ptrdiff_t>(from),
                        files.begin() + static_cast<std::ptrdiff_t>(to));
        op.done = i + 1 == chunks;
        (void)helper->send(std::move(op));
    }
}

// Answers from the cache unless `refresh` is set or the grant is about to run out. A fresh grant
// replaces the cached one either way.
std::expected<projects::Grant, SendError> Drive::grant(const std::string& project_id,
                                                       bool refresh) {
    // Taken before the request, so an expiry computed from a duration errs on the early side.
    const std::int64_t now = host_.clock->unix_now();
    if (!refresh) {
        const auto m = main_.lock();
        const auto it = m->drive.grants.find(project_id);
        if (it != m->drive.grants.end() && it->second.expires - now > kGrantReuse)
            return it->second;
    }
    const auto api = client();
    if (!api) return std::unexpected(SendError(SendErrorKinds::SignInNeeded{}));
    auto answer = api->media("live-drive-grant", {{"projectId", project_id}});
    if (!answer) return std::unexpected(answer.error());
    const auto base = text(*answer, "base_url");
    // The closing slash is required because send_url appends the file's path directly to this
    // address.
    if (!base || base->size() <= 7 || !base->starts_with("https://") || !base->ends_with("/")) {
        return std::unexpected(odd_answer("live-drive-grant: base_url"));
    }
    std::int64_t expires = drive::livedrive::parse_time(text(*answer, "expires_at"));
    // Zero stands for an expiry that could not be used. With now = 1000 and no ttl_seconds, the
    // grant ends at 1000 + 900 = 1900.
    if (expires == 0) {
        const auto ttl = drive::livedrive::whole_seconds(member(*answer, "ttl_seconds"));
        expires = now + ttl.value_or(kGrantDefaultTtl);
    }
    projects::Grant out{*base, expires};
    main_.lock()->drive.grants[project_id] = out;
    return out;
}

void Drive::send_url(std::uint64_t req, const std::string& project_id, const std::string& file_id,
                     bool refresh) {
    const auto helper = drive_helper();
    // Copies the path out under a lock that ends with the call, so list_tree can take the same
    // lock between the two lookups.
    const auto path_in = [&]() -> std::optional<std::string> {
        const auto m = main_.lock();
        const auto tree = m->drive.trees.find(project_id);
        if (tree == m->drive.trees.end()) return std::nullopt;
        const auto it = tree->second->paths.find(file_id);
        if (it == tree->second->paths.end()) return std::nullopt;
        return it->second;
    };
    // A file missing from the cached tree may be newer than it, so the project is listed once
    // more. A second miss becomes AssetNotFound, which url_code reports as "gone".
    auto found = [&]() -> std::expected<std::string, SendError> {
        if (auto path = path_in()) return *path;
        if (auto listed = list_tree(project_id); !listed) return std::unexpected(listed.error());
        if (auto path = path_in()) return *path;
        return std::unexpected(SendError(SendErrorKinds::AssetNotFound{}));
    }();
    drive::Op::Url op;
    op.req = req;
    op.file_id = file_id;
    // A failed lookup is passed on as a failed grant, so both kinds of failure share the branch
    // below and no grant is requested without a path.
    auto granted = found
                       ? grant(project_id, refresh)
                       : std::expected<projects::Grant, SendError>(std::unexpected(found.error()));
    if (!granted) {
        log(fmt::format("drive url: {}", granted.error().message()));
        op.error = granted.error().message();
        op.code = url_code(granted.error());
    } else {
        op.url = granted->base_url + *found;
        // At least one second is reported, even if the grant has run out: expiry 1900 at time 1905
        // gives 1, not -5.
        op.expires_in = std::max<std::int64_t>(1, granted->expires - host_.clock->unix_now());
    }
    (void)helper->send(std::move(op));
}

void Drive::answer_lock(std::uint64_t req, const std::string& project_id,
                        const std::string& file_id) {
    const auto helper = drive_helper();
    const auto api = client();
    if (!api) {
        (void)helper->send(lock_answer(req, false, "signed_out", std::nullopt));
        return;
    }
    auto answer =
        api->media("live-drive-lock",
                   {{"projectId", project_id}, {"entryId", file_id}, {"deviceId", device_id()}});
    if (answer) {
        // The service's success is enough to answer ok. If the lock's details are absent or
        // unreadable, the defaults stay, and the file id and ownership are filled in from the
        // request.
        drive::Lock lock;
        if (const auto* value = member(*answer, "lock"); value && value->is_object()) {
            if (auto read = drive::read_service_lock(*value)) lock = std::move(*read);
        }
        lock.entry_id = file_id;
        lock.mine = true;
        // Remembered per project until release_locks removes it.
        main_.lock()->drive.held_locks[project_id].insert(file_id);
        (void)helper->send(lock_answer(req, true, std::nullopt, std::move(lock)));
        return;
    }
    if (const auto* held = answer.error().get<SendErrorKinds::Locked>()) {
        const std::int64_t now = host_.clock->unix_now();
        drive::Lock lock;
        lock.entry_id = file_id;
        lock.user_name = held->user_name;
        // The times are made up on this side: the lock is shown as starting now and ending 120
        // seconds later. Only the holder's name comes from the error.
        lock.since = now;
        lock.expires_at = now + kLockedFor;
        (void)helper->send(lock_answer(req, false, "locked", std::move(lock)));
        return;
    }
    log(fmt::format("drive lock: {}", answer.error().message()));
    (void)helper->send(lock_answer(req, false, lock_code(answer.error()), std::nullopt));
}

// Answers with the complete list or an error: one unreadable lock fails the whole answer instead
// of being left out. A missing "locks" member means no locks.
void Drive::answer_locks(std::uint64_t req, const std::string& project_id) {
    const auto helper = drive_helper();
    auto locks = [&]() -> std::expected<std::vector<drive::Lock>, std::string> {
        const auto api = client();
        if (!api) return std::unexpected(api.error());
        auto answer =
            api->media("live-drive-locks", {{"projectId", project_id}, {"deviceId", device_id()}});
        if (!answer) return std::unexpected(answer.error().message());
        std::vector<drive::Lock> out;
        const auto* list = member(*answer, "locks");
        if (list == nullptr) return out;
        const std::string bad = odd_answer("live-drive-locks: locks").message();
        if (!list->is_array()) return std::unexpected(bad);
        for (const auto& value : *list) {
            auto lock = drive::read_service_lock(value);
            if (!lock) return std::unexpected(bad);
            out.push_back(std::move(*lock));
        }
        return out;
    }();
    drive::Op::Locks op;
    op.req = req;
    op.project_id = project_id;
    if (locks) {
        op.locks = std::move(*locks);
    } else {
        op.error = locks.error();
    }
    (void)helper->send(std::move(op));
}

void Drive::release_locks(const std::string& project_id, const std::vector<std::string>& file_ids) {
    {
        // The local record is cleared first, so the files stop counting as held even when the user
        // is signed out or the service call fails; such a failure is only logged.
        auto m = main_.lock();
        if (const auto it = m->drive.held_locks.find(project_id); it != m->drive.held_locks.end()) {
            for (const auto& id : file_ids)
                it->second.erase(id);
        }
    }
    const auto api = client();
    if (!api) return;
    // The qualifier selects the free function; the bare name would find this method.
    if (auto released = live::release_locks(*api, project_id, file_ids, device_id()); !released) {
        log(fmt::format("drive unlock: {}", released.error().message()));
    }
}

}  // namespace tundro::live
