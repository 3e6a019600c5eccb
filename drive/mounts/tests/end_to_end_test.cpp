// The real tundro-drive under a scripted app: a project of the stand-in's files mounted through
// tundro-mount (FUSE) in a temporary home, read with the system's own tools, a file saved into
// it, unmounted and mounted again; a mount that dies while a program keeps saving.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <map>
#include <mutex>

#include "base/fd.h"
#include "drive/mounts/tests/real_helper.h"

namespace tundro::mounts::testing {
namespace {

TEST_F(EndToEnd, AProjectIsAFolderOfItsFilesAndKeepsWhatIsSavedIntoIt) {
    const auto app_ptr = launch();
    ASSERT_TRUE(app_ptr);
    auto& app = *app_ptr;
    ASSERT_FALSE(start(app, "Dailies 2").is_null());
    EXPECT_EQ(folder_, root_ / "home" / "ORVEL" / "Dailies 2");
    EXPECT_TRUE(is_mounted(folder_));
    EXPECT_FALSE(is_mounted(root_ / "home" / "ORVEL" / "Dailies"));

    // Names and bytes through the system's tools.
    const auto found = must_run({"/usr/bin/find", folder_.string(), "-type", "f"});
    std::set<std::string> lines;
    std::istringstream in(found.out);
    for (std::string line; std::getline(in, line);)
        lines.insert(line);
    EXPECT_EQ(lines, (std::set<std::string>{(folder_ / ".metadata_never_index").string(),
                                            (folder_ / "Clips" / "take 1.mov").string(),
                                            (folder_ / "Clips" / "Day 1" / "notes.txt").string(),
                                            (folder_ / "empty.bin").string()}));
    const auto listing = must_run({"/bin/ls", "-lR", folder_.string()});
    EXPECT_NE(listing.out.find(" 5242897 "), std::string::npos) << listing.out;
    EXPECT_NE(listing.out.find("notes.txt"), std::string::npos);
    must_run(
        {"/bin/cp", (folder_ / "Clips" / "take 1.mov").string(), (root_ / "out" / "a").string()});
    EXPECT_TRUE(read_file(root_ / "out" / "a") == bytes_of("a"));
    std::ofstream(root_ / "out" / "b") << bytes_of("b");
    const auto sums =
        must_run({"/usr/bin/md5sum", (folder_ / "Clips" / "Day 1" / "notes.txt").string(),
                  (root_ / "out" / "b").string()});
    std::istringstream sum_lines(sums.out);
    std::string through, local, rest;
    sum_lines >> through;
    std::getline(sum_lines, rest);
    sum_lines >> local;
    EXPECT_EQ(through, local);

    // A file saved into the drive is handed to the app once quiet.
    const std::string saved_bytes(300000, 's');
    std::ofstream(root_ / "out" / "new") << saved_bytes;
    must_run(
        {"/bin/cp", (root_ / "out" / "new").string(), (folder_ / "Clips" / "new.mov").string()});
    auto saved = app.next("saved");
    ASSERT_TRUE(saved);
    EXPECT_EQ((*saved)["rel_path"], "Clips/new.mov");
    EXPECT_EQ((*saved)["size"], saved_bytes.size());
    EXPECT_TRUE(read_file((*saved)["path"].get<std::string>()) == saved_bytes);
    const auto save_id = (*saved)["id"];

    // Unmounted without waiting, mounted again: the save is still pending and handed out again.
    app.send({{"op", "unmount"}, {"req", 3}, {"project_id", "p1"}, {"force", true}});
    auto unmounted = app.next("unmounted");
    ASSERT_TRUE(unmounted);
    EXPECT_EQ((*unmounted)["path"], folder_.string());
    EXPECT_FALSE(is_mounted(folder_));
    app.send({{"op", "mount"}, {"req", 4}, {"project_id", "p1"}, {"name", "Dailies 2"}});
    // The drive hands its restored save out as it is built, before "mounted".
    auto again = app.next("saved");
    ASSERT_TRUE(again);
    EXPECT_EQ((*again)["id"], save_id);
    ASSERT_TRUE(app.next("mounted"));
    const auto status = app.next("status", [](const json& e) { return e["pending_changes"] != 0; });
    ASSERT_TRUE(status);
    app.send({{"op", "upload_done"}, {"id", save_id}, {"ok", true}, {"asset_id", "asset-9"}});
    // With nothing pending an unforced eject goes through.
    app.send({{"op", "unmount"}, {"req", 5}, {"project_id", "p1"}});
    unmounted = app.next("unmounted");
    ASSERT_TRUE(unmounted);
    EXPECT_EQ((*unmounted)["req"], 5);
    EXPECT_FALSE(is_mounted(folder_));
    app.send({{"op", "stop"}});
    EXPECT_EQ(program_->wait_exit(20s), 0);
}

TEST_F(EndToEnd, FilesShowTheServicesDatesAndTheTimesAProgramSets) {
    auto app_ptr = launch();
    ASSERT_TRUE(app_ptr);
    ASSERT_FALSE(start(*app_ptr, "Dailies").is_null());
    const auto mtime_of = [](const fs::path& p) {
        struct stat st {};
        EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
        return st.st_mtim;
    };
    EXPECT_EQ(mtime_of(folder_ / "Clips" / "take 1.mov").tv_sec, kListedDate);
    EXPECT_EQ(mtime_of(folder_ / "Clips" / "Day 1" / "notes.txt").tv_sec, kListedDate);
    EXPECT_GT(mtime_of(folder_ / "empty.bin").tv_sec, kListedDate);  // undated: the mount's

    // Copied with its times and mode, as cp -p, rsync -a and tar do, and touched to a date.
    const auto source = root_ / "out" / "src";
    std::ofstream(source) << "frames";
    const struct timespec set[2] = {{1'600'000'000, 250'000'000}, {1'600'000'000, 500'000'000}};
    ASSERT_EQ(::utimensat(AT_FDCWD, source.c_str(), set, 0), 0);
    fs::permissions(source, fs::perms(0640));
    const auto kept = folder_ / "Clips" / "kept.mov";
    must_run({"/bin/cp", "-p", source.string(), kept.string()});
    const auto touched = folder_ / "touched.txt";
    must_run({"/bin/sh", "-c", "printf t > \"$1\" && touch -d @1500000000 \"$1\"", "sh",
              touched.string()});
    for (int i = 0; i < 2; ++i) {
        const auto saved = app_ptr->next("saved");
        ASSERT_TRUE(saved);
        const auto asset = fmt::format("asset-{}", i);
        app_ptr->send({{"op", "upload_done"},
                       {"id", (*saved)["id"]},
                       {"ok", true},
                       {"asset_id", asset},
                       {"version_id", "v1"}});
        // Listed back by the service, dated when it went up.
        const auto rel = (*saved)["rel_path"].get<std::string>();
        const bool in_clips = rel.starts_with("Clips/");
        standin().store().put_generated(asset, (*saved)["size"].get<std::uint64_t>(), 7);
        app_ptr->list_also({{"id", asset},
                            {"folder_id", in_clips ? json("d1") : json(nullptr)},
                            {"name", in_clips ? rel.substr(6) : rel},
                            {"size", (*saved)["size"]},
                            {"modified_at", kListedDate + 86'400},
                            {"version", "v1"}});
    }
    // An original is read-only: touch fails instead of seeming to work.
    const auto original = folder_ / "Clips" / "Day 1" / "notes.txt";
    const auto refused = run({"/usr/bin/touch", "-d", "@1500000000", original.string()}, 60s);
    ASSERT_TRUE(refused);
    EXPECT_FALSE(refused->ok());
    EXPECT_EQ(mtime_of(original).tv_sec, kListedDate);

    const auto shown = [&](const std::string& when) {
        SCOPED_TRACE(when);
        const auto k = mtime_of(kept);
        EXPECT_EQ(k.tv_sec, 1'600'000'000);
        EXPECT_EQ(k.tv_nsec, 500'000'000);
        EXPECT_EQ(fs::status(kept).permissions(), fs::perms(0640));
        EXPECT_EQ(mtime_of(touched).tv_sec, 1'500'000'000);
    };
    shown("as set");
    // Live off and on: the app's listing again, with the saves as the service lists them.
    app_ptr->send({{"op", "unmount"}, {"req", 3}, {"project_id", "p1"}});
    ASSERT_TRUE(app_ptr->next("unmounted"));
    app_ptr->send({{"op", "mount"}, {"req", 4}, {"project_id", "p1"}, {"name", "Dailies"}});
    ASSERT_TRUE(app_ptr->next("mounted"));
    shown("after Live off and on");
    // A new helper.
    app_ptr->send({{"op", "stop"}});
    EXPECT_EQ(program_->wait_exit(20s), 0);
    app_ptr.reset();
    app_ptr = launch();
    ASSERT_TRUE(app_ptr);
    ASSERT_FALSE(start(*app_ptr, "Dailies").is_null());
    shown("after a restart of the helper");
    app_ptr->send({{"op", "stop"}});
    EXPECT_EQ(program_->wait_exit(20s), 0);
}

TEST_F(EndToEnd, ASecondRsyncOfTheSameTreeCopiesAndUploadsNothing) {
    if (::access("/usr/bin/rsync", X_OK) != 0) GTEST_SKIP() << "no rsync here";
    const auto app_ptr = launch();
    ASSERT_TRUE(app_ptr);
    auto& app = *app_ptr;
    ASSERT_FALSE(start(app, "Dailies").is_null());
    // 24 files in 6 folders, with times and modes of their own.
    const auto source = root_ / "out" / "tree";
    constexpr int kFiles = 24;
    for (int i = 0; i < kFiles; ++i) {
        const auto file = source / fmt::format("day {}", i % 6) / fmt::format("shot {:02}.txt", i);
        fs::create_directories(file.parent_path());
        std::ofstream(file) << fmt::format("shot {} ", i) << std::string(100 * i, 'x');
        const struct timespec when[2] = {{1'600'000'000 + i, 0}, {1'600'000'000 + i, 1000 * i}};
        ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), when, 0), 0);
        fs::permissions(file, fs::perms(i % 2 == 0 ? 0644 : 0600));
    }
    const auto rsync = [&] {
        return must_run({"/usr/bin/rsync", "-a", "--itemize-changes", source.string() + "/",
                         (folder_ / "Synced").string()})
            .out;
    };
    rsync();
    // Each file goes up once, and the service lists it back, dated when it went up.
    app.list_also({{"id", "synced"}, {"parent_id", nullptr}, {"name", "Synced"}}, "folders");
    for (int d = 0; d < 6; ++d) {
        app.list_also({{"id", fmt::format("day{}", d)},
                       {"parent_id", "synced"},
                       {"name", fmt::format("day {}", d)}},
                      "folders");
    }
    for (int i = 0; i < kFiles; ++i) {
        const auto saved = app.next("saved");
        ASSERT_TRUE(saved);
        const auto id = fmt::format("up-{}", i);
        app.send({{"op", "upload_done"},
                  {"id", (*saved)["id"]},
                  {"ok", true},
                  {"asset_id", id},
                  {"version_id", "v1"}});
        standin().store().put_generated(id, (*saved)["size"].get<std::uint64_t>(), 9);
        // "Synced/day N/shot NN.txt"
        const auto rel = (*saved)["rel_path"].get<std::string>();
        ASSERT_TRUE(rel.starts_with("Synced/day ")) << rel;
        app.list_also({{"id", id},
                       {"folder_id", fmt::format("day{}", rel.substr(11, 1))},
                       {"name", rel.substr(rel.rfind('/') + 1)},
                       {"size", (*saved)["size"]},
                       {"modified_at", kListedDate + 86'400},
                       {"version", "v1"}});
    }
    // Live off and on, as between two runs of a backup.
    app.send({{"op", "unmount"}, {"req", 3}, {"project_id", "p1"}});
    ASSERT_TRUE(app.next("unmounted"));
    app.send({{"op", "mount"}, {"req", 4}, {"project_id", "p1"}, {"name", "Dailies"}});
    ASSERT_TRUE(app.next("mounted"));

    // The service's listing holds them, and the drive shows them with the times rsync set.
    EXPECT_EQ(fs::last_write_time(folder_ / "Synced" / "day 1" / "shot 07.txt"),
              fs::last_write_time(source / "day 1" / "shot 07.txt"));
    // The second run finds every file as it left it: nothing copied, nothing to upload.
    std::istringstream second(rsync());
    for (std::string line; std::getline(second, line);) {
        EXPECT_FALSE(line.size() > 1 && line[1] == 'f') << line;
    }
    EXPECT_FALSE(app.next("saved", {}, 8s));
    app.send({{"op", "stop"}});
    EXPECT_EQ(program_->wait_exit(20s), 0);
}

TEST_F(EndToEnd, AFileLeftEmptyIsASaveToo) {
    // No data is written, so only the close can tell the drive the file is whole.
    const auto app_ptr = launch();
    ASSERT_TRUE(app_ptr);
    auto& app = *app_ptr;
    ASSERT_FALSE(start(app, "Dailies").is_null());
    const auto file = (folder_ / "Clips" / "cut.mov").string();
    const struct {
        std::string what;
        std::vector<std::string> argv;
        std::size_t size;
    } steps[] = {
        {"created empty", {"/usr/bin/touch", (folder_ / "Clips" / "blank.mov").string()}, 0},
        {"written", {"/bin/sh", "-c", "printf abc > \"$1\"", "sh", file}, 3},
        {"truncated on open", {"/bin/sh", "-c", ": > \"$1\"", "sh", file}, 0},
        {"written again", {"/bin/sh", "-c", "printf abcd > \"$1\"", "sh", file}, 4},
        {"truncated by size", {"/usr/bin/truncate", "-s", "0", file}, 0},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.what);
        must_run(step.argv);
        const auto saved = app.next("saved", [&](const json& e) { return e["size"] == step.size; });
        ASSERT_TRUE(saved);
        app.send({{"op", "upload_done"},
                  {"id", (*saved)["id"]},
                  {"ok", true},
                  {"asset_id", "asset-" + step.what}});
    }
    app.send({{"op", "stop"}});
    EXPECT_EQ(program_->wait_exit(20s), 0);
}

TEST_F(EndToEnd, AMountDroppedByHandComesBack) {
    const auto app_ptr = launch();
    ASSERT_TRUE(app_ptr);
    auto& app = *app_ptr;
    ASSERT_FALSE(start(app, "Dailies").is_null());
    must_run({"/usr/bin/fusermount3", "-u", folder_.string()});
    const auto lost = app.next("unmounted");
    ASSERT_TRUE(lost);
    EXPECT_EQ((*lost)["reason"], "kernel");
    const auto back = app.next("mounted");
    ASSERT_TRUE(back);
    EXPECT_FALSE(back->contains("req"));
    EXPECT_TRUE(is_mounted(folder_));
    EXPECT_TRUE(fs::exists(folder_ / "empty.bin"));
    app.send({{"op", "stop"}});
    EXPECT_EQ(program_->wait_exit(20s), 0);
    EXPECT_FALSE(is_mounted(folder_));  // the stop ejects ("quit")
}

TEST_F(EndToEnd, ARenameOverAnOriginalSavesItAsItsNewVersion) {
    const auto app_ptr = launch();
    ASSERT_TRUE(app_ptr);
    auto& app = *app_ptr;
    ASSERT_FALSE(start(app, "Dailies").is_null());

    const std::string edited(70000, 'e');
    std::ofstream(root_ / "out" / "edited") << edited;
    must_run({"/bin/cp", (root_ / "out" / "edited").string(),
              (folder_ / "Clips" / "take 1.tmp").string()});
    must_run({"/bin/mv", (folder_ / "Clips" / "take 1.tmp").string(),
              (folder_ / "Clips" / "take 1.mov").string()});
    const auto lock = app.next("need_lock");
    ASSERT_TRUE(lock);
    EXPECT_EQ((*lock)["file_id"], "a");
    const auto saved = app.next("saved");
    ASSERT_TRUE(saved);
    EXPECT_EQ((*saved)["rel_path"], "Clips/take 1.mov");
    EXPECT_EQ((*saved)["replaces"]["file_id"], "a");
    EXPECT_TRUE(read_file((*saved)["path"].get<std::string>()) == edited);
    EXPECT_TRUE(read_file(folder_ / "Clips" / "take 1.mov") == edited);
    app.send({{"op", "stop"}});
    EXPECT_EQ(program_->wait_exit(20s), 0);
}

}  // namespace
}  // namespace tundro::mounts::testing

namespace tundro::mounts::testing {
namespace {

// Saves a new file at a time into the folder for as long as it runs, as an editor does that
// tries again after an error; remembers the saves whose every call succeeded, close included.
class Saver {
  public:
    explicit Saver(fs::path folder) : folder_(std::move(folder)) {
        thread_ = std::jthread([this](std::stop_token stop) {
            for (int i = 0; !stop.stop_requested(); ++i) {
                const auto name = fmt::format("save-{}.txt", i);
                const auto bytes = fmt::format("save {} {}\n", i, std::string(i % 300, 'x'));
                if (save(folder_ / name, bytes)) {
                    std::scoped_lock l(mutex_);
                    done_[name] = bytes;
                }
                std::this_thread::sleep_for(1ms);
            }
        });
    }
    std::map<std::string, std::string> stop() {
        thread_ = {};
        std::scoped_lock l(mutex_);
        return done_;
    }

  private:
    static bool save(const fs::path& path, const std::string& bytes) {
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0) return false;
        const bool wrote =
            ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
        return ::close(fd) == 0 && wrote;
    }

    fs::path folder_;
    std::mutex mutex_;
    std::map<std::string, std::string> done_;
    std::jthread thread_;
};

// Editors go on saving while a dead mount is replaced: nothing they save lands in the bare
// folder and stays hidden under the new mount, and the bare folder takes no writes meanwhile.
TEST_F(EndToEnd, SavesWhileADeadMountIsReplacedAreKept) {
    // As the app leaves a project's folder when it detached its dead mount: unwritable.
    const auto folder = root_ / "home" / "ORVEL" / "Dailies";
    fs::create_directories(folder);
    fs::permissions(folder, fs::perms(0555));
    const auto app_ptr = launch();
    ASSERT_TRUE(app_ptr);
    auto& app = *app_ptr;
    ASSERT_FALSE(start(app, "Dailies").is_null());
    ASSERT_EQ(folder_, folder);

    Saver saver(folder_);
    std::this_thread::sleep_for(300ms);
    const auto mounter = mount_process(folder_);
    ASSERT_TRUE(mounter);
    ::kill(*mounter, SIGKILL);
    const auto lost = app.next("unmounted");
    ASSERT_TRUE(lost);
    EXPECT_EQ((*lost)["reason"], "kernel");
    ASSERT_TRUE(app.next("mounted"));
    std::this_thread::sleep_for(300ms);
    const auto saved = saver.stop();
    ASSERT_FALSE(saved.empty());

    // Every save that succeeded is in the mount with its bytes.
    for (const auto& [name, bytes] : saved) {
        EXPECT_EQ(read_file(folder_ / name), bytes) << name;
    }
    // Bared by hand, the folder takes no writes until it is mounted again.
    for (int i = 0; i < 5; ++i) {
        must_run({"/usr/bin/fusermount3", "-u", folder_.string()});
        struct stat bare {};
        struct stat parent {};
        ASSERT_EQ(::stat(folder_.c_str(), &bare), 0);
        ASSERT_EQ(::stat(folder_.parent_path().c_str(), &parent), 0);
        if (bare.st_dev != parent.st_dev) continue;  // mounted again already
        EXPECT_EQ(bare.st_mode & 07777, 0555U);
        break;
    }
    app.send({{"op", "stop"}});
    EXPECT_EQ(program_->wait_exit(30s), 0);
    ASSERT_FALSE(is_mounted(folder_));
    // Nothing was left hidden under the mount.
    std::vector<std::string> under;
    std::error_code ec;
    for (fs::directory_iterator it(folder_, ec), end; !ec && it != end; it.increment(ec))
        under.push_back(it->path().filename().string());
    EXPECT_TRUE(under.empty()) << fmt::format("{}", fmt::join(under, ", "));
}

TEST_F(EndToEnd, AFileStillBeingWrittenUnderTheMountIsBroughtInWholeOnceClosed) {
    const auto app_ptr = launch();
    ASSERT_TRUE(app_ptr);
    auto& app = *app_ptr;
    ASSERT_FALSE(start(app, "Dailies").is_null());
    // A root writer saves into the folder while it lies bare (its mount taken down by hand) and
    // keeps the file open while the drive mounts again over it.
    const auto name = std::string("long take.mov");
    base::Fd writer;
    for (int i = 0; i < 20 && !writer; ++i) {
        must_run({"/usr/bin/fusermount3", "-u", folder_.string()});
        struct stat bare {};
        struct stat parent {};
        ASSERT_EQ(::stat(folder_.c_str(), &bare), 0);
        ASSERT_EQ(::stat(folder_.parent_path().c_str(), &parent), 0);
        if (bare.st_dev != parent.st_dev) continue;  // mounted again already
        base::Fd fd(::open((folder_ / name).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
        struct stat made {};
        if (fd && ::fstat(fd.get(), &made) == 0 && made.st_dev == parent.st_dev) {
            writer = std::move(fd);
        } else if (fd) {
            fd.reset();
            ::unlink((folder_ / name).c_str());  // landed in the mount: try again
        }
    }
    ASSERT_TRUE(writer) << "the folder was never bare long enough";
    const std::string first(1'000'000, 'a');
    ASSERT_EQ(::write(writer.get(), first.data(), first.size()),
              static_cast<ssize_t>(first.size()));
    // Not brought in cut: left in sight, and the app told.
    const auto told =
        app.next("error", [](const json& e) { return e.value("code", "") == "not_empty"; });
    ASSERT_TRUE(told);
    EXPECT_FALSE(is_mounted(folder_));
    const std::string rest(3'000'000, 'b');
    ASSERT_EQ(::write(writer.get(), rest.data(), rest.size()), static_cast<ssize_t>(rest.size()));
    ASSERT_EQ(::fsync(writer.get()), 0);
    ASSERT_EQ(::close(writer.release()), 0);
    // Closed: brought in whole, and saved as such.
    ASSERT_TRUE(app.next("mounted"));
    const auto saved = app.next("saved", [&](const json& e) { return e["rel_path"] == name; });
    ASSERT_TRUE(saved);
    EXPECT_EQ((*saved)["size"], first.size() + rest.size());
    EXPECT_TRUE(read_file(folder_ / name) == first + rest);
    app.send({{"op", "stop"}});
    EXPECT_EQ(program_->wait_exit(30s), 0);
}

}  // namespace
}  // namespace tundro::mounts::testing
