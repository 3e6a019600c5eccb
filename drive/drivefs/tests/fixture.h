// A mounted project for tests: generated files on the stand-in read through the cache's
// scheduler, the drive over a temporary staging folder, served by the NFS layer on 127.0.0.1
// and mounted with libnfs. Time runs on a ManualClock and a hand-moved `now`.
#pragma once

#include <gtest/gtest.h>
#include <nfsc/libnfs.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>

#include "drive/cache/tests/fixture.h"
#include "drive/drivefs/drive.h"
#include "drive/drivefs/journal.h"
#include "drive/drivefs/shared.h"
#include "nfs/tests/client.h"

namespace tundro::drivefs::testing {

// Keeps every event; waits for the ones a test expects.
class RecordingEvents : public Events {
  public:
    void emit(upload::Event event) override {
        {
            const std::scoped_lock l(m_);
            events_.push_back(std::move(event));
        }
        cv_.notify_all();
    }
    template <typename T>
    std::vector<T> all() const {
        const std::scoped_lock l(m_);
        std::vector<T> out;
        for (const auto& e : events_) {
            if (const auto* t = std::get_if<T>(&e)) out.push_back(*t);
        }
        return out;
    }
    // Waits (real time, at most 10 s) until `n` events of type T arrived.
    template <typename T>
    std::vector<T> wait_for(std::size_t n) {
        std::unique_lock l(m_);
        cv_.wait_for(l, std::chrono::seconds(10), [&] {
            std::size_t c = 0;
            for (const auto& e : events_)
                c += std::holds_alternative<T>(e) ? 1 : 0;
            return c >= n;
        });
        l.unlock();
        return all<T>();
    }

  private:
    mutable std::mutex m_;
    std::condition_variable cv_;
    std::vector<upload::Event> events_;
};

// An upload hook the test answers: each upload waits for the next scripted result.
class ScriptedHook : public UploadHook {
  public:
    using Result = std::expected<Uploaded, UploadError>;
    std::expected<Uploaded, UploadError> upload(const UploadRequest& request, const Progress&,
                                                std::stop_token stop) override {
        std::unique_lock l(m_);
        requests_.push_back(request);
        snapshots_.push_back(read_file(request.path));
        cv_.notify_all();
        if (!cv_.wait(l, stop, [&] { return !script_.empty(); })) {
            return std::unexpected(UploadError{UploadError::Retry{"stopped"}});
        }
        auto r = std::move(script_.front());
        script_.pop_front();
        return r;
    }
    void then(Result r) {
        {
            const std::scoped_lock l(m_);
            script_.push_back(std::move(r));
        }
        cv_.notify_all();
    }
    // Waits until `n` uploads have begun; their requests.
    std::vector<UploadRequest> wait_requests(std::size_t n) {
        std::unique_lock l(m_);
        cv_.wait_for(l, std::chrono::seconds(10), [&] { return requests_.size() >= n; });
        return requests_;
    }
    std::vector<std::string> snapshots() const {
        const std::scoped_lock l(m_);
        return snapshots_;
    }
    static std::string read_file(const std::filesystem::path& p) {
        std::ifstream in(p, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

  private:
    mutable std::mutex m_;
    std::condition_variable_any cv_;
    std::deque<Result> script_;
    std::vector<UploadRequest> requests_;
    std::vector<std::string> snapshots_;
};

inline Uploaded sent(std::string asset, std::string version) {
    return Uploaded{std::move(asset), std::move(version)};
}

// A monotonic clock moved by hand.
struct FakeNow {
    std::shared_ptr<std::atomic<std::int64_t>> ns = std::make_shared<std::atomic<std::int64_t>>(0);
    std::chrono::steady_clock::time_point base = std::chrono::steady_clock::now();
    std::function<std::chrono::steady_clock::time_point()> fn() const {
        return [ns = ns, base = base] { return base + std::chrono::nanoseconds(ns->load()); };
    }
    void advance(std::chrono::nanoseconds d) const { ns->fetch_add(d.count()); }
};

// Polls (real time, at most 10 s) until pred() holds.
template <typename P>
bool eventually(P pred) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!pred()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

class DriveTest : public cache::testing::Project {
  protected:
    struct Setup {
        std::vector<std::uint64_t> sizes = {};
        std::vector<std::string> folders = {};
        std::string user = "guest";
        std::string tag = "t1";  // the version of every listed file
        bool uploader = true;
        std::shared_ptr<Gate> gate = nullptr;
    };

    // The project's files are "folder/fN.mov" of the given sizes.
    void build(Setup setup) {
        setup_ = setup;
        if (!sched_) open(setup.sizes);
        if (setup.uploader && !uploader_) {
            UploaderOptions uo;
            uo.clock = clock_;
            uploader_ = Uploader::create(hook_, events_, uo);
        }
        DriveOptions o;
        o.clock = clock_;
        o.now = now_.fn();
        o.settle_task = false;
        o.journal_window = journal_window_;
        o.disk = disk_;
        std::vector<cache::FileInfo> infos;
        for (std::size_t i = 0; i < setup.sizes.size(); ++i) {
            infos.push_back({"folder/f" + std::to_string(i) + ".mov", setup.tag, setup.sizes[i]});
        }
        auto d =
            DriveFs::with_tree(sched_, infos, setup.folders, staging(), server_id_of("p1"), stats_,
                               Writes{"p1", setup.user, std::chrono::seconds(5), events_,
                                      setup.uploader ? uploader_ : nullptr, setup.gate},
                               o);
        ASSERT_TRUE(d) << d.error().message();
        drive_ = *d;
    }

    // Serves the drive and mounts it with libnfs.
    void serve() {
        server_ = std::make_unique<nfs::test::RunningServer>(drive_);
        nfs_ = std::make_unique<nfs::test::LibNfs>(*server_);
        ASSERT_TRUE(nfs_->mounted()) << nfs_->error();
    }

    // The drive gone and built again over the same staging folder, as at a restart;
    // `meanwhile` runs while nothing is mounted.
    void restart(const std::function<void()>& meanwhile = {}) {
        nfs_.reset();
        server_.reset();
        drive_.reset();
        uploader_.reset();
        if (meanwhile) meanwhile();
        hook_ = std::make_shared<ScriptedHook>();
        events_ = std::make_shared<RecordingEvents>();
        build(setup_);
    }

    void TearDown() override {
        nfs_.reset();
        server_.reset();
        drive_.reset();
        uploader_.reset();
        Project::TearDown();
    }

    std::filesystem::path staging() const { return dir_.path() / "staging" / "p1"; }
    nfs_context* ctx() const { return nfs_->ctx(); }

    // Writes through the client; negative errno on failure.
    int put(const std::string& path, std::string_view bytes) {
        return nfs_->write_file(path, bytes);
    }

    FileId id_of(const std::string& path) {
        const auto t = drive_->shared()->tree.read();
        FileId at = kRoot;
        for (const auto piece : std::views::split(std::string_view(path), '/')) {
            const auto c = t->child(at, std::string_view(piece.begin(), piece.end()));
            if (!c) return 0;
            at = *c;
        }
        return at;
    }

    std::optional<Save> save_at(const std::string& path) {
        const auto id = id_of(path);
        const auto t = drive_->shared()->tree.read();
        const auto* n = t->find(id);
        if (n == nullptr) return std::nullopt;
        const auto* l = std::get_if<Local>(&n->kind);
        return l != nullptr ? std::optional(l->save) : std::nullopt;
    }

    // Waits until the save at `path` has no upload in flight.
    void outcome_applied(const std::string& path) {
        ASSERT_TRUE(eventually([&] {
            const auto s = save_at(path);
            return s && !s->sending;
        }));
    }

    // The journal as written once every noted change is on disk: the snapshot with its log
    // applied, in the snapshot's form (its generation left out).
    std::string journal() const {
        if (drive_) drive_->shared()->sync_journal();
        auto j = load_journal(staging());
        if (!j) return ScriptedHook::read_file(staging() / "journal.json");
        j->generation = 0;
        return journal_text(*j);
    }

    std::shared_ptr<helper::ManualClock> clock_ = std::make_shared<helper::ManualClock>();
    FakeNow now_;
    std::shared_ptr<RecordingEvents> events_ = std::make_shared<RecordingEvents>();
    std::shared_ptr<ScriptedHook> hook_ = std::make_shared<ScriptedHook>();
    std::shared_ptr<Uploader> uploader_;
    std::shared_ptr<DriveFs> drive_;
    std::unique_ptr<nfs::test::RunningServer> server_;
    std::unique_ptr<nfs::test::LibNfs> nfs_;
    Setup setup_;
    Disk disk_;
    std::chrono::milliseconds journal_window_{50};
};

}  // namespace tundro::drivefs::testing
