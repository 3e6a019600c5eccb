// Watch folders' sends as the send engine runs them: batches become send::SendJob.
#pragma once

#include <filesystem>

#include "engine/send/growing.h"
#include "engine/send/job.h"
#include "engine/watch/sends.h"

namespace tundro::watch {

class SendJobs final : public Sends {
  public:
    SendJobs(SendApi api, std::filesystem::path dir, send::SendTuning tuning)
        : api_(std::move(api)), dir_(std::move(dir)), tuning_(std::move(tuning)) {}

    std::expected<std::shared_ptr<BatchJob>, SendError> create_batch(
        const BatchOrder& order, std::vector<PlannedFile> files) override;
    std::expected<std::shared_ptr<BatchJob>, SendError> load(std::string_view send_id) override;
    // The send engine takes growing uploads until the service refuses one.
    bool grows() const override { return send::growing::grows(api_.endpoints().base_url); }

    // The send behind a batch job made here.
    static const send::SendJob* job_of(const BatchJob& batch);

  private:
    SendApi api_;
    std::filesystem::path dir_;
    send::SendTuning tuning_;
};

}  // namespace tundro::watch
