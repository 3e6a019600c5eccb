/*
 * Watches a folder tree through inotify and calls back when something in it changes. start() puts
 * a watch on every folder it can reach and then starts a thread, which waits on the inotify
 * descriptor and on an eventfd used to end it. Folders that appear later get their watches before
 * the callback runs. The object and its thread share one State, whose folder map is guarded by a
 * mutex. The callback normally runs on that thread, so it must cope with being called from there.
 */
#include "engine/watch/events.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <map>
#include <mutex>
#include <stop_token>
#include <vector>

#include "common/watch/skip.h"
#include "engine/transfer/progress.h"

namespace tundro::watch {
namespace {

// No IN_MODIFY: a file being written would wake a pass per write; its growth is seen by the
// timed passes anyway, and creations, closes after writing and renames still wake at once.
constexpr std::uint32_t kMask = IN_CREATE | IN_DELETE | IN_CLOSE_WRITE | IN_MOVED_FROM |
                                IN_MOVED_TO | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF |
                                IN_ONLYDIR | IN_DONT_FOLLOW;

struct DirCloser {
    void operator()(DIR* d) const { ::closedir(d); }
};

}  // namespace

// Owned jointly by FolderEvents and its thread, so the descriptors stay open until both have let
// go.
struct FolderEvents::State {
    int inotify = -1;
    int stop = -1;
    std::function<void()> on_change;
    std::filesystem::path root;
    // Set before the thread starts and not changed afterwards, which is why the thread reads it
    // without the lock.
    int root_wd = -1;
    // Written by the thread and read through alive(), hence atomic.
    std::atomic<bool> root_gone{false};
    std::mutex mutex;
    std::map<int, std::filesystem::path> folders;  // watch descriptor -> folder

    ~State() {
        if (inotify >= 0) ::close(inotify);
        if (stop >= 0) ::close(stop);
    }

    // Watches the folder and every folder below it that the walk would enter. False when the
    // system's watch limit (or any other refusal) stopped it short.
    bool add_tree(const std::filesystem::path& top) {
        bool complete = true;
        std::vector<std::filesystem::path> stack{top};
        while (!stack.empty()) {
            const std::filesystem::path folder = std::move(stack.back());
            stack.pop_back();
            // The folder the user chose may be a link to the real one: follow it there only.
            const int wd = ::inotify_add_watch(inotify, folder.c_str(),
                                               folder == root ? kMask & ~IN_DONT_FOLLOW : kMask);
            if (wd < 0) {
                // Once the limit or kernel memory is used up, further folders would be refused
                // too, so the walk ends. Other errors concern this folder alone and the walk goes
                // on.
                if (errno == ENOSPC || errno == ENOMEM) return false;
                complete = false;  // gone meanwhile, or not ours to read
                continue;
            }
            {
                const std::scoped_lock lock(mutex);
                // inotify returns the same descriptor for a folder it already watches, so walking
                // a tree again replaces entries instead of doubling them, and a folder renamed
                // within the tree gets its new path.
                folders[wd] = folder;
            }
            // The watch is set before the folder is listed. A subfolder made in between is then
            // found by the listing or reported as an event; the other order could miss it.
            const std::unique_ptr<DIR, DirCloser> dir(::opendir(folder.c_str()));
            if (!dir) continue;
            while (const dirent* e = ::readdir(dir.get())) {
                const std::string_view name = e->d_name;
                if (name == "." || name == ".." || skipped(transfer::lossy_utf8(name))) continue;
                bool is_dir = e->d_type == DT_DIR;
                // Some file systems don't report the entry type, so it is looked up. Links are not
                // followed, which keeps the walk inside the tree and out of loops.
                if (e->d_type == DT_UNKNOWN) {
                    struct stat st {};
                    is_dir =
                        ::fstatat(::dirfd(dir.get()), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                        S_ISDIR(st.st_mode);
                }
                if (is_dir) stack.push_back(folder / name);
            }
        }
        return complete;
    }

    void read_events(std::stop_token stop) {
        // The kernel's records are read in place through a cast, so the buffer needs their
        // alignment.
        alignas(inotify_event) char buf[64 * 1024];
        // The parameter named stop hides the member, so the eventfd needs this->.
        pollfd fds[2] = {{inotify, POLLIN, 0}, {this->stop, POLLIN, 0}};
        while (!stop.stop_requested()) {
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR) continue;
                return;
            }
            // Stopping comes first: events still waiting are left unread.
            if ((fds[1].revents & POLLIN) != 0) return;
            const ssize_t n = ::read(inotify, buf, sizeof buf);
            if (n <= 0) {
                if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
                // The watch can't go on, so one last call lets the owner look for itself before
                // the thread ends.
                on_change();
                return;
            }
            std::vector<std::filesystem::path> appeared;
            bool overflow = false;
            for (ssize_t at = 0; at < n;) {
                const auto* ev = reinterpret_cast<const inotify_event*>(buf + at);
                // Records vary in length: a fixed header, then len bytes of name. The position
                // moves on before the continue below, which would otherwise loop on the same
                // record.
                at += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
                if ((ev->mask & IN_Q_OVERFLOW) != 0) overflow = true;
                // IN_IGNORED means the kernel removed the watch, for example because the folder
                // was deleted. After a move the watch would still follow the old folder, no longer
                // the path.
                if (ev->wd == root_wd && (ev->mask & (IN_IGNORED | IN_MOVE_SELF)) != 0) {
                    root_gone = true;  // a folder made again at the path is a new one
                }
                const std::scoped_lock lock(mutex);
                if ((ev->mask & IN_IGNORED) != 0) {
                    folders.erase(ev->wd);
                    continue;
                }
                if ((ev->mask & IN_ISDIR) != 0 && (ev->mask & (IN_CREATE | IN_MOVED_TO)) != 0 &&
                    ev->len > 0) {
                    const std::string_view name(ev->name);
                    const auto it = folders.find(ev->wd);
                    if (it != folders.end() && !skipped(transfer::lossy_utf8(name))) {
                        // Only collected here, because add_tree() takes the mutex this loop is
                        // holding.
                        appeared.push_back(it->second / name);
                    }
                }
            }
            // Folders created while the queue overflowed were never reported: look again.
            if (overflow) appeared.push_back(root);
            for (const auto& folder : appeared)
                add_tree(folder);
            // Called once per read, however many events it held, and after new folders are
            // watched, so that later changes inside them are reported as well.
            on_change();
        }
    }
};

FolderEvents::FolderEvents(std::shared_ptr<State> state) : state_(std::move(state)) {
    thread_ = std::jthread([s = state_](std::stop_token stop) { s->read_events(stop); });
}

// poll() doesn't see the stop token, so the eventfd is written to wake it. The thread is joined
// when the member is destroyed, so destruction waits for a running callback and must not happen
// inside one.
FolderEvents::~FolderEvents() {
    thread_.request_stop();
    const std::uint64_t one = 1;
    (void)!::write(state_->stop, &one, sizeof one);
}

std::unique_ptr<FolderEvents> FolderEvents::start(const std::filesystem::path& root,
                                                  std::function<void()> on_change) {
    struct stat st {};
    // stat follows links, so a link to a folder is accepted as the root.
    if (::stat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return nullptr;
    auto state = std::make_shared<State>();
    state->inotify = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    state->stop = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    // If only one descriptor could be opened, State's destructor closes it.
    if (state->inotify < 0 || state->stop < 0) return nullptr;
    state->on_change = std::move(on_change);
    state->root = root;
    const bool complete = state->add_tree(root);
    {
        const std::scoped_lock lock(state->mutex);
        if (state->folders.empty()) return nullptr;
        // The walk starts at the root and inotify numbers its watches upwards, so the smallest key
        // is the root's. Had the root been refused, nothing below it would have been tried and the
        // map would be empty.
        state->root_wd = state->folders.begin()->first;
    }
    auto events = std::unique_ptr<FolderEvents>(new FolderEvents(std::move(state)));
    // This call comes from the caller's own thread, possibly while the new thread is making one
    // too.
    if (!complete) events->state_->on_change();  // the watch limit: timed passes carry on
    return events;
}

// Turns false for good once the root was removed or moved; a new folder at the same path needs a
// new start().
bool FolderEvents::alive() const {
    return !state_->root_gone;
}

std::size_t FolderEvents::watches() const {
    const std::scoped_lock lock(state_->mutex);
    return state_->folders.size();
}

}  // namespace tundro::watch
