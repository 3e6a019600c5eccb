// Opening an upload: the completion probe of a recorded upload, resuming it, or a new one of
// the three kinds; and the reading of the service's answers.
#include <algorithm>

#include "engine/send/answer.h"
#include "engine/send/inner.h"
#include "engine/text/unicode_text.h"

namespace tundro::send {
namespace {

using nlohmann::json;

// The service's layout must cover the file exactly: (count - 1) × size < bytes ≤ count × size.
bool layout_fits(std::uint64_t size, std::uint64_t part_size, std::uint64_t part_count) {
    // A zero count has to be refused before `part_count - 1` below, which would wrap to a huge
    // number.
    if (part_size == 0 || part_count == 0 || part_count > kMaxParts) return false;
    // An empty file is one empty part whatever the part size, since the general rule asks for
    // `before < size`, which a size of 0 can never meet.
    if (size == 0) return part_count == 1;
    // Both factors come from outside and their 64-bit product could wrap, so the products are 128
    // bits wide. For 10 bytes in parts of 4, a count of 3 fits (8 < 10 <= 12), 2 covers only 8,
    // and 4 would leave the last part empty (12 is not below 10).
    const unsigned __int128 cover = static_cast<unsigned __int128>(part_size) * part_count;
    const unsigned __int128 before = static_cast<unsigned __int128>(part_size) * (part_count - 1);
    return before < size && size <= cover;
}

// Visible ASCII and tab only: such a value can go into a request header as it stands.
bool header_safe(std::string_view v) {
    // Refuses CR, LF and other control bytes, and everything outside ASCII: such a byte is either
    // negative or above 0x7e, depending on the sign of `char`.
    return std::ranges::all_of(v, [](char c) { return c == '\t' || (c >= 0x20 && c <= 0x7e); });
}

// A negative size in the row counts as 0, so the cast can't turn it into an enormous unsigned
// length.
std::uint64_t size_of(const SendFileRow& row) {
    return static_cast<std::uint64_t>(std::max<std::int64_t>(row.size, 0));
}

// "a/b.mov" gives "b.mov". A relative path that is empty or ends in a slash leaves no name, and
// then the name of the local file stands in.
std::string file_name_of(const SendFileRow& row) {
    const auto slash = row.rel_path.rfind('/');
    std::string name = slash == std::string::npos ? row.rel_path : row.rel_path.substr(slash + 1);
    if (name.empty())
        name = transfer::lossy_utf8(std::filesystem::path(row.local_path).filename().string());
    return name;
}

FileErr unread() {
    return FileErr::failed(kAnswerUnread);
}

}  // namespace

// Builds the in-memory upload only: the ledger is not touched and the address cache starts empty,
// so callers record the upload and add addresses themselves. The content type is the row's until
// `opened_file` replaces it with one the service names.
std::shared_ptr<FileUpload> Inner::make_upload(const SendFileRow& row, std::string upload_id,
                                               std::optional<std::string> send_ref, bool single,
                                               std::uint64_t part_size, std::uint64_t part_count) {
    auto u = std::make_shared<FileUpload>();
    u->key = row.file_key;
    u->upload_id = std::move(upload_id);
    u->content_type = row.content_type;
    u->send_ref = std::move(send_ref);
    u->part_size = part_size;
    u->part_count = part_count;
    u->total = size_of(row);
    u->known_size = size_of(row);
    u->video = row.video;
    u->single = single;
    return u;
}

std::expected<Opened, FileErr> Inner::open_upload(SendFileRow& row, const Prepared& prepared,
                                                  std::stop_token stop) {
    // The order of the tests matters: `*resumed` may be read only once it is known to hold a
    // value, and `std::get` would throw on an `AlreadyComplete`. Errors, a complete file and a
    // usable upload all return here; just the null upload goes on to `open_new`.
    if (row.upload_id) {
        auto resumed = resume(row, prepared, stop);
        if (!resumed || std::holds_alternative<AlreadyComplete>(*resumed) ||
            std::get<std::shared_ptr<FileUpload>>(*resumed) != nullptr) {
            return resumed;
        }
    }
    return open_new(row, prepared, stop);
}

// A resumed upload, the answer that the file is complete, or a null upload: open a new one.
std::expected<Opened, FileErr> Inner::resume(SendFileRow& row, const Prepared&,
                                             std::stop_token stop) {
    const std::string upload_id = *row.upload_id;
    const std::string& key = row.file_key;

    // The probe: is the recorded upload already whole?
    std::expected<json, Fail> probe;
    // The probe is the completion call itself, so a success ends the file with no part sent.
    // Videos are asked about by upload id, other files by their send reference; without that
    // reference there is nothing to ask with, and the file starts over.
    if (row.video) {
        probe = call(stop, [&](std::stop_token s) {
            return api.media("complete-upload", {{"mediaAssetId", upload_id}}, s);
        });
    } else if (row.send_ref) {
        probe = call(stop, [&](std::stop_token s) {
            return api.media("link-send-file-complete", {{"sendId", *row.send_ref}}, s);
        });
    } else {
        return std::unexpected(FileErr::restart());
    }
    if (probe) return AlreadyComplete{};
    // A stop is handled before the next line dereferences the service's refusal.
    if (probe.error().is_stopped()) return std::unexpected(FileErr::stopped());
    const SendError& refusal = *probe.error().error;
    const auto* incomplete = refusal.get<SendError::UploadIncomplete>();
    // Just an incomplete upload can be continued. A size mismatch means the upload belongs to
    // other bytes than the row describes, so it restarts; other refusals go to the caller as the
    // file's error.
    if (refusal.is<SendError::SizeMismatch>()) return std::unexpected(FileErr::restart());
    if (incomplete == nullptr) return std::unexpected(to_file_err(refusal));

    if (row.video) {
        auto answer = call(stop, [&](std::stop_token s) {
            return api.media("resume-upload", {{"mediaAssetId", upload_id}}, s);
        });
        if (!answer) return std::unexpected(to_file_err(answer.error()));
        // The answer's layout wins over the recorded one, which fills in for a missing field.
        // Negative recorded values become 0, and a 0 from either source restarts the file because
        // no part could be located.
        const std::uint64_t part_size =
            unsigned_of(*answer, "partSizeBytes")
                .value_or(static_cast<std::uint64_t>(std::max<std::int64_t>(row.part_size, 0)));
        const std::uint64_t part_count =
            unsigned_of(*answer, "partCount")
                .value_or(static_cast<std::uint64_t>(std::max<std::int64_t>(row.part_count, 0)));
        if (part_size == 0 || part_count == 0) return std::unexpected(FileErr::restart());
        // A reported size that differs from the row's restarts the file. An answer without a size
        // passes, leaving the layout check to judge.
        if (const auto size = unsigned_of(*answer, "sizeBytes"); size && *size != size_of(row)) {
            return std::unexpected(FileErr::restart());
        }
        if (!layout_fits(size_of(row), part_size, part_count)) return std::unexpected(unread());
        // Has to succeed before the upload is handed out: `put_parts` reads the ledger to decide
        // which parts still have to go.
        if (auto ok = record_resumed(row, upload_id, part_size, part_count, *answer); !ok) {
            return std::unexpected(ok.error());
        }
        return make_upload(row, upload_id, row.send_ref, false, part_size, part_count);
    }

    // For files other than videos the refusal already lists the missing parts, so the recorded
    // layout is used and no second request is made.
    if (row.mode == "multipart" && row.part_size > 0) {
        auto upload = make_upload(
            row, upload_id, row.send_ref, false, static_cast<std::uint64_t>(row.part_size),
            static_cast<std::uint64_t>(std::max<std::int64_t>(row.part_count, 0)));
        const std::set<std::uint64_t> missing(incomplete->missing.begin(),
                                              incomplete->missing.end());
        auto l = ledger.lock();
        // Brings the ledger in line with the service's list, under one lock for the whole pass.
        // With 5 parts and 2 and 4 missing, those two are removed and 1, 3 and 5 are recorded at
        // their full length without an ETag, so `put_parts` sends just 2 and 4.
        for (std::uint64_t n = 1; n <= upload->part_count; ++n) {
            const auto done =
                missing.contains(n)
                    ? l->remove_send_parts(id, key, std::span<const std::uint64_t>(&n, 1))
                    : l->add_send_part(id, key, n, std::nullopt, upload->part_len(n));
            if (!done) return std::unexpected(ledger_err(done.error()));
        }
        return upload;
    }

    // A single-part file that did not arrive whole: drop it and start a new one.
    (void)api.media("file-abandon", {{"fileId", upload_id}});
    // Clears the id in the caller's row alone; the ledger keeps the old one until `open_new`
    // records its successor. The outcome of the abandon call is ignored, so its failure doesn't
    // hold up the new upload.
    row.upload_id.reset();
    return std::shared_ptr<FileUpload>{};
}

std::expected<void, FileErr> Inner::record_resumed(const SendFileRow& row,
                                                   const std::string& upload_id,
                                                   std::uint64_t part_size,
                                                   std::uint64_t part_count, const json& answer) {
    struct Held {
        std::uint64_t n;
        std::optional<std::string> etag;
        std::uint64_t size;
    };
    // The answer is read in full before the ledger is locked, which keeps the parsing out of the
    // locked section.
    std::vector<Held> held;
    if (const auto parts = answer.find("parts"); parts != answer.end() && parts->is_array()) {
        for (const auto& p : *parts) {
            // An entry without a readable part number is skipped. One without a size is kept as 0
            // bytes: `put_parts` won't send that part again, but its starting progress counts
            // nothing for it.
            const auto n = p.is_object() ? unsigned_of(p, "partNumber") : std::nullopt;
            if (!n) continue;
            held.push_back({*n, text_of(p, "etag"), unsigned_of(p, "sizeBytes").value_or(0)});
        }
    }
    auto l = ledger.lock();
    if (auto done = l->set_send_upload(id, row.file_key, upload_id, row.send_ref, "multipart",
                                       static_cast<std::int64_t>(part_size),
                                       static_cast<std::int64_t>(part_count));
        !done) {
        return std::unexpected(ledger_err(done.error()));
    }
    for (const auto& h : held) {
        if (auto done = l->add_send_part(id, row.file_key, h.n, h.etag, h.size); !done) {
            return std::unexpected(ledger_err(done.error()));
        }
    }
    return {};
}

std::expected<Opened, FileErr> Inner::open_new(SendFileRow& row, const Prepared& prepared,
                                               std::stop_token stop) {
    const std::string folder = prepared.folder(row.folder_path);
    const std::string name = file_name_of(row);
    // A copy, so that the row's lock is released at the end of this statement and isn't held
    // during the requests below.
    const SendRow send_row = *this->row.lock();

    // A library takes videos alone; other files are refused before any request is made.
    if (prepared.library && !row.video) return std::unexpected(FileErr::failed(kNotTaken));
    if (!row.video) {
        // White space is trimmed before the cut, so it doesn't use up any of the 255 characters.
        const json body = {{"linkId", prepared.link_id},
                           {"folderId", folder},
                           {"name", std::string(first_chars(unicode::trim_white_space(name), 255))},
                           {"sizeBytes", size_of(row)},
                           {"contentType", row.content_type}};
        auto answer =
            call(stop, [&](std::stop_token s) { return api.media("link-send-file", body, s); });
        if (!answer) return std::unexpected(to_file_err(answer.error()));
        return opened_file(row, *answer);
    }

    json body;
    if (!prepared.library) {
        body = {{"projectId", send_row.project_id},
                {"newAsset", {{"name", asset_name(name)}, {"folderId", folder}}},
                {"sentLinkId", prepared.link_id},
                {"filename", name},
                {"sizeBytes", size_of(row)},
                {"contentType", row.content_type}};
    } else {
        const Library& lib = *prepared.library;
        body = {{"filename", name}, {"sizeBytes", size_of(row)}, {"contentType", row.content_type}};
        // The two destinations exclude each other: a deliverable's id is sent in place of the
        // project's.
        if (lib.deliverable_id) {
            body["deliverableId"] = *lib.deliverable_id;
        } else {
            body["projectId"] = send_row.project_id;
        }
        // With an asset id the upload goes to that existing asset, and a device id is sent in this
        // case alone. Otherwise a new asset is described, with a folder only if one is known, so
        // an empty id is never sent.
        if (lib.asset_id) {
            body["assetId"] = *lib.asset_id;
            if (lib.device_id) body["deviceId"] = *lib.device_id;
        } else {
            json asset = {{"name", asset_name(name)}};
            if (!folder.empty()) asset["folderId"] = folder;
            body["newAsset"] = std::move(asset);
        }
    }
    auto answer =
        call(stop, [&](std::stop_token s) { return api.media("create-upload", body, s); });
    if (!answer) return std::unexpected(to_file_err(answer.error()));
    return opened_video(row, *answer);
}

std::expected<Opened, FileErr> Inner::opened_file(SendFileRow& row, const json& answer) {
    if (!answer.is_object()) return std::unexpected(unread());
    const auto file_id = text_of(answer, "fileId");
    if (!file_id) return std::unexpected(unread());
    const auto send_ref = text_of(answer, "sendId");
    set_max_parts(max_parts_hint(answer));

    // Any mode other than "single", a missing one included, is treated as multipart and must then
    // bring a valid layout.
    const bool single = text_of(answer, "mode") == "single";
    // A single upload is one part as long as the file, so for an empty file the part size is 0. It
    // doesn't pass through `layout_fits`.
    std::uint64_t part_size = size_of(row);
    std::uint64_t part_count = 1;
    if (!single) {
        const auto ps = positive_of(answer, "partSize");
        const auto pc = positive_of(answer, "partCount");
        if (!ps || !pc || !layout_fits(size_of(row), *ps, *pc)) return std::unexpected(unread());
        part_size = *ps;
        part_count = *pc;
    }
    const std::string mode = single ? "single" : "multipart";
    {
        // Recorded before the headers and addresses are checked: if one of those is refused, the
        // ledger still knows the upload and a later opening can probe it. The block ends the lock
        // before the rest of the work.
        auto l = ledger.lock();
        if (auto done = l->set_send_upload(id, row.file_key, *file_id, send_ref, mode,
                                           static_cast<std::int64_t>(part_size),
                                           static_cast<std::int64_t>(part_count));
            !done) {
            return std::unexpected(ledger_err(done.error()));
        }
    }
    // The row changes only after the ledger accepted the upload, so it never names one that failed
    // to be recorded.
    row.upload_id = file_id;
    row.send_ref = send_ref;
    row.mode = mode;
    row.part_size = static_cast<std::int64_t>(part_size);
    row.part_count = static_cast<std::int64_t>(part_count);

    auto upload = make_upload(row, *file_id, send_ref, single, part_size, part_count);
    if (const auto h = answer.find("headers"); h != answer.end() && h->is_object()) {
        // The lower-case spelling is tried first. `put_part` sends this value as a request header
        // for single uploads, hence the character check before it is stored.
        const auto type =
            h->contains("content-type") ? text_of(*h, "content-type") : text_of(*h, "Content-Type");
        if (type) {
            if (!header_safe(*type)) return std::unexpected(unread());
            upload->content_type = *type;
        }
    }
    if (single) {
        const auto url = text_of(answer, "url");
        if (!url) return std::unexpected(unread());
        if (auto ok = check_url(*url); !ok) return std::unexpected(ok.error());
        // The one address is filed under part 1, the number `put_parts` gives the only part, with
        // the time from which its age is counted.
        upload->urls.lock()->insert_or_assign(1, std::pair(*url, now()));
    } else if (auto ok = take_urls(*upload, answer); !ok) {
        return std::unexpected(ok.error());
    }
    return upload;
}

std::expected<Opened, FileErr> Inner::opened_video(SendFileRow& row, const json& answer) {
    if (!answer.is_object()) return std::unexpected(unread());
    const auto asset = text_of(answer, "mediaAssetId");
    const auto ps = positive_of(answer, "partSizeBytes");
    const auto pc = positive_of(answer, "partCount");
    if (!asset || !ps || !pc || !layout_fits(size_of(row), *ps, *pc)) {
        return std::unexpected(unread());
    }
    const auto send_ref = text_of(answer, "sendId");
    set_max_parts(max_parts_hint(answer));
    // Keyed by the file, so opening the same file again replaces its entry instead of listing a
    // second asset. An answer without a revision id uses the media asset id for it.
    if (const auto asset_id = text_of(answer, "assetId")) {
        created.lock()->insert_or_assign(
            row.file_key,
            CreatedAsset{.path = row.rel_path,
                         .asset_id = *asset_id,
                         .revision_id = text_of(answer, "revisionId").value_or(*asset),
                         .media_asset_id = *asset});
    }
    {
        auto l = ledger.lock();
        if (auto done =
                l->set_send_upload(id, row.file_key, *asset, send_ref, "multipart",
                                   static_cast<std::int64_t>(*ps), static_cast<std::int64_t>(*pc));
            !done) {
            return std::unexpected(ledger_err(done.error()));
        }
    }
    row.upload_id = asset;
    row.send_ref = send_ref;
    auto upload = make_upload(row, *asset, send_ref, false, *ps, *pc);
    // `put_part` collects the ETags of finished parts only for uploads marked as video that aren't
    // growing.
    upload->video = true;
    if (auto ok = take_urls(*upload, answer); !ok) return std::unexpected(ok.error());
    return upload;
}

std::expected<void, FileErr> Inner::take_urls(FileUpload& upload, const json& answer) {
    const auto parts = answer.find("parts");
    // Addresses are optional here: without a list the upload is still good, and `put_part` gets
    // each part's address through `url_for`.
    if (parts == answer.end() || !parts->is_array()) return {};
    auto urls = upload.urls.lock();
    // One instant serves the whole batch, so its addresses reach the `url_reuse` age together.
    const Instant at = now();
    for (const auto& p : *parts) {
        if (!p.is_object()) continue;
        const auto n = unsigned_of(p, "partNumber");
        const auto url = text_of(p, "url");
        if (!n || !url) continue;
        // One refused address fails the call, though those stored before it stay in the cache.
        // Entries lacking a number or an address are merely skipped.
        if (auto ok = check_url(*url); !ok) return ok;
        urls->insert_or_assign(*n, std::pair(*url, at));
    }
    return {};
}

}  // namespace tundro::send
