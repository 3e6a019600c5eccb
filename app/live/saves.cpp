// The decision path of one saved file, the folder it goes into and the uploader the hook calls.
#include "app/live/saves.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <limits>
#include <nlohmann/json.hpp>

#include "engine/library/items.h"
#include "engine/library/records.h"
#include "engine/send/content.h"

namespace tundro::live {

namespace {

using nlohmann::json;
using Failure = drive::UploadFailure;

// Turns one file saved in the drive into a service answer: uploaded, locked by someone, worth a
// retry, or failed. The uploader's call enters drive_upload, which runs decide and turns failures
// during a stop into retries. Decide does its local checks first, then resolves client, tree,
// user, folder and lock in that order, because each later step uses what the earlier ones found,
// and ends in the media or the document branch. Concurrent saves share the kept trees under the
// main lock and the folder creations in flight under creating_mu_.
constexpr std::string_view kQuitting = "ORVEL Tundro is quitting.";
constexpr std::string_view kGone = "The saved file is gone.";
constexpr std::string_view kSignIn = "Sign in to ORVEL Tundro to keep going.";

// Used for two choices: Retry against Failed in save_failure, and whether a refused lock ends the
// save in decide. Adding a kind here changes both.
bool worth_retrying(const SendError& error) {
    using K = SendErrorKinds;
    return error.is<K::SignInNeeded>() || error.is<K::Busy>() || error.is<K::NoConnection>() ||
           error.is<K::ServiceTrouble>();
}

drive::UploadResult fail(const SendError& error) {
    return std::unexpected(save_failure(error));
}

}  // namespace

// The one creation of a folder that saves wait on.
struct Saves::Pending {
    // Empty while the creating save is still at work, then written once under creating_mu_.
    // Waiters hold their own pointer to it, so they can read the answer after the map entry is
    // erased.
    std::optional<std::expected<std::string, SendError>> answer;
};

drive::UploadFailure save_failure(const SendError& error) {
    // Locked has to be tested by itself, as worth_retrying does not list it and it would otherwise
    // end as a plain Failed without the holder's name.
    if (const auto* held = error.get<SendErrorKinds::Locked>())
        return Failure::Locked{held->user_name};
    if (worth_retrying(error)) return Failure::Retry{error.message()};
    return Failure::Failed{error.message()};
}

Saves::Saves(std::weak_ptr<Drive> drive, projects::MainLock& main, SaveHost host)
    : drive_(std::move(drive)), main_(main), host_(std::move(host)) {}

void Saves::log(std::string_view line) const {
    if (host_.log) host_.log(line);
}

drive::UploadResult Saves::drive_upload(drive::SavedFile saved, std::stop_token stop) {
    // The strong pointer is held for the whole save, so the drive outlives every step of decide.
    const auto drive = drive_.lock();
    if (!drive) return std::unexpected(Failure::Retry{std::string(kQuitting)});
    // Copied first because the saved file is moved into decide, while the log line below still
    // needs its path.
    const std::string rel_path = saved.rel_path;
    auto answer = decide(drive, std::move(saved), stop);
    // Once a stop is asked for, any failure may just be a call that was cut short, so even a
    // Failed or Locked answer becomes a Retry. A save that succeeded keeps its answer.
    if (!answer && stop.stop_requested()) {
        answer = std::unexpected(Failure::Retry{std::string(kQuitting)});
    }
    // The helper tries a Retry again after its own back-off; each try says why here.
    if (!answer) {
        if (const auto* retry = answer.error().get<Failure::Retry>()) {
            log(fmt::format("drive save {}: {}; the drive tries it again later", rel_path,
                            retry->message));
        }
    }
    return answer;
}

drive::UploadResult Saves::decide(const std::shared_ptr<Drive>& drive, drive::SavedFile saved,
                                  std::stop_token stop) {
    // 1. Packages and libraries are folders of files, not files.
    if (const auto package = drive::livedrive::package_of(saved.rel_path)) {
        return std::unexpected(Failure::Failed{fmt::format(
            "{} is a folder of files (a library or package). ORVEL keeps single files: export "
            "from it, or zip it and save the zip to the drive.",
            *package)});
    }
    // 2. The file as it is now.
    struct stat info {};
    if (::stat(saved.path.c_str(), &info) != 0) {
        return std::unexpected(Failure::Failed{std::string(kGone)});
    }
    const auto size = static_cast<std::uint64_t>(info.st_size);
    std::int64_t mtime_ns = 0;
    // Times before 1970 stay 0. Later ones become nanoseconds, so 1 s and 500 ns give
    // 1,000,000,500. The division tests the limit before multiplying, since signed overflow is
    // undefined: with 900,000,000 ns, 9,223,372,035 s still fits and 9,223,372,036 s is capped at
    // kMax.
    if (info.st_mtim.tv_sec >= 0) {
        constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
        const auto secs = static_cast<std::int64_t>(info.st_mtim.tv_sec);
        mtime_ns = secs > (kMax - info.st_mtim.tv_nsec) / 1'000'000'000
                       ? kMax
                       : secs * 1'000'000'000 + info.st_mtim.tv_nsec;
    }
    // 3. The service client.
    const auto api =
        drive->host().send_api
            ? drive->host().send_api()
            : std::expected<SendApi, std::string>(std::unexpected(std::string(kSignIn)));
    // Whatever the reason for having no client, the answer is the same sign-in sentence as a
    // Retry, and the host's own text is dropped.
    if (!api) return std::unexpected(Failure::Retry{std::string(kSignIn)});
    // 4. Folder path and file name.
    const auto slash = saved.rel_path.rfind('/');
    // "Cuts/day1/a.mov" splits into the folder "Cuts/day1" and the name "a.mov". A plain "a.mov"
    // has an empty folder path, which drive_folder answers with the top level.
    const std::string folder_path =
        slash == std::string::npos ? std::string() : saved.rel_path.substr(0, slash);
    const std::string file_name =
        slash == std::string::npos ? saved.rel_path : saved.rel_path.substr(slash + 1);
    // 5. The tree: the kept one, however old, else a fresh listing.
    std::shared_ptr<const drive::DriveTree> tree;
    {
        // The lock covers only the copying of the pointer, so the listing below runs without it.
        // The tree can be read unlocked afterwards because keep_folder swaps in a new tree and
        // does not edit this one.
        const auto m = main_.lock();
        if (const auto it = m->drive.trees.find(saved.project_id); it != m->drive.trees.end())
            tree = it->second;
    }
    if (!tree) {
        auto listed = drive->list_tree(saved.project_id);
        if (!listed) return fail(listed.error());
        tree = std::move(*listed);
    }
    // 6. Who saves.
    const auto who = api->rpc("auth_user_uuid", json::object(), stop);
    if (!who) return fail(who.error());
    const std::string user_id = who->is_string() ? who->get<std::string>() : std::string();
    // 7. The folder.
    const auto folder = drive_folder(*api, saved.project_id, folder_path, *tree, user_id, stop);
    if (!folder) return fail(folder.error());
    // 8. The file the save replaces, as the tree knows it.
    std::optional<drive::TreeFile> replaced;
    // Stays empty when the tree does not list the file, which an old kept tree may not. The save
    // then goes on without a lock.
    if (saved.replaces && !saved.replaces->file_id.empty()) {
        for (const auto& f : tree->files) {
            if (f.id == saved.replaces->file_id) {
                replaced = f;
                break;
            }
        }
    }
    // 9, 10. The device, and a lock on the replaced file before anything is sent.
    const std::string device = drive->device_id();
    if (replaced) {
        const auto lock = api->media(
            "live-drive-lock",
            {{"projectId", saved.project_id}, {"entryId", replaced->id}, {"deviceId", device}},
            stop);
        if (lock) {
            // Recorded so that Side::take_locks can hand it over for release. Nothing in this
            // function gives the lock back, also when the upload fails later.
            main_.lock()->drive.held_locks[saved.project_id].insert(replaced->id);
        } else if (const auto* held = lock.error().get<SendErrorKinds::Locked>()) {
            return std::unexpected(Failure::Locked{held->user_name});
        } else if (worth_retrying(lock.error())) {
            return fail(lock.error());
        } else {
            // Any other refusal does not stop the save: it is logged and the upload goes ahead
            // without a lock.
            log(fmt::format("drive lock before a save: {}", lock.error().message()));
        }
    }
    // 11. Videos up to 256 GiB are review assets; everything else is a document.
    if (send::video_type(file_name) && size <= kLargestVideo) {
        Media m;
        // Has to be built before saved is moved on the next line. Without an id the key is project
        // and path, such as "p1:Cuts/a.mov".
        m.key = saved.id.empty() ? saved.project_id + ":" + saved.rel_path : saved.id;
        m.saved = std::move(saved);
        m.file_name = file_name;
        m.folder_path = folder_path;
        m.folder_id = *folder;
        m.size = size;
        m.mtime_ns = mtime_ns;
        m.replaced = std::move(replaced);
        m.device_id = device;
        // Borrowed from the local client above, so the inputs must not be used after this function
        // returns.
        m.api = &*api;
        return media(m, std::move(stop));
    }
    DocumentSave doc;
    doc.project_id = saved.project_id;
    doc.folder_id = *folder;
    // The asset id wins over the tree: "doc:abc" replaces document "abc", the prefix being 4
    // characters. Failing that, the replaced tree file is used if it is a document. If neither
    // fits, document_id stays empty and a new row is made.
    if (saved.replaces && saved.replaces->asset_id &&
        saved.replaces->asset_id->starts_with("doc:")) {
        doc.document_id = saved.replaces->asset_id->substr(4);
    } else if (replaced && replaced->kind == "document") {
        doc.document_id = replaced->id;
    }
    doc.path = saved.path;
    doc.file_name = file_name;
    doc.size = size;
    doc.user_id = user_id;
    const base::HttpClient http(SendApi::http_options());
    auto uploaded = upload_document(*api, http, doc, stop);
    if (!uploaded) return fail(uploaded.error());
    return std::move(*uploaded);
}

// Looks only in memory and never lists the project. No kept tree and no such folder give the same
// empty answer.
std::optional<std::string> Saves::kept_folder(const std::string& project_id,
                                              const std::string& path) {
    std::shared_ptr<const drive::DriveTree> tree;
    {
        const auto m = main_.lock();
        const auto it = m->drive.trees.find(project_id);
        if (it == m->drive.trees.end()) return std::nullopt;
        tree = it->second;
    }
    const auto ids = tree->folder_ids();
    if (const auto it = ids.find(path); it != ids.end()) return it->second;
    return std::nullopt;
}

void Saves::keep_folder(const std::string& project_id, drive::TreeFolder folder) {
    auto m = main_.lock();
    const auto it = m->drive.trees.find(project_id);
    // No tree is started here: decide takes any kept tree as the project's whole listing, and one
    // holding a single folder would hide the rest.
    if (it == m->drive.trees.end()) return;
    // Holders of the old tree keep it as it was.
    auto copy = std::make_shared<drive::DriveTree>(*it->second);
    copy->folders.push_back(std::move(folder));
    it->second = std::move(copy);
}

// The first save to ask for a path registers a Pending and makes the folder; the others wait for
// its answer, errors included. A failed creation is not remembered, so a later save tries afresh.
std::expected<std::string, SendError> Saves::create_once(
    const SendApi& api, const std::string& project_id, const std::string& path,
    std::string_view name, const std::optional<std::string>& parent, std::string_view user_id,
    std::stop_token stop) {
    const auto key = std::pair(project_id, path);
    std::shared_ptr<Pending> pending;
    {
        std::unique_lock lock(creating_mu_);
        for (;;) {
            const auto it = creating_.find(key);
            if (it == creating_.end()) break;
            // Another save is making this folder: its answer is ours.
            auto theirs = it->second;
            // Releases creating_mu_ while waiting, and wakes for the answer or for this save's own
            // stop.
            created_.wait(lock, stop, [&] { return theirs->answer.has_value(); });
            // No answer here means the stop ended the wait. The error's kind matters little, as
            // drive_upload turns it into a Retry.
            if (!theirs->answer)
                return std::unexpected(SendError(
                    SendErrorKinds::Unexpected{"the app stopped before the folder was made"}));
            return *theirs->answer;
        }
        // It may have been made and kept since this save read the tree.
        if (auto kept = kept_folder(project_id, path)) return *kept;
        pending = std::make_shared<Pending>();
        creating_.emplace(key, pending);
    }
    // Called with no mutex held, so saves that need other folders are not held up by this request.
    auto made = library::create_folder(api, project_id, name, user_id, parent, stop);
    // Must come before the erase below; in between, another save would find neither entry nor
    // folder and make a second one.
    if (made) keep_folder(project_id, drive::TreeFolder{*made, parent, std::string(name)});
    {
        const std::scoped_lock lock(creating_mu_);
        pending->answer = made;
        creating_.erase(key);
    }
    // One condition serves all folders, so everyone is woken and each waiter checks its own
    // Pending.
    created_.notify_all();
    return made;
}

// Walks the path from the top, one segment at a time. For "Cuts/day1" with only "Cuts" in the
// tree, it takes that id as parent, then creates "day1" under it.
std::expected<std::optional<std::string>, SendError> Saves::drive_folder(
    const SendApi& api, const std::string& project_id, std::string_view folder_path,
    const drive::DriveTree& tree, std::string_view user_id, std::stop_token stop) {
    if (folder_path.empty()) return std::optional<std::string>();
    auto ids = tree.folder_ids();
    std::optional<std::string> parent;
    std::string running;
    for (std::size_t begin = 0;;) {
        const auto slash = folder_path.find('/', begin);
        // On the last segment slash is npos; the length is then far too large and substr cuts it
        // at the end of the path.
        const auto segment = folder_path.substr(begin, slash - begin);
        running = running.empty() && begin == 0 ? std::string(segment)
                                                : fmt::format("{}/{}", running, segment);
        if (const auto it = ids.find(running); it != ids.end()) {
            parent = it->second;
        } else {
            // The project id is checked only when something has to be created, so a path the tree
            // knows in full skips it.
            if (auto ok = library::uuid_ok(project_id); !ok) return std::unexpected(ok.error());
            auto made = create_once(api, project_id, running, segment, parent, user_id, stop);
            if (!made) return std::unexpected(made.error());
            // The new id becomes the parent of the next creation, so a malformed one stops the
            // walk here.
            if (auto ok = library::uuid_ok(*made); !ok) return std::unexpected(ok.error());
            ids.emplace(running, *made);
            parent = std::move(*made);
        }
        if (slash == std::string_view::npos) break;
        begin = slash + 1;
    }
    return parent;
}

CoreUploader::CoreUploader(std::shared_ptr<Saves> saves, std::weak_ptr<const void> core)
    : saves_(std::move(saves)), core_(std::move(core)) {}

std::expected<drive::Uploaded, drive::UploadFailure> CoreUploader::upload(drive::SavedFile file,
                                                                          std::stop_token stop) {
    // Held until the upload returns, so the core cannot go away in the middle of a save.
    const auto core = core_.lock();
    if (!core) return std::unexpected(Failure::Retry{std::string(kQuitting)});
    return saves_->drive_upload(std::move(file), std::move(stop));
}

}  // namespace tundro::live
