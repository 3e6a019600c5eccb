// The document branch of a save: the bytes go into the document storage as a stored file, then
// the replaced "project_documents" row points at them, or a new row does.
#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <nlohmann/json.hpp>

#include "app/live/saves.h"
#include "engine/drive/stored_upload.h"
#include "engine/send/content.h"

namespace tundro::live {

namespace {

using nlohmann::json;

// Keeps stored names of saves within one millisecond apart.
std::atomic<std::uint64_t> g_seq{0};

// A clock set before 1970 gives 0 instead of a negative time.
std::int64_t now_ms() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
    return ms < 0 ? 0 : static_cast<std::int64_t>(ms);
}

}  // namespace

// Gives "project/stamp-name", where the stamp is the milliseconds times 1000 plus a counter modulo
// 1000: 1700000000123 with counter 1005 gives 1700000000123005. Up to 1000 names in one
// millisecond stay distinct within this process.
std::string stored_name(std::string_view project_id, std::string_view file_name,
                        std::int64_t unix_ms) {
    // Relaxed order is enough, as only the uniqueness of the number matters and no other data
    // depends on it.
    const auto seq = g_seq.fetch_add(1, std::memory_order_relaxed);
    const auto ms = static_cast<std::uint64_t>(unix_ms < 0 ? 0 : unix_ms);
    const std::uint64_t stamp = ms * 1000 + seq % 1000;
    return fmt::format("{}/{}-{}", project_id, stamp, drive::livedrive::key_name(file_name));
}

// Stores the bytes before touching any row, so a failed upload leaves the old document pointing at
// its old file.
std::expected<drive::Uploaded, SendError> upload_document(const SendApi& api,
                                                          const base::HttpClient& http,
                                                          const DocumentSave& doc,
                                                          std::stop_token stop) {
    const std::string mime(send::file_type(doc.file_name));
    const std::string name = stored_name(doc.project_id, doc.file_name, now_ms());
    const drive::livedrive::StoredFile stored{name, doc.path, doc.size, mime};
    if (auto put = drive::livedrive::put_stored_file(api, http, stored, stop); !put) {
        return std::unexpected(put.error());
    }
    // Shared by both branches: a replaced row changes only these three fields and keeps its name
    // and folder, while a new row gets the rest added below.
    json fields = {{"file_path", name}, {"file_size", doc.size}, {"file_type", mime}};

    std::optional<std::string> id;
    if (doc.document_id && send::is_uuid(*doc.document_id)) {
        const auto url = fmt::format("{}/rest/v1/project_documents?id=eq.{}",
                                     api.endpoints().base_url, *doc.document_id);
        // Asking for the representation returns the changed rows, which is how an update that
        // matched nothing is told from one that worked.
        const auto patched =
            api.call_with("PATCH", url, fields, std::string_view("return=representation"), stop);
        if (!patched) return std::unexpected(patched.error());
        // No row with that id (deleted meanwhile): the save becomes a new document.
        if (patched->is_array() && !patched->empty()) id = *doc.document_id;
    }
    // Reached without an id when nothing was replaced, the given id is no UUID, or the update
    // matched no row.
    if (!id) {
        fields["project_id"] = doc.project_id;
        fields["folder_id"] = doc.folder_id ? json(*doc.folder_id) : json(nullptr);
        fields["file_name"] = doc.file_name;
        fields["document_type"] = "other";
        fields["uploaded_by"] = doc.user_id;
        const auto row = api.insert("project_documents", fields, stop);
        if (!row) return std::unexpected(row.error());
        const auto it = row->is_object() ? row->find("id") : row->end();
        if (!row->is_object() || it == row->end() || !it->is_string()) {
            return std::unexpected(SendError(SendErrorKinds::Unexpected{"project_documents: id"}));
        }
        id = it->get<std::string>();
    }
    // The "doc:" prefix keeps the asset id apart from review assets; Saves::media tests for it.
    // The row id stays the same across saves, so the time is added to tell versions apart.
    return drive::Uploaded{fmt::format("doc:{}", *id),
                           fmt::format("{}@{}", *id, drive::livedrive::now_unix())};
}

}  // namespace tundro::live
