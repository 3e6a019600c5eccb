// tundro-mount -o OPTIONS HOST:/EXPORT FOLDER
//
// Mounts an NFSv3 export on FOLDER through FUSE, so that a user mounts without root. Returns
// once the mount is ready (exit status 0) or has failed (1; 2 for a bad command line), and then
// serves it in the background until it is unmounted (fusermount3 -u FOLDER).
#define FUSE_USE_VERSION 312
#include <fuse3/fuse_lowlevel.h>
#include <malloc.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "mount/client.h"
#include "mount/fs.h"
#include "mount/options.h"

namespace {

constexpr std::string_view kUsage = "usage: tundro-mount [-f] -o OPTIONS HOST:/EXPORT FOLDER\n";

int fail(std::string_view message) {
    std::fprintf(stderr, "tundro-mount: %.*s\n", static_cast<int>(message.size()), message.data());
    return 1;
}

// fusermount3 mounts only on a folder its user may write, and the drive keeps a project's
// folder unwritable while nothing is mounted on it (a program that goes on saving gets an error
// instead of leaving its file underneath). The folder is opened to its owner's writes here, at
// the last moment, and sealed again by the helper once the mount covers it. Root mounts without
// fusermount3 and leaves it as it is. In the milliseconds of fusermount3's run a program of the
// owner can still create a file in the bare folder; the helper brings it into the mount once
// the mount covers it, or, while a program still holds it open, leaves it in sight.
struct OpenedForMount {
    std::string folder;
    mode_t was = 0;
    bool changed = false;
    void restore() const {
        if (changed) (void)::chmod(folder.c_str(), was);
    }
};

OpenedForMount open_for_mount(const std::string& folder) {
    OpenedForMount o{folder};
    struct stat st {};
    if (::geteuid() == 0 || ::stat(folder.c_str(), &st) != 0 || (st.st_mode & S_IWUSR) != 0) {
        return o;
    }
    o.was = st.st_mode & 07777;
    o.changed = ::chmod(folder.c_str(), o.was | S_IWUSR) == 0;
    return o;
}

}  // namespace

int main(int argc, char** argv) {
    std::string option_text;
    std::vector<std::string> positional;
    bool foreground = false;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "-o" && i + 1 < argc) {
            option_text = argv[++i];
        } else if (arg == "-f") {
            foreground = true;
        } else {
            positional.emplace_back(arg);
        }
    }
    if (positional.size() != 2) {
        std::fputs(kUsage.data(), stderr);
        return 2;
    }
    const auto& source = positional[0];
    const auto& folder = positional[1];
    const auto colon = source.find(':');
    if (colon == std::string::npos || colon == 0) {
        std::fputs(kUsage.data(), stderr);
        return 2;
    }
    auto options = tundro::mount::parse_options(option_text);
    if (!options) {
        std::fprintf(stderr, "tundro-mount: %s\n", options.error().c_str());
        return 2;
    }
    for (const auto& ignored : options->ignored) {
        std::fprintf(stderr, "tundro-mount: option %s has no meaning here; ignored\n",
                     ignored.c_str());
    }
    const tundro::mount::Endpoint endpoint{source.substr(0, colon), options->port,
                                           options->mountport};
    std::string export_path = source.substr(colon + 1);
    if (export_path.empty()) export_path = "/";

    // The export's root first: a server that does not answer fails here, before any mount.
    tundro::mount::Handle root;
    {
        tundro::mount::Client probe(endpoint, *options);
        auto got = probe.mount_root(export_path);
        if (!got) return fail(got.error());
        if (const auto attr = probe.getattr(*got); !attr) {
            return fail("cannot read the export's root: " + std::to_string(attr.error()));
        }
        root = std::move(*got);
    }

    // libnfs allocates every call and every answer (a megabyte for reads and writes), each
    // thread from an arena of its own: with glibc's adaptive limits these came from fresh
    // mappings or freshly trimmed pages, and faulting them in cost more than the copies (a dd
    // into the mount ran at two thirds of the speed).
    mallopt(M_MMAP_THRESHOLD, 4 << 20);
    mallopt(M_TRIM_THRESHOLD, 16 << 20);
    signal(SIGPIPE, SIG_IGN);
    tundro::mount::Fs fs(endpoint, *options, root);

    std::vector<std::string> fuse_argv{"tundro-mount", "-o",
                                       "fsname=" + source + ",subtype=tundro"};
    if (options->read_only) fuse_argv.back() += ",ro";
    std::vector<char*> argv_fuse;
    for (auto& a : fuse_argv)
        argv_fuse.push_back(a.data());
    struct fuse_args args = FUSE_ARGS_INIT(static_cast<int>(argv_fuse.size()), argv_fuse.data());
    // The session may copy the arguments into memory of its own, freed here at any exit.
    const struct FreeArgs {
        fuse_args& args;
        ~FreeArgs() { fuse_opt_free_args(&args); }
    } free_args{args};
    fuse_session* session =
        fuse_session_new(&args, &tundro::mount::Fs::ops(), sizeof(fuse_lowlevel_ops), &fs);
    if (session == nullptr) return fail("cannot start a FUSE session");
    if (fuse_set_signal_handlers(session) != 0) {
        fuse_session_destroy(session);
        return fail("cannot set signal handlers");
    }
    const auto opened = open_for_mount(folder);
    if (fuse_session_mount(session, folder.c_str()) != 0) {
        opened.restore();
        fuse_remove_signal_handlers(session);
        fuse_session_destroy(session);
        return fail("cannot mount on " + folder);
    }
    // The mount is in place: the caller's wait ends here and serving goes on in the background.
    if (fuse_daemonize(foreground ? 1 : 0) != 0) {
        fuse_session_unmount(session);
        fuse_remove_signal_handlers(session);
        fuse_session_destroy(session);
        return 1;
    }
    fuse_loop_config* config = fuse_loop_cfg_create();
    // Each worker thread has a connection of its own: one thread halved both the read and the
    // write rate. A device descriptor per thread (clone_fd) bought nothing.
    fuse_loop_cfg_set_clone_fd(config, 0);
    // Idle threads are kept: with fewer kept than started, every burst of writes ended some and
    // started others, each with a new connection and fresh memory (60 threads for one dd).
    fuse_loop_cfg_set_idle_threads(config, 16);
    fuse_loop_cfg_set_max_threads(config, 16);
    fs.start_notices(session);
    const int result = fuse_session_loop_mt(session, config);
    fs.stop_notices();
    fuse_loop_cfg_destroy(config);
    fuse_session_unmount(session);
    fuse_remove_signal_handlers(session);
    fuse_session_destroy(session);
    return result == 0 ? 0 : 1;
}
