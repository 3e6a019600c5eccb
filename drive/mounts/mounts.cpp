/*
 * Takes a project from a mount request to a served folder and back, reporting through JSON events.
 * mount_inner builds listing, scheduler, drive, NFS server and system mount in that order, then
 * enters the project in mounted_, where status, pin and unmount find it. unmount detaches the
 * folder first and stops the server and scheduler after that, so the mount is served until it is
 * gone. Longer work runs on spawned threads, which the destructor stops and joins. The stop
 * sources in Mounted end a project's own jobs and are renewed when such a job has to start again.
 */
#include "drive/mounts/mounts.h"

#include <fmt/format.h>

#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>
#include <system_error>

#include "base/log.h"
#include "drive/cache/app_link.h"
#include "drive/cache/app_remote.h"
#include "drive/helper/events.h"
#include "drive/helper/listing.h"
#include "drive/helper/trace.h"
#include "drive/mounts/underneath.h"

namespace tundro::mounts {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr std::string_view kMountFailed =
    "The drive didn't mount. Restart ORVEL Tundro and try again.";
constexpr std::string_view kBusy =
    "The project is in use. Close the files open on it, then eject again.";

// Blocks until `token` is stopped.
void block_on(std::stop_token token) {
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lock(m);
    // The predicate is constantly false and nothing notifies, so the token alone ends the wait.
    // One that is stopped already returns at once.
    cv.wait(lock, token, [] { return false; });
}

std::string reason_word(helper::UnmountReason reason) {
    return reason == helper::UnmountReason::quit ? "quit" : "ejected";
}

json mounted_event(std::optional<std::uint64_t> req, const Mounted& m) {
    return json{{"event", "mounted"},
                {"req", helper::req_json(req)},
                {"project_id", m.project_id},
                {"path", m.folder.string()},
                {"port", m.port}};
}

}  // namespace

std::string holds_files(const fs::path& folder) {
    return fmt::format("{} already holds files. Move them out, then mount again.", folder.string());
}

// Members are initialised in declaration order, so the server is in place before its port is read
// and its thread starts. The thread holds a raw pointer, valid because abort joins before it
// resets the server. The port is a copy and can still be read after abort.
Serving::Serving(std::unique_ptr<nfs::Server> server)
    : server_(std::move(server)),
      port_(server_->port()),
      thread_([s = server_.get()](std::stop_token stop) { s->run(stop); }) {}

// May be called again: a joined thread is no longer joinable and resetting an empty pointer does
// nothing. The destructor relies on this after an explicit abort. The serving thread itself must
// not call it, as it would join itself.
void Serving::abort() {
    if (thread_.joinable()) {
        thread_.request_stop();
        thread_.join();
    }
    // The listening socket goes with the server: the port is free once serving has stopped,
    // not when the last holder of the mount lets go.
    server_.reset();
}

// Both steps happen under one lock, so a reader gets either the old token, which ends up stopped,
// or the fresh one. Tokens handed out earlier stay stopped; whoever is to go on must fetch a new
// one.
void Mounted::renew(base::Guarded<std::stop_source>& slot) {
    auto s = slot.lock();
    s->request_stop();
    *s = std::stop_source();
}

ProjectMounts::ProjectMounts(helper::Helper& helper, DriveFactory make_drive, Tools tools,
                             MountsOptions options)
    : helper_(helper),
      make_drive_(std::move(make_drive)),
      tools_(std::move(tools)),
      options_(std::move(options)) {}

// Emptying the slot first turns later kicks into no-ops. Folders are unmounted while their servers
// still run, then the jobs are told to stop, and the threads are joined before the servers go.
ProjectMounts::~ProjectMounts() {
    *self_->lock() = nullptr;
    // Comes before the map is emptied: mount_inner checks this source under the map's lock, so a
    // project is either entered in time to be taken out below or not entered at all.
    closing_.request_stop();
    std::map<std::string, std::shared_ptr<Mounted>> left;
    left.swap(*mounted_.lock());
    for (auto& [id, m] : left) {
        // A folder left mounted with nothing serving it would answer every call with an error.
        if (const auto gone = tools_.unmount(m->folder, true); !gone) {
            base::log("unmount failed: {}", gone.error());
        }
        m->stop.lock()->request_stop();
        m->fill.lock()->request_stop();
        m->unmount_wait.lock()->request_stop();
        m->scheduler->close();
    }
    // Swapped out so that the joins run without the tasks_ lock, which a thread still finishing
    // may need.
    std::vector<Task> tasks;
    tasks.swap(*tasks_.lock());
    tasks.clear();  // joins
    for (auto& [id, m] : left)
        m->server->abort();
}

// Each call also clears away threads that have finished, so the list doesn't grow with every mount
// and fill. The work gets the token of closing_, not the jthread's own, so closing_ must be
// stopped before the threads are joined.
void ProjectMounts::spawn(std::function<void(std::stop_token)> work) {
    auto done = std::make_shared<std::atomic<bool>>(false);
    // Declared before the lock and so destroyed after it: the finished threads are joined with
    // tasks_ already released.
    std::vector<Task> finished;
    auto t = tasks_.lock();
    for (auto it = t->begin(); it != t->end();) {
        if (*it->done) {
            finished.push_back(std::move(*it));
            it = t->erase(it);
        } else {
            ++it;
        }
    }
    t->push_back(Task{std::jthread([work = std::move(work), done, stop = closing_.get_token()] {
                          work(stop);
                          *done = true;
                      }),
                      done});
}

void ProjectMounts::wait(std::chrono::nanoseconds limit, std::stop_token a, std::stop_token b) {
    // Merges three stop signals into one. A callback on a token that is already stopped runs at
    // once, so the wait then ends without delay. The source is declared before the callbacks that
    // refer to it and outlives them.
    std::stop_source either;
    const std::stop_callback on_a(a, [&] { either.request_stop(); });
    const std::stop_callback on_b(b, [&] { either.request_stop(); });
    const std::stop_callback on_close(closing_.get_token(), [&] { either.request_stop(); });
    const auto deadline = options_.clock->after(limit, either.get_token());
    block_on(deadline.token());
}

void ProjectMounts::kick(const std::string& project_id) {
    (void)helper_.kicks().push(project_id);
}

std::function<void()> ProjectMounts::kicker(std::string project_id) const {
    return [self = self_, id = std::move(project_id)] {
        // The slot stays locked during the kick, so the destructor, which needs the same lock to
        // empty it, waits for a kick under way.
        const auto me = self->lock();
        if (*me != nullptr) (*me)->kick(id);
    };
}

// The result shares ownership and stays usable after an unmount has taken the project out of the
// map; being found is no promise that it is still mounted later.
std::shared_ptr<Mounted> ProjectMounts::find(const std::string& project_id) {
    const auto map = mounted_.lock();
    const auto it = map->find(project_id);
    return it == map->end() ? nullptr : it->second;
}

std::vector<std::string> ProjectMounts::mounted() {
    std::vector<std::string> ids;
    for (const auto& [id, m] : *mounted_.lock())
        ids.push_back(id);
    return ids;
}

void ProjectMounts::mount(const helper::MountOp& op, std::stop_token stop) {
    std::shared_ptr<Mounted> already;
    {
        // Looked at under the mounting set's lock, which a finished mount leaves only after its
        // project is in the map: two mount tasks of one project cannot both go on.
        auto mounting = mounting_.lock();
        already = find(op.project_id);
        if (!already && !mounting->insert(op.project_id).second) return;  // one is under way
    }
    if (already) {
        // A repeated request is answered from the existing mount, with its own req and the port in
        // use.
        helper_.emit(mounted_event(op.req, *already));
        emit_status(*already, std::nullopt);
        return;
    }
    helper_.emit(json{
        {"event", "mounting"}, {"req", helper::req_json(op.req)}, {"project_id", op.project_id}});
    auto result = mount_inner(op, stop);
    // Erased after a failure too, or the project could not be tried again.
    mounting_.lock()->erase(op.project_id);
    if (!result) {
        if (stop.stop_requested()) return;  // the helper is going; its shutdown reports
        helper_.error(op.req, op.project_id, result.error().code, result.error().text);
        return;
    }
    const auto& m = *result;
    helper_.emit(mounted_event(op.req, *m));
    emit_status(*m, std::nullopt);
    if (const auto store = helper_.store(); store && store->is_kept(op.project_id)) {
        fill(*m, std::nullopt);
    }
}

// Each failure returns the code and text that mount sends as the error event. Until the project is
// in the map, local objects own what was built: the closer closes the scheduler and Serving stops
// the server on an early return. The system mount has no such owner and is undone by hand.
std::expected<std::shared_ptr<Mounted>, MountError> ProjectMounts::mount_inner(
    const helper::MountOp& op, std::stop_token stop) {
    const auto& options = helper_.options();
    auto folder = mount_point(options.home, op.at, op.name);
    if (!folder) return std::unexpected(MountError{"bad_path", folder.error()});

    auto tree = helper::obtain_listing(helper_.link(), helper_.tree_file(op.project_id),
                                       op.project_id, op.name, stop);
    if (!tree) return std::unexpected(MountError{"tree", tree.error()});

    auto layout = helper::layout(*tree);
    std::map<std::string, std::string> paths;
    std::vector<cache::FileInfo> infos;
    // Ids, files and infos share the index i. That index is the file's position, by which the
    // scheduler, the fill and pin address it.
    for (std::size_t i = 0; i < layout.files.size(); ++i) {
        paths[layout.ids[i]] = layout.files[i].path;
        infos.push_back({layout.files[i].path, layout.files[i].tag, layout.files[i].size});
    }

    // A store of another type gives null here and fails like a missing one.
    const auto store = std::dynamic_pointer_cast<cache::HelperStore>(helper_.store());
    const auto cache_dir = helper_.cache_dir();
    if (!store || !cache_dir) {
        return std::unexpected(MountError{"cache", "The drive's cache: no cache store"});
    }
    cache::AppRemoteOptions reads;
    reads.http = options_.http;
    auto remote = std::make_shared<cache::AppRemote>(
        std::make_shared<cache::LinkAsker>(helper_.shared_link()), op.project_id, infos, layout.ids,
        stats_, std::move(reads));
    auto scheduler = cache::Scheduler::with_store(remote, *store->store(), op.project_id,
                                                  options_.config, stats_);
    if (!scheduler) {
        return std::unexpected(
            MountError{"cache", fmt::format("The drive's cache: {}", scheduler.error().text)});
    }
    // A changed link health changes the project's status.
    (*scheduler)
        ->set_events(op.project_id,
                     [kick = kicker(op.project_id)](const std::string&, std::string_view,
                                                    std::string_view) { kick(); });
    // Closes the scheduler on every failure below, so no fetch outlives the attempt.
    struct Closer {
        std::shared_ptr<cache::Scheduler> s;
        ~Closer() {
            if (s) s->close();
        }
    } closer{*scheduler};

    // Staging lies beside the cache root, not in it: a root of /a/cache gives /a/staging. A bare
    // relative root such as cache has no parent and holds the staging folder itself.
    const fs::path parent = store->store()->root().has_parent_path()
                                ? store->store()->root().parent_path()
                                : store->store()->root();
    DriveParts parts{op.project_id,
                     helper_.user_name(),
                     layout,
                     *scheduler,
                     parent / "staging" / helper::safe_project(op.project_id),
                     server_id(op.project_id),
                     helper_.shared_link(),
                     kicker(op.project_id),
                     stats_,
                     options};
    auto drive = make_drive_(std::move(parts));
    if (!drive) {
        return std::unexpected(
            MountError{"staging", fmt::format("The drive's staging folder: {}", drive.error())});
    }

    // Checked before the server is bound; whether the mount found can be taken over depends on the
    // port obtained below.
    bool leftover = tools_.is_mounted(*folder);
    nfs::ServerOptions server_options;
    server_options.port = op.port.value_or(0);
    server_options.log = [](std::string_view text) { base::log("nfs: {}", text); };
    if (helper::trace_admits("nfs", helper::Level::debug)) {
        server_options.trace = [](std::string_view text) {
            helper::trace("nfs", helper::Level::debug, text);
        };
    }
    auto bound = nfs::Server::bind((*drive)->file_system(), server_options);
    // Port 0 lets the system choose, so a second try makes sense only after a specific port was
    // refused.
    if (!bound && server_options.port != 0) {
        base::log("port {} is taken ({}); a new one", *op.port, bound.error().message());
        server_options.port = 0;
        bound = nfs::Server::bind((*drive)->file_system(), server_options);
    }
    if (!bound) return std::unexpected(MountError{"bind", bound.error().message()});
    // An existing mount talks to the port it was made with. If 4001 was asked for and 4002
    // obtained, it can't reach this server and has to be replaced. Without a requested port the
    // comparison is with 0, which no bound port equals, so nothing is picked up.
    if ((*bound)->port() != op.port.value_or(0)) leftover = false;
    // Serving starts before the folder is attached, because attach may already write rescued files
    // through the mount.
    auto server = std::make_unique<Serving>(std::move(*bound));

    // After a stop nothing new is mounted: shutdown has unmounted what it found.
    if (stop.stop_requested()) return std::unexpected(MountError{"mount_failed", "stopped"});
    if (leftover) {
        base::log("picked up a mount the last helper left");
    } else {
        // A mount that can't be taken over is detached first, so the check for entries looks at
        // the folder itself and not at what covered it.
        if (tools_.is_mounted(*folder)) (void)tools_.unmount(*folder, true);
        // Starts out as the held-out error: a folder with entries skips attach and ends in the
        // same not_empty answer as files attach could not bring in.
        std::expected<void, std::string> mounted = std::unexpected(std::string(kHeldOut));
        if (!holds_entries(*folder)) mounted = attach(*folder, server->port());
        if (!mounted) {
            server->abort();
            if (mounted.error() == kHeldOut) {
                return std::unexpected(MountError{"not_empty", holds_files(*folder)});
            }
            base::log("mount failed: {}", mounted.error());
            return std::unexpected(MountError{"mount_failed", std::string(kMountFailed)});
        }
    }

    auto m = std::make_shared<Mounted>();
    m->project_id = op.project_id;
    m->name = op.name;
    m->folder = *folder;
    m->file_ids = layout.ids;
    m->paths = std::move(paths);
    m->drive = std::move(*drive);
    m->scheduler = *scheduler;
    // Read before the server is moved away.
    m->port = server->port();
    m->server = std::move(server);
    {
        // Shutdown asks for the mounted projects after the stop, under this lock: a project
        // put in before it is unmounted by it, and none is put in after it.
        auto map = mounted_.lock();
        if (!stop.stop_requested() && !closing_.stop_requested()) {
            closer.s.reset();
            (*map)[op.project_id] = m;
        }
    }
    // A scheduler still in the closer means the project was not entered in the map. No one else
    // will then unmount the folder, so it is done here, before the server stops.
    if (closer.s) {
        if (const auto gone = tools_.unmount(m->folder, true); !gone) {
            base::log("unmount failed: {}", gone.error());
        }
        m->server->abort();
        return std::unexpected(MountError{"mount_failed", "stopped"});
    }
    lock_loop(m);
    return m;
}

std::expected<void, std::string> ProjectMounts::attach(const fs::path& folder, std::uint16_t port) {
    // Held before the mount covers it; through this the folder underneath is sealed, emptied or
    // opened again later.
    auto under = Underneath::hold(folder);
    if (!under) return std::unexpected(under.error());
    // The mount tool opens the sealed folder to its owner's writes itself, just before
    // fusermount3 runs (which mounts only where its user may write); root needs no opening.
    // What a program of the owner saves in that moment lands underneath and is brought in
    // below, or, still held open, left in sight.
    auto mounted = tools_.mount(folder, port, helper_.options().mount);
    // Also under the mount: a later lazy detach bares it unwritable.
    under->close_to_writes();
    // Files are brought in only when the mount succeeded and covers the folder. Otherwise the
    // tool's own result is passed on.
    if (!mounted || !under->covered()) return mounted;
    // A program that kept saving while nothing was mounted (as root, or in the moment the
    // folder had to be writable for the mount) left its files here: they go into the mount,
    // as saved there.
    const auto brought = under->bring_in();
    if (brought.files > 0) {
        base::log("brought {} files saved while the drive was away into the mount", brought.files);
    }
    if (brought.left.empty()) return {};
    base::log(
        "files saved while the drive was away could not be brought in ({}); leaving "
        "them in sight",
        fmt::join(brought.left, ", "));
    if (const auto gone = tools_.unmount(folder, true); !gone) {
        base::log("unmount failed: {}", gone.error());
    }
    // Whoever has to move them out needs to write there.
    under->open_to_writes();
    return std::unexpected(std::string(kHeldOut));
}

// Waits for pending saves, gives back the locks, stops the jobs and then detaches the folder. The
// project leaves the map only if detaching succeeds; otherwise its jobs are started again and it
// stays mounted. A project that isn't mounted is reported as unmounted straight away, without a
// path.
void ProjectMounts::unmount(const helper::UnmountOp& op, std::stop_token stop) {
    const auto m = find(op.project_id);
    if (!m) {
        helper_.emit(json{{"event", "unmounted"},
                          {"req", helper::req_json(op.req)},
                          {"project_id", op.project_id},
                          {"reason", reason_word(op.reason)}});
        return;
    }
    // The exchange lets one caller through. The flag is cleared again only when unmounting fails.
    if (m->unmounting.exchange(true)) {
        // Another unmount runs and reports; a forced one only hurries it.
        if (op.force) m->unmount_wait.lock()->request_stop();
        return;
    }
    // Stopping and reading the source under one lock gives a forced call a token that is already
    // stopped, so it skips the wait. A forced call arriving later stops the same source and wakes
    // the waiting one.
    const std::stop_token wait_token = [&] {
        auto w = m->unmount_wait.lock();
        if (op.force) w->request_stop();
        return w->get_token();
    }();
    // Reports progress about once a second. A force or a helper stop ends the waiting, not the
    // unmount, which goes on with saves possibly still pending.
    while (m->drive->pending() > 0 && !wait_token.stop_requested() && !stop.stop_requested()) {
        emit_status(*m, op.req);
        wait(std::chrono::seconds(1), wait_token, stop);
    }

    m->drive->locks().release_all();
    m->stop.lock()->request_stop();
    m->fill.lock()->request_stop();

    auto result = tools_.unmount(m->folder, op.force);
    if (result) {
        m->server->abort();
        m->scheduler->close();
        mounted_.lock()->erase(op.project_id);
        std::error_code ignored;
        fs::remove(m->folder, ignored);  // only an empty folder goes
        helper_.emit(json{{"event", "unmounted"},
                          {"req", helper::req_json(op.req)},
                          {"project_id", op.project_id},
                          {"path", m->folder.string()},
                          {"reason", reason_word(op.reason)}});
        return;
    }
    base::log("unmount failed: {}", result.error());
    // Still mounted and writable: its locks must go on being renewed and its fill go on.
    Mounted::renew(m->stop);
    // All three sources are renewed before lock_loop and fill are called again, since a fill takes
    // its token when it starts and would end at once on the old one.
    Mounted::renew(m->fill);
    Mounted::renew(m->unmount_wait);
    // Cleared before the closing status event, which would otherwise still say ejecting.
    m->unmounting = false;
    lock_loop(m);
    if (const auto store = helper_.store(); store && store->is_kept(op.project_id)) {
        fill(*m, std::nullopt);
    }
    helper_.error(op.req, op.project_id, "busy", kBusy);
    emit_status(*m, std::nullopt);
}

void ProjectMounts::status(std::optional<std::uint64_t> req) {
    // Copied out so that the map isn't locked while events are built and sent; the pointers keep
    // each project alive meanwhile.
    std::vector<std::shared_ptr<Mounted>> all;
    for (const auto& [id, m] : *mounted_.lock())
        all.push_back(m);
    for (const auto& m : all)
        emit_status(*m, req);
}

void ProjectMounts::emit_status(const Mounted& m, std::optional<std::uint64_t> req) {
    const auto store = helper_.store();
    std::uint64_t cached = 0;
    for (std::size_t i = 0; i < m.scheduler->file_count(); ++i) {
        cached += m.scheduler->file(i).cache->present_bytes();
    }
    json others = json::array();
    // A lock whose entry id is not among this project's files has no path to show and is left out.
    for (const auto& lock : m.drive->locks().others()) {
        const auto path = m.paths.find(lock.entry_id);
        if (path == m.paths.end()) continue;
        others.push_back(json{{"file_id", lock.entry_id},
                              {"path", path->second},
                              {"project_id", m.project_id},
                              {"project_name", m.name},
                              {"since", lock.since},
                              {"user_name", lock.user_name}});
    }
    // An unmount under way takes precedence over the link's health as the state. Whether the
    // project is pinned is read from the store, and without a store it counts as not pinned.
    helper_.emit(
        json{{"event", "status"},
             {"req", helper::req_json(req)},
             {"project_id", m.project_id},
             {"state", m.unmounting ? std::string("ejecting")
                                    : std::string(cache::health_name(m.scheduler->health()))},
             {"pending_changes", m.drive->pending()},
             {"cached_bytes", cached},
             {"pinned", store && store->is_kept(m.project_id)},
             {"open_by_others", std::move(others)}});
}

// Returns false, without an event, when the project isn't mounted. It starts or stops the fill but
// does not record the choice itself.
bool ProjectMounts::pin(std::optional<std::uint64_t> req, const std::string& project_id,
                        const std::vector<std::string>& ids, bool on) {
    const auto m = find(project_id);
    if (!m) return false;
    // Ends a running fill whether pinning is switched on or off; a fill started below gets the
    // fresh token.
    Mounted::renew(m->fill);
    if (on) {
        std::optional<std::set<std::size_t>> positions;
        // No ids means the whole project. Otherwise ids become positions: with files a, b, c and
        // ids c, x the set is {2}, the unknown x being ignored. If none match, the set is empty
        // and nothing is filled.
        if (!ids.empty()) {
            positions.emplace();
            for (std::size_t i = 0; i < m->file_ids.size(); ++i) {
                if (std::find(ids.begin(), ids.end(), m->file_ids[i]) != ids.end()) {
                    positions->insert(i);
                }
            }
        }
        fill(*m, std::move(positions));
    }
    emit_status(*m, req);
    return true;
}

}  // namespace tundro::mounts
