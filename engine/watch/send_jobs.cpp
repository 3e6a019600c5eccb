/*
 * Turns a watch folder's batch orders into jobs of the send engine. create_batch moves the order
 * and its files into the engine's own types and adds the ledger folder and tuning; load reopens a
 * recorded send by its id. Either way the result is wrapped in Job, which passes calls on and
 * translates outcomes, so the folder sees a BatchJob and job_of can get back to the engine's job.
 */
#include "engine/watch/send_jobs.h"

namespace tundro::watch {
namespace {

class Job final : public BatchJob {
  public:
    explicit Job(send::SendJob job) : job_(std::move(job)) {}

    std::string id() const override { return job_.id(); }
    SendOutcome run() override {
        switch (job_.run()) {
            case send::SendOutcome::Done:
                return SendOutcome::done;
            case send::SendOutcome::Failed:
                return SendOutcome::failed;
            case send::SendOutcome::Paused:
                return SendOutcome::paused;
            case send::SendOutcome::Cancelled:
                return SendOutcome::cancelled;
            case send::SendOutcome::NeedsSignIn:
                return SendOutcome::needs_sign_in;
        }
        // Reached when the value is none of the named outcomes; it then counts as failed.
        return SendOutcome::failed;
    }
    void pause() override { job_.pause(); }
    transfer::Transfer snapshot() const override { return job_.snapshot(); }
    std::optional<std::string> root_folder_id() const override { return job_.root_folder_id(); }
    bool stopped_at_cap() const override { return job_.stopped_at_cap(); }
    void detach_watch() override { job_.detach_watch(); }

    const send::SendJob& job() const { return job_; }

  private:
    send::SendJob job_;
};

}  // namespace

std::expected<std::shared_ptr<BatchJob>, SendError> SendJobs::create_batch(
    const BatchOrder& order, std::vector<PlannedFile> files) {
    send::Batch batch;
    batch.id = order.send_id;
    batch.ledger_dir = dir_;
    batch.watch_id = order.watch_id;
    batch.folder = order.folder;
    batch.name = order.folder_name;
    batch.org_id = order.org_id;
    batch.project_id = order.project_id;
    batch.project_name = order.project_name;
    batch.link_id = order.link_id;
    batch.link_title = order.link_title;
    batch.root_folder_id = order.root_folder_id;
    batch.tz = order.time_zone;
    batch.tuning = tuning_;
    std::vector<send::Planned> planned;
    planned.reserve(files.size());
    for (PlannedFile& f : files) {
        // Filled by position, so the values must stay in the order of send::Planned's fields.
        planned.push_back({std::move(f.local_path), std::move(f.rel_path), std::move(f.folder_path),
                           std::move(f.name), f.size, f.mtime_ns, f.growing});
    }
    auto job = send::SendJob::create_batch(api_, std::move(batch), planned);
    if (!job) return std::unexpected(std::move(job.error()));
    return std::make_shared<Job>(std::move(*job));
}

std::expected<std::shared_ptr<BatchJob>, SendError> SendJobs::load(std::string_view send_id) {
    auto job = send::SendJob::load(api_, dir_, send_id, tuning_);
    // Just the text of the engine's load error is carried over, inside Unexpected.
    if (!job) return std::unexpected(SendError::Unexpected{job.error().message()});
    return std::make_shared<Job>(std::move(*job));
}

const send::SendJob* SendJobs::job_of(const BatchJob& batch) {
    // Null when the batch is another kind of BatchJob. The pointer is into the batch, so it is
    // good no longer than the batch.
    const auto* job = dynamic_cast<const Job*>(&batch);
    return job != nullptr ? &job->job() : nullptr;
}

}  // namespace tundro::watch
