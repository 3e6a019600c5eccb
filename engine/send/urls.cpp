// Part addresses: asked for in batches, kept while young, and checked before use.
#include "engine/send/inner.h"

namespace tundro::send {

using nlohmann::json;

namespace {
// Bounds the whole want list: the part asked for and up to 15 others.
constexpr std::size_t kWantAtOnce = 16;
// Finished parts beyond this stay queued for a later request: 450 of them go out as 200, 200 and
// 50.
constexpr std::size_t kReportAtOnce = 200;
}  // namespace

std::expected<void, FileErr> Inner::check_url(std::string_view address) const {
    if (!api.endpoints().check_download_url(address, false)) {
        return std::unexpected(FileErr::failed(kBadAddress));
    }
    return {};
}

// Answers from the kept addresses when it can. Otherwise it asks for part n together with other
// pending parts, and for a video reports finished parts in the same request.
std::expected<std::string, FileErr> Inner::url_for(FileUpload& upload, std::uint64_t n,
                                                   bool refresh, std::stop_token stop) {
    // The caller passes the map it has locked and one instant, so a whole list is judged against
    // the same time.
    const auto fresh = [&](const auto& urls, std::uint64_t part, Instant at) {
        const auto it = urls.find(part);
        return it != urls.end() && at - it->second.second < tuning.url_reuse;
    };
    const auto cached = [&]() -> std::optional<std::string> {
        const auto urls = upload.urls.lock();
        if (fresh(*urls, n, now())) return urls->at(n).first;
        return std::nullopt;
    };
    // Dropping the kept address makes the lookup below miss, unless another thread has stored a
    // newer one meanwhile.
    if (refresh) upload.urls.lock()->erase(n);
    if (auto url = cached()) return *url;
    // A single upload gets no further address here; the file has to start over.
    if (upload.single) return std::unexpected(FileErr::restart());

    // One request at a time per file; the one before may have brought this address.
    const std::scoped_lock asking(upload.asking);
    if (auto url = cached()) return *url;
    std::vector<std::uint64_t> want{n};
    {
        // Pending numbers are copied out first, so the locks of `pending` and `urls` are not held
        // together.
        std::vector<std::uint64_t> pending;
        {
            const auto p = upload.pending.lock();
            pending.assign(p->begin(), p->end());
        }
        const Instant at = now();
        const auto urls = upload.urls.lock();
        for (const std::uint64_t p : pending) {
            if (want.size() >= kWantAtOnce) break;
            // n is already at the front, and parts with a young address need no new one.
            if (p != n && !fresh(*urls, p, at)) want.push_back(p);
        }
    }

    json body;
    std::vector<FinishedPart> reported;
    if (upload.video) {
        json completed = json::array();
        {
            // Parts leave the queue before the call, so the lock is not held across the network; a
            // failed call puts them back below.
            auto finished = upload.finished.lock();
            while (!finished->empty() && reported.size() < kReportAtOnce) {
                reported.push_back(std::move(finished->front()));
                finished->pop_front();
            }
        }
        for (const auto& f : reported) {
            completed.push_back(
                {{"partNumber", f.number}, {"etag", f.etag}, {"sizeBytes", f.size}});
        }
        body = {{"mediaAssetId", upload.upload_id},
                {"completed", std::move(completed)},
                {"want", want}};
        if (upload.growing) {
            const std::uint64_t largest = *std::ranges::max_element(want);
            const std::uint64_t known = upload.known_size.load();
            // Dividing instead of multiplying keeps a huge part number from overflowing. With
            // parts of 65536 and 787432 bytes known, 787432 / 65536 is 12: part 12 gives 786432,
            // while part 13 does not fit and gives the known size.
            const bool fits = upload.part_size == 0 || largest <= known / upload.part_size;
            body["sizeBytes"] = fits ? std::min(largest * upload.part_size, known) : known;
        }
    } else {
        body = {{"fileId", upload.upload_id}, {"want", want}};
    }
    const char* action = upload.video ? "upload-parts" : "file-upload-parts";
    auto answer = call(stop, [&](std::stop_token s) { return api.media(action, body, s); });
    if (!answer) {
        // Without this the finished parts would never be reported. They go to the back, so the
        // queue keeps no order by part number.
        auto finished = upload.finished.lock();
        for (auto& f : reported)
            finished->push_back(std::move(f));
        return std::unexpected(to_file_err(answer.error()));
    }

    // The age of an address counts from the arrival of the answer.
    const Instant at = now();
    auto urls = upload.urls.lock();
    if (const auto parts = answer->find("parts");
        answer->is_object() && parts != answer->end() && parts->is_array()) {
        for (const auto& p : *parts) {
            if (!p.is_object()) continue;
            const auto number = p.find("partNumber");
            const auto url = p.find("url");
            if (number == p.end() || !number->is_number_unsigned() || url == p.end() ||
                !url->is_string()) {
                continue;
            }
            // One refused address fails the call, though addresses stored before it stay in the
            // map.
            if (auto ok = check_url(url->get_ref<const std::string&>()); !ok) {
                return std::unexpected(ok.error());
            }
            urls->insert_or_assign(number->get<std::uint64_t>(),
                                   std::pair(url->get<std::string>(), at));
        }
    }
    if (const auto it = urls->find(n); it != urls->end()) return it->second.first;
    return std::unexpected(FileErr::failed(kNoAddress));
}

}  // namespace tundro::send
