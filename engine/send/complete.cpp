// Completing uploads, and abandoning those that will not be used again; cancelling a send.
#include <thread>

#include "base/sync.h"
#include "engine/send/content.h"
#include "engine/send/inner.h"

namespace tundro::send {

using nlohmann::json;
using transfer::FileState;

// Reports the finished parts of a video, then asks the service to complete the upload; other files
// need only the final request. The key stays in completing while the outcome is open, and
// abandon() leaves such uploads alone.
std::expected<void, FileErr> Inner::complete(FileUpload& upload, std::stop_token stop) {
    set_file(upload.key, FileState::verifying, std::nullopt);
    completing.lock()->insert(upload.key);
    // Before the final request nothing can have completed the upload on the service.
    const auto early = [&](FileErr e) {
        completing.lock()->erase(upload.key);
        return std::unexpected(std::move(e));
    };

    std::expected<json, Fail> answer;
    if (upload.video) {
        for (;;) {
            json completed = json::array();
            {
                auto finished = upload.finished.lock();
                // Takes at most 200 parts per request: 450 finished parts go out as 200, 200 and
                // 50, and the next, empty batch ends the loop. The lock covers only this draining,
                // not the call.
                while (!finished->empty() && completed.size() < 200) {
                    const auto& f = finished->front();
                    completed.push_back(
                        {{"partNumber", f.number}, {"etag", f.etag}, {"sizeBytes", f.size}});
                    finished->pop_front();
                }
            }
            if (completed.empty()) break;
            const json body = {{"mediaAssetId", upload.upload_id},
                               {"completed", std::move(completed)},
                               {"want", json::array()}};
            auto reported =
                call(stop, [&](std::stop_token s) { return api.media("upload-parts", body, s); });
            if (!reported) return early(to_file_err(reported.error()));
        }
        json body = {{"mediaAssetId", upload.upload_id}};
        // Only a growing file states its size here; for other videos the request carries the id
        // alone.
        if (upload.growing) body["sizeBytes"] = upload.total;
        answer =
            call(stop, [&](std::stop_token s) { return api.media("complete-upload", body, s); });
    } else {
        if (!upload.send_ref) return early(FileErr::failed(kAnswerUnread));
        const json body = {{"sendId", *upload.send_ref}};
        answer = call(
            stop, [&](std::stop_token s) { return api.media("link-send-file-complete", body, s); });
    }
    // A stop during the final request leaves open whether the service completed the upload. The
    // key therefore stays in completing, so that a later abandon() does not discard a finished
    // file.
    if (!answer && answer.error().is_stopped()) return std::unexpected(FileErr::stopped());
    completing.lock()->erase(upload.key);
    if (answer) return {};

    const SendError& refusal = *answer.error().error;
    if (const auto* incomplete = refusal.get<SendError::UploadIncomplete>()) {
        // With no list of missing parts there is nothing to send again selectively, so the file
        // starts over.
        if (incomplete->missing.empty()) return std::unexpected(FileErr::restart());
        {
            auto l = ledger.lock();
            // Forgetting the missing parts in the ledger makes them count as unsent, while the
            // parts the service does have stay recorded.
            if (auto done = l->remove_send_parts(id, upload.key, incomplete->missing); !done) {
                return std::unexpected(ledger_err(done.error()));
            }
        }
        set_file(upload.key, FileState::running, std::nullopt);
        return std::unexpected(FileErr::missing());
    }
    return std::unexpected(to_file_err(refusal));
}

void Inner::abandon(SendFileRow& row) {
    if (completing.lock()->contains(row.file_key)) return;
    // An unfinished video that is not growing keeps its upload and its ledger record.
    if (row.video && !row.growing) return;
    // Taking the id out of the row first means a second call with the same row returns at the next
    // check.
    auto upload_id = std::exchange(row.upload_id, std::nullopt);
    if (!upload_id) return;
    {
        // One attempt, at most 5 s; whatever it answers, the record is cleared.
        std::stop_source limit;
        // Declared after limit, so it is stopped and joined before the source it refers to is
        // destroyed. A quick answer thus ends the wait early.
        std::jthread timer;
        try {
            timer = spawn(SendThread::abandon, [&limit](std::stop_token done) {
                if (base::sleep_for(done, std::chrono::seconds(5))) limit.request_stop();
            });
        } catch (const std::system_error&) {
            // Without a timer the call is bounded by the client's own time-outs.
        }
        if (row.video) {
            (void)api.media("abort-upload", {{"mediaAssetId", *upload_id}}, limit.get_token());
        } else {
            (void)api.media("file-abandon", {{"fileId", *upload_id}}, limit.get_token());
        }
    }
    row.send_ref.reset();
    // Locked only after the call, so a slow service does not hold up other users of the ledger.
    auto l = ledger.lock();
    (void)l->set_send_upload(id, row.file_key, std::nullopt, std::nullopt, std::nullopt, 0, 0);
}

void Inner::abandon_unfinished() {
    std::vector<SendFileRow> rows;
    {
        // The rows are copied out under the lock and handled after its release, because abandon()
        // locks the ledger itself.
        auto l = ledger.lock();
        if (auto files = l->send_files(id)) rows = std::move(*files);
    }
    for (auto& r : rows) {
        if (r.state == "verified" || (r.video && !r.growing) || !r.upload_id) continue;
        abandon(r);
    }
}

void Inner::cancel() {
    {
        auto s = stop.lock();
        // The reason is set before the stop is requested, so whoever notices the stop can already
        // find out why.
        s->reason = Stop::cancelled();
        s->source.request_stop();
    }
    // Waits for the current holder of run_lock to leave before uploads are abandoned and the send
    // is removed. The stop has to come first, or this could wait for the whole run.
    const std::scoped_lock running(run_lock);
    abandon_unfinished();
    {
        auto l = ledger.lock();
        (void)l->remove_send(id);
    }
    transfer::Transfer copy;
    {
        auto m = model.lock();
        auto& t = m->transfer;
        // A transfer that is already done keeps its state; cancelling then only fills in a missing
        // finish time.
        if (t.state != transfer::TransferState::done) {
            t.state = transfer::TransferState::failed;
            t.error = "Cancelled.";
            t.waiting_reason.reset();
        }
        if (!t.finished_at) t.finished_at = now_unix();
        // Copied under the lock and published after it, so publishing never happens with the model
        // locked.
        copy = t;
    }
    channel.publish(std::move(copy));
}

void SendJob::cancel() const {
    inner_->cancel();
}

}  // namespace tundro::send
