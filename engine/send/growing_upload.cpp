// A growing file's whole attempt: open or resume a media-asset upload kept open for growth,
// follow the file, finish it once quiet, or give it up and send the file over as an ordinary
// one (also when the service does not take growing uploads).
#include <algorithm>

#include "engine/send/answer.h"
#include "engine/send/inner.h"

namespace tundro::send {

using nlohmann::json;

namespace {

// The parts of `size` bytes in parts of `part_size`, at least 1.
std::uint64_t parts_of(std::uint64_t size, std::uint64_t part_size) {
    // Rounds up by testing the remainder, which avoids the overflow that adding part_size - 1
    // could bring: 10 bytes in parts of 4 give 2 + 1 = 3, and an empty file gives 1. part_size
    // must not be zero.
    return std::max<std::uint64_t>(1, size / part_size + (size % part_size != 0 ? 1 : 0));
}

}  // namespace

std::shared_ptr<FileUpload> growing::growing_upload(const SendFileRow& row, std::string upload_id,
                                                    std::uint64_t part_size,
                                                    std::uint64_t part_count, std::uint64_t total,
                                                    std::uint64_t known_size) {
    // The address, pending and finished collections start empty, and single stays false, so
    // part_len works by offsets.
    auto u = std::make_shared<FileUpload>();
    u->key = row.file_key;
    u->upload_id = std::move(upload_id);
    u->content_type = row.content_type;
    u->send_ref = row.send_ref;
    u->part_size = part_size;
    u->part_count = part_count;
    // This is the room the upload offers, not the file's size, which goes in known_size. With 100
    // parts of 5 bytes the total is 500 even while the file holds 12.
    u->total = total;
    u->known_size = known_size;
    u->video = true;
    u->growing = true;
    return u;
}

// Returns success only when the service holds the finished file. Both ways through send_plain come
// back as an error value, which is a restart when the change to an ordinary file worked.
std::expected<void, FileErr> Inner::send_growing(SendFileRow& row, const Prepared& prepared,
                                                 std::stop_token stop) {
    const std::string path = row.local_path;
    std::shared_ptr<FileUpload> upload;
    if (row.upload_id) {
        const std::string upload_id = *row.upload_id;
        auto resumed = resume_growing(row, upload_id, stop);
        if (!resumed) return std::unexpected(std::move(resumed.error()));
        if (std::holds_alternative<AlreadyComplete>(*resumed)) return {};
        upload = std::get<std::shared_ptr<FileUpload>>(std::move(*resumed));
    } else {
        auto opened = open_growing(row, prepared, stop, path);
        if (!opened) return std::unexpected(std::move(opened.error()));
        // Nothing was opened, so there is no upload to abort before falling back.
        if (std::holds_alternative<Refused>(*opened)) {
            return std::unexpected(send_plain(row, path, stop));
        }
        upload = std::get<std::shared_ptr<FileUpload>>(std::move(*opened));
    }

    // follow and finish_growing take turns on the same upload: a finish that answers follow_again
    // goes back to following. A shrunken file or give_up leaves the loop for the abort below,
    // while an error returns at once and skips it.
    for (;;) {
        auto followed = follow(upload, path, stop);
        if (!followed) return std::unexpected(std::move(followed.error()));
        if (std::holds_alternative<Shrank>(*followed)) break;
        const auto finished =
            finish_growing(*upload, row, std::get<StoppedGrowing>(*followed).last, stop);
        if (!finished) return std::unexpected(finished.error());
        if (*finished == Finished::done) return {};
        if (*finished == Finished::give_up) break;
    }

    // Give the growing upload up, whatever the service answers, and send the file over.
    const json body = {{"mediaAssetId", upload->upload_id}};
    const auto aborted =
        call(stop, [&](std::stop_token s) { return api.media("abort-upload", body, s); });
    // Only a stop matters here. Any other refusal is ignored, because the ordinary send does not
    // depend on the old upload being gone.
    if (!aborted && aborted.error().is_stopped()) return std::unexpected(FileErr::stopped());
    return std::unexpected(send_plain(row, path, stop));
}

std::expected<GrowingOpened, FileErr> Inner::open_growing(SendFileRow& row,
                                                          const Prepared& prepared,
                                                          std::stop_token stop,
                                                          const std::string& path) {
    const auto now = growing::stat(path);
    if (!now) return std::unexpected(now.error());
    const std::string name = transfer::lossy_utf8(std::filesystem::path(path).filename().string());
    // The parameter hides the member row, hence this->. The lock lasts for this statement only, so
    // it is not held across the service call.
    const std::string project = this->row.lock()->project_id;
    // An empty file is announced as 1 byte, so sizeBytes is never zero.
    const json body = {
        {"projectId", project},
        {"newAsset", {{"name", asset_name(name)}, {"folderId", prepared.folder(row.folder_path)}}},
        {"sentLinkId", prepared.link_id},
        {"filename", name},
        {"sizeBytes", std::max<std::uint64_t>(now->size, 1)},
        {"contentType", row.content_type},
        {"growing", true}};
    auto answer =
        call(stop, [&](std::stop_token s) { return api.media("create-upload", body, s); });
    if (!answer) return std::unexpected(to_file_err(answer.error()));

    // Growth needs an explicit true: a missing or different value counts as a refusal, and the
    // service's base address is added to the shared refused set.
    if (!answer->is_object() || answer->value("growing", json()) != json(true)) {
        growing::refused().lock()->insert(api.endpoints().base_url);
        return Refused{};
    }
    const auto upload_id = text_of(*answer, "mediaAssetId");
    const auto part_size = positive_of(*answer, "partSizeBytes");
    const auto part_count = positive_of(*answer, "partCount");
    // As for a stored file: a bounded number of parts that holds the file as it is now.
    if (!upload_id || !part_size || !part_count || *part_count > kMaxParts ||
        *part_size > std::numeric_limits<std::uint64_t>::max() / *part_count ||
        *part_size * *part_count < now->size) {
        return std::unexpected(FileErr::failed(kAnswerUnread));
    }
    const auto send_ref = text_of(*answer, "sendId");
    set_max_parts(max_parts_hint(*answer));
    {
        // The ledger is written before the row in memory, so a failed write leaves the row without
        // an upload id. The block ends the lock before the work goes on.
        auto l = ledger.lock();
        if (auto done = l->set_send_upload(id, row.file_key, *upload_id, send_ref, "multipart",
                                           static_cast<std::int64_t>(*part_size),
                                           static_cast<std::int64_t>(*part_count));
            !done) {
            return std::unexpected(ledger_err(done.error()));
        }
    }
    row.upload_id = upload_id;
    row.send_ref = send_ref;
    row.mode = "multipart";
    row.part_size = static_cast<std::int64_t>(*part_size);
    row.part_count = static_cast<std::int64_t>(*part_count);
    // growing_upload copies send_ref from the row, so the row has to be filled in first.
    auto upload = growing::growing_upload(row, *upload_id, *part_size, *part_count,
                                          *part_size * *part_count, now->size);
    // The ledger and the row already name the upload by now, so a failure here leaves one that can
    // be resumed by its id.
    if (auto ok = take_urls(*upload, *answer); !ok) return std::unexpected(ok.error());
    return upload;
}

std::expected<Opened, FileErr> Inner::resume_growing(SendFileRow& row, const std::string& upload_id,
                                                     std::stop_token stop) {
    // Finishing recorded the final size and its part count: the upload may already be whole.
    const auto recorded_size = static_cast<std::uint64_t>(std::max<std::int64_t>(row.size, 0));
    // While the file is followed, part_count is the upload's full room, so this seldom matches: 12
    // bytes in parts of 5 need 3 parts, not 100. A chance match only costs a probe that answers
    // UploadIncomplete. A negative part_count becomes 0 and cannot match, since parts_of gives at
    // least 1.
    if (row.part_size > 0 &&
        static_cast<std::uint64_t>(std::max<std::int64_t>(row.part_count, 0)) ==
            parts_of(recorded_size, static_cast<std::uint64_t>(row.part_size))) {
        const json body = {{"mediaAssetId", upload_id}, {"sizeBytes", recorded_size}};
        const auto probe =
            call(stop, [&](std::stop_token s) { return api.media("complete-upload", body, s); });
        if (probe) return AlreadyComplete{};
        // A stopped Fail is made without a SendError, so is_stopped has to be tested before error
        // is read. UploadIncomplete alone goes on to the resume below.
        if (probe.error().is_stopped() || !probe.error().error->is<SendError::UploadIncomplete>()) {
            return std::unexpected(to_file_err(probe.error()));
        }
    }

    const json body = {{"mediaAssetId", upload_id}};
    auto answer =
        call(stop, [&](std::stop_token s) { return api.media("resume-upload", body, s); });
    if (!answer) return std::unexpected(to_file_err(answer.error()));
    const std::uint64_t part_size = unsigned_of(*answer, "partSizeBytes").value_or(0);
    const std::uint64_t part_count = unsigned_of(*answer, "partCount").value_or(0);
    // Missing numbers were turned into 0 and are caught here with the rest. Unlike in
    // open_growing, an unusable answer asks for a restart instead of failing the file.
    if (part_size == 0 || part_count == 0 || part_count > kMaxParts ||
        part_size > std::numeric_limits<std::uint64_t>::max() / part_count) {
        return std::unexpected(FileErr::restart());
    }
    if (auto ok = record_resumed(row, upload_id, part_size, part_count, *answer); !ok) {
        return std::unexpected(ok.error());
    }
    row.part_size = static_cast<std::int64_t>(part_size);
    row.part_count = static_cast<std::int64_t>(part_count);
    // The file may have grown since row.size was recorded, so its size is read afresh.
    const auto now = growing::stat(row.local_path);
    if (!now) return std::unexpected(now.error());
    return growing::growing_upload(row, upload_id, part_size, part_count, part_size * part_count,
                                   now->size);
}

FileErr Inner::send_plain(SendFileRow& row, const std::string& path, std::stop_token stop) {
    // Lives outside the loop because it judges quiet across successive looks at the file.
    growing::Quiet quiet;
    growing::Stat last;
    for (;;) {
        const auto now = growing::stat(path);
        if (!now) return now.error();
        last = *now;
        if (quiet.done(tuning, path, last)) break;
        if (!sleep(tuning.grow_poll, stop)) return FileErr::stopped();
    }
    {
        // Both writes happen under one lock: the upload is forgotten, then the settled size and
        // time are stored. If either fails, the row in memory is left as it was.
        auto l = ledger.lock();
        if (auto done = l->set_send_upload(id, row.file_key, std::nullopt, std::nullopt,
                                           std::nullopt, 0, 0);
            !done) {
            return ledger_err(done.error());
        }
        if (auto done = l->set_send_file_size(
                id, row.file_key, static_cast<std::int64_t>(last.size), last.mtime, 0, false);
            !done) {
            return ledger_err(done.error());
        }
    }
    // Without an upload id and with growing off, the next attempt has nothing to resume and does
    // not see a growing file.
    row.upload_id.reset();
    row.send_ref.reset();
    row.mode.reset();
    row.size = static_cast<std::int64_t>(last.size);
    row.mtime = last.mtime;
    row.growing = false;
    // These take the model's lock themselves, after the ledger's has been released. Progress goes
    // back to zero because the whole file is sent over.
    set_file_size(row.file_key, last.size);
    set_file_bytes(row.file_key, 0);
    return FileErr::restart();
}

}  // namespace tundro::send
