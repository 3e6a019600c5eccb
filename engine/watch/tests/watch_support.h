// Test support for watch folders: a clock moved by hand, a recording stand-in for the send
// engine that writes the send rows a real one would, and hooks that record their calls.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "base/guarded.h"
#include "engine/ledger/ledger.h"
#include "engine/send/tests/send_standin.h"
#include "engine/watch/inner.h"
#include "engine/watch/watch.h"
#include "testkit/support.h"

namespace tundro::watch::testing {

// Time stands still until advance() is called, so a test decides exactly when a settle time or a
// hold runs out. Code under test may read it from other threads.
class FakeClock final : public Clock {
  public:
    Instant now() const override { return now_.load(); }
    // The load and the store are two separate steps, so only one thread at a time may advance the
    // clock. Readers need no such care.
    void advance(Duration d) { now_.store(now_.load() + d); }

  private:
    // Starting one hour in keeps the time above zero when a rule subtracts less than an hour from
    // now().
    std::atomic<Instant> now_{Instant{} + std::chrono::hours(1)};
};

// A send that ends as told; files the outcome delivers are verified.
class FakeJob final : public BatchJob {
  public:
    FakeJob(BatchOrder order, std::vector<PlannedFile> files, SendOutcome outcome)
        : order(std::move(order)), files(std::move(files)), outcome_(outcome) {}

    // Both are const after construction, so tests and snapshot() can read them without the mutex.
    const BatchOrder order;
    const std::vector<PlannedFile> files;

    std::string id() const override { return order.send_id; }
    // The run is counted before any waiting, so runs() already includes a run that is still
    // blocked. An outcome other than paused, done or failed leaves state_ as it was.
    SendOutcome run() override {
        std::unique_lock lock(mutex_);
        ++runs_;
        // The wait gives up the mutex while it sleeps, so snapshot(), file() and pause() still get
        // through during a run.
        if (outcome_ == SendOutcome::paused) {
            // Runs until paused, like a send that has work to do.
            cv_.wait(lock, [&] { return paused_; });
            // The flag is used up here, so the next run blocks again until a new pause. A pause
            // that came before run() is not lost: the wait then returns at once.
            paused_ = false;
            return SendOutcome::paused;
        }
        if (outcome_ == SendOutcome::done) state_ = transfer::TransferState::done;
        if (outcome_ == SendOutcome::failed) state_ = transfer::TransferState::failed;
        return outcome_;
    }
    void pause() override {
        {
            // Setting the flag under the mutex keeps the wakeup from falling between the waiter's
            // check of paused_ and its sleep.
            const std::scoped_lock lock(mutex_);
            paused_ = true;
        }
        cv_.notify_all();
    }
    transfer::Transfer snapshot() const override {
        const std::scoped_lock lock(mutex_);
        transfer::Transfer t;
        t.id = order.send_id;
        t.state = state_;
        t.error = error_;
        for (const PlannedFile& f : files) {
            transfer::FileProgress p;
            p.path = f.rel_path;
            p.size = f.size;
            const auto s = file_states_.find(f.rel_path);
            // A state given through file() wins. Otherwise a done job reports each file as
            // verified, and any other job, a failed one too, reports it as queued. So a failed job
            // with only a.mov set to verified shows b.mov as queued.
            p.state = s != file_states_.end()                   ? s->second
                      : state_ == transfer::TransferState::done ? transfer::FileState::verified
                                                                : transfer::FileState::queued;
            t.files.push_back(std::move(p));
        }
        return t;
    }
    std::optional<std::string> root_folder_id() const override { return "folder-1"; }
    bool stopped_at_cap() const override { return at_cap_; }
    void detach_watch() override {}

    // Scripting.
    void set(SendOutcome outcome, transfer::TransferState state,
             std::optional<std::string> error = std::nullopt, bool at_cap = false) {
        // The state shows in snapshot() at once, without a run. A later run that ends as done or
        // failed writes state_ again. Leaving out `error` clears an earlier one. A run already
        // waiting is not woken.
        const std::scoped_lock lock(mutex_);
        outcome_ = outcome;
        state_ = state;
        error_ = std::move(error);
        at_cap_ = at_cap;
    }
    void file(const std::string& rel, transfer::FileState state) {
        const std::scoped_lock lock(mutex_);
        file_states_[rel] = state;
    }
    int runs() const {
        const std::scoped_lock lock(mutex_);
        return runs_;
    }

  private:
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    SendOutcome outcome_;
    transfer::TransferState state_ = transfer::TransferState::queued;
    std::optional<std::string> error_;
    std::map<std::string, transfer::FileState> file_states_;
    bool at_cap_ = false;
    bool paused_ = false;
    int runs_ = 0;
};

// Jobs are kept in two ways: by send id for load(), and in order of creation for created(). Both
// hold the same objects, so what a test scripts on one is what the code under test sees.
class RecordingSends final : public Sends {
  public:
    explicit RecordingSends(std::filesystem::path dir) : dir_(std::move(dir)) {}

    std::expected<std::shared_ptr<BatchJob>, SendError> create_batch(
        const BatchOrder& order, std::vector<PlannedFile> files) override {
        auto s = state_.lock();
        // Checked before the ledger is opened, so a refused batch leaves neither rows nor a job.
        // The refusal stays until refuse() is called with nullopt.
        if (s->refuse) return std::unexpected(*s->refuse);
        auto ledger = Ledger::open(dir_);
        if (!ledger) return std::unexpected(SendError::Unexpected{"ledger"});
        std::vector<SendFileRow> rows;
        for (const PlannedFile& f : files) {
            SendFileRow row;
            row.file_key = f.rel_path;
            row.local_path = f.local_path.string();
            row.rel_path = f.rel_path;
            row.folder_path = f.folder_path;
            row.size = static_cast<std::int64_t>(f.size);
            row.mtime = f.mtime_ns;
            row.state = "queued";
            rows.push_back(std::move(row));
        }
        SendRow send;
        send.id = order.send_id;
        send.watch_id = order.watch_id;
        send.state = "queued";
        (void)ledger->put_send(send);
        (void)ledger->put_send_files(order.send_id, rows);
        // `files` is moved away here, so the rows above must be built first. The outcome is fixed
        // at creation: ends_with() changes only jobs created afterwards, and FakeJob::set()
        // changes one that exists.
        auto job = std::make_shared<FakeJob>(order, std::move(files), s->outcome);
        s->jobs[order.send_id] = job;
        s->created.push_back(job);
        return job;
    }
    std::expected<std::shared_ptr<BatchJob>, SendError> load(std::string_view send_id) override {
        auto s = state_.lock();
        // Recorded before the lookup, so loaded() also lists ids that were not found.
        s->loaded.emplace_back(send_id);
        const auto it = s->jobs.find(std::string(send_id));
        if (it == s->jobs.end()) return std::unexpected(SendError::NotOnServer{});
        // The caller gets the same object that create_batch() made, with its run count and
        // scripted states intact.
        return it->second;
    }
    bool grows() const override { return state_.lock()->grows; }

    void refuse(std::optional<SendError> e) { state_.lock()->refuse = std::move(e); }
    void ends_with(SendOutcome o) { state_.lock()->outcome = o; }
    void set_grows(bool g) { state_.lock()->grows = g; }
    std::vector<std::shared_ptr<FakeJob>> created() const { return state_.lock()->created; }
    std::vector<std::string> loaded() const { return state_.lock()->loaded; }
    // Forgets the jobs, as after a restart; `keep` stay loadable.
    void restart(const std::vector<std::shared_ptr<FakeJob>>& keep) {
        // The refusal, the outcome, the grows flag and the list of loaded ids carry over. Kept
        // jobs can be loaded but are not in created(), which from here lists new batches only.
        auto s = state_.lock();
        s->jobs.clear();
        s->created.clear();
        for (const auto& j : keep)
            s->jobs[j->id()] = j;
    }

  private:
    struct State {
        std::optional<SendError> refuse;
        SendOutcome outcome = SendOutcome::done;
        bool grows = true;
        std::map<std::string, std::shared_ptr<FakeJob>> jobs;
        std::vector<std::shared_ptr<FakeJob>> created;
        std::vector<std::string> loaded;
    };
    std::filesystem::path dir_;
    base::Guarded<State> state_;
};

// Batch calls are kept in the order they arrive. Plain changes are only counted, so they cannot be
// placed among the batch calls.
class RecordingHooks final : public WatchHooks {
  public:
    struct Call {
        std::string what;  // "batch", "running", "ended"
        std::string send_id;
        // Set for "ended" only; the other two kinds leave it empty.
        std::optional<SendOutcome> outcome;
    };
    void changed() override { ++changes_; }
    void batch(const std::shared_ptr<BatchJob>& job, bool running) override {
        calls_.lock()->push_back({running ? "running" : "batch", job->id(), std::nullopt});
    }
    void batch_ended(const std::shared_ptr<BatchJob>& job, SendOutcome outcome) override {
        calls_.lock()->push_back({"ended", job->id(), outcome});
    }
    std::vector<Call> calls() const { return *calls_.lock(); }
    int changes() const { return changes_.load(); }

  private:
    std::atomic<int> changes_{0};
    base::Guarded<std::vector<Call>> calls_;
};

// The send status the stand-in answers, whatever the workspace.
inline void answer_status(testkit::Standin& standin, const nlohmann::json& status) {
    // The whole answer is replaced, so a test that changes one field must pass the others again.
    standin.state().write([&](nlohmann::json& model) {
        model["free"]["rpc_answers"]["transfer_send_status"] = status;
    });
}

inline std::size_t status_calls(testkit::Standin& standin) {
    return standin.log().find("POST", "/rest/v1/rpc/transfer_send_status").size();
}

// A stand-in with a signed-in user whose workspace has room to send, and a folder to watch
// under a temporary root.
class WatchStandinTest : public testkit::StandinTest {
  protected:
    nlohmann::json seed() const override { return send::testing::seed_with(); }
    void SetUp() override {
        StandinTest::SetUp();
        // Answered by default with 1,000,000,000 bytes left and no cap; a test can call
        // answer_status() again for another case.
        answer_status(standin(), {{"cap_reached", false}, {"remaining_bytes", 1'000'000'000}});
        std::filesystem::create_directories(folder);
    }
    // Each environment made here shares the data directory and `sends`, so a second one finds the
    // ledger rows and jobs of the first, as after a restart.
    WatchEnv env(std::shared_ptr<const Clock> clock) {
        return WatchEnv{send::testing::api_of(standin()), data.path(), sends, std::move(clock)};
    }

    testkit::TempDir data;
    testkit::TempDir root;
    // Members are set up in declaration order: `folder` needs `root`, and `sends` needs `data`, so
    // both must stay below them.
    std::filesystem::path folder = root / "Drop";
    std::shared_ptr<RecordingSends> sends = std::make_shared<RecordingSends>(data.path());
    RecordingHooks hooks;
};

inline WatchRequest folder_of(const std::filesystem::path& folder) {
    return WatchRequest{folder, send::testing::kOrg, "p1", "Project", "l1", "Dailies"};
}

// A file of `size` bytes.
inline void write_file(const std::filesystem::path& p, std::size_t size) {
    // An output stream does not create folders, so the parents come first. An existing file is cut
    // and rewritten, and size 0 leaves an empty file. The temporary stream closes at the end of
    // its statement, so the bytes are written when this returns.
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << std::string(size, 'x');
}

}  // namespace tundro::watch::testing
