// The media function's stored-file actions: "file-upload" opens an upload of a project
// document in one PUT (mode "single") or in parts, "file-upload-parts" hands out more part
// addresses, "file-complete" assembles the object "project-documents/<fileId>", and
// "file-abandon" drops it. Uploads are rows of the table "stored_files".
//
// Seed free.stored_files (all optional): {"single_max": bytes (5 MiB), "part_size": bytes
// (8 MiB), "initial_parts": addresses in the first answer (3), "sink": true to hand out
// addresses of PUT /sink/<fileId>/<part>, which reads and drops the bytes (benchmarks)}.
// Scripted answers (free.media_answers) still win, as for every action.
#include <algorithm>
#include <cstdint>
#include <string>

#include "testkit/routes_media.h"
#include "testkit/standin.h"

namespace testkit {
namespace {

using json = nlohmann::json;

// Only file-upload reads this plan. It copies the part count and the sink flag into the row, so
// later actions on that upload work from the row and not from the seed.
struct Plan {
    std::uint64_t single_max = 5ull << 20;
    std::uint64_t part_size = 8ull << 20;
    std::uint64_t initial_parts = 3;
    bool sink = false;
};

Plan plan_of(const State& state) {
    return state.read([](const json& m) {
        Plan p;
        const auto free = m.find("free");
        if (free == m.end() || !free->is_object() || !free->contains("stored_files")) return p;
        const auto& s = (*free)["stored_files"];
        p.single_max = s.value("single_max", p.single_max);
        // A seeded part_size of 0 becomes 1, because file-upload divides by it.
        p.part_size = std::max<std::uint64_t>(1, s.value("part_size", p.part_size));
        p.initial_parts = s.value("initial_parts", p.initial_parts);
        p.sink = s.value("sink", false);
        return p;
    });
}

// The sink flag comes from the row, so all addresses of one upload go to the same place, whether
// they were handed out by file-upload or later by file-upload-parts.
std::string part_url(Call& c, const json& row, std::uint64_t part) {
    const auto file_id = row["fileId"].get<std::string>();
    if (row.value("sink", false)) {
        return c.base_url() + "/sink/" + file_id + "/" + std::to_string(part);
    }
    return c.standin.sign_part(row["upload_id"].get<std::string>(),
                               static_cast<std::uint32_t>(part));
}

// Keeps the order and the repeats of the request and silently drops numbers outside 1 to
// part_count. For a row of 3 parts, the numbers 0, 2, 2, 4 give part 2 twice.
json part_list(Call& c, const json& row, const std::vector<std::uint64_t>& numbers) {
    json parts = json::array();
    const auto count = row["part_count"].get<std::uint64_t>();
    for (const auto n : numbers) {
        if (n >= 1 && n <= count)
            parts.push_back({{"partNumber", n}, {"url", part_url(c, row, n)}});
    }
    return parts;
}

// Finds the upload a follow-up action names. When it returns nothing it has already sent the 400
// or 404, so the caller must return without answering again. A completed or abandoned upload gets
// the same 404 as an unknown id.
std::optional<json> open_row(MediaCall& m) {
    if (!m.body.contains("fileId") || !m.body["fileId"].is_string()) {
        m.call.json(400, {{"error", "fileId"}});
        return std::nullopt;
    }
    auto row = m.call.state().row("stored_files", "fileId", m.body["fileId"]);
    if (!row || (*row)["status"] != "open") {
        m.call.json(404, {{"error", "upload_not_found"}});
        return std::nullopt;
    }
    return row;
}

const MediaAction file_upload{
    "file-upload", [](MediaCall& m) {
        const auto& b = m.body;
        // A negative or fractional size is not an unsigned number and gets the 400, while 0 passes
        // and becomes a single upload.
        if (!b.contains("name") || !b["name"].is_string() || !b.contains("sizeBytes") ||
            !b["sizeBytes"].is_number_unsigned()) {
            m.call.json(400, {{"error", "invalid_request"}});
            return true;
        }
        const Plan plan = plan_of(m.call.state());
        const auto size = b["sizeBytes"].get<std::uint64_t>();
        const std::string file_id = random_token();
        const std::string type = b.value("contentType", "application/octet-stream");
        const bool single = size <= plan.single_max;
        // Rounds up, so the last part may be shorter: 20 MiB in parts of 8 MiB gives 3 parts, the
        // last of 4 MiB. With the default sizes, 5 MiB exactly is still single, and one byte more
        // switches to mode "parts" with a count of 1.
        const std::uint64_t count = single ? 1 : (size + plan.part_size - 1) / plan.part_size;
        // The store's upload is created while the row is built, since its id is needed for signing
        // part addresses, completing and aborting. Sink uploads get one too, so file-abandon can
        // abort without looking at the flag.
        json row = {
            {"fileId", file_id},
            {"name", b["name"]},
            {"size", size},
            {"content_type", type},
            {"part_count", count},
            {"sink", plan.sink},
            {"status", "open"},
            {"upload_id", m.call.store().create_upload("project-documents/" + file_id, type)}};
        m.call.state().insert("stored_files", row);
        if (single) {
            m.call.json(200, {{"fileId", file_id},
                              {"mode", "single"},
                              {"url", part_url(m.call, row, 1)},
                              {"headers", {{"content-type", type}}}});
            return true;
        }
        std::vector<std::uint64_t> first;
        // With 10 parts and the default of 3, the answer carries parts 1 to 3, and the client asks
        // file-upload-parts for the rest. A seeded 0 gives an empty list.
        for (std::uint64_t n = 1; n <= std::min(count, plan.initial_parts); ++n)
            first.push_back(n);
        m.call.json(200, {{"fileId", file_id},
                          {"mode", "parts"},
                          {"partSize", plan.part_size},
                          {"partCount", count},
                          {"parts", part_list(m.call, row, first)}});
        return true;
    }};

const MediaAction file_upload_parts{
    "file-upload-parts", [](MediaCall& m) {
        const auto row = open_row(m);
        if (!row) return true;
        std::vector<std::uint64_t> want;
        // A missing "want", or one that is not an array, gives an empty list with status 200.
        // Entries that are not unsigned numbers are skipped.
        if (m.body.contains("want") && m.body["want"].is_array()) {
            for (const auto& n : m.body["want"]) {
                if (n.is_number_unsigned()) want.push_back(n.get<std::uint64_t>());
            }
        }
        m.call.json(200, {{"parts", part_list(m.call, *row, want)}});
        return true;
    }};

const MediaAction file_complete{
    "file-complete", [](MediaCall& m) {
        const auto row = open_row(m);
        if (!row) return true;
        const auto& id = (*row)["fileId"];
        // The sink route stores nothing, so the count of stored parts could not match. Such an
        // upload skips the store and only has its row closed.
        if (!(*row)["sink"].get<bool>()) {
            const auto upload = (*row)["upload_id"].get<std::string>();
            // Both 409 answers leave the row open, so the client can send what is missing and call
            // file-complete again.
            if (m.call.store().parts(upload).size() != (*row)["part_count"].get<std::uint64_t>()) {
                m.call.json(409, {{"error", "upload_incomplete"}});
                return true;
            }
            if (!m.call.store().complete(upload)) {
                m.call.json(409, {{"error", "upload_incomplete"}});
                return true;
            }
        }
        // Comes after the store has assembled the object, because open_row refuses the file from
        // here on and a retry would get 404.
        m.call.state().update("stored_files", "fileId", id, {{"status", "complete"}});
        m.call.json(200, {{"ok", true}, {"path", "project-documents/" + id.get<std::string>()}});
        return true;
    }};

// The row stays in the table with its new status instead of being removed, so tests can still see
// it, and later actions on this id get 404.
const MediaAction file_abandon{"file-abandon", [](MediaCall& m) {
                                   const auto row = open_row(m);
                                   if (!row) return true;
                                   m.call.store().abort((*row)["upload_id"].get<std::string>());
                                   m.call.state().update("stored_files", "fileId", (*row)["fileId"],
                                                         {{"status", "abandoned"}});
                                   m.call.json(200, {{"ok", true}});
                                   return true;
                               }};

// Answers without looking up the row. The ETag is the MD5 of empty input in quotes, the same for
// each part, whatever was sent.
const RouteGroup sink{"stored_files_sink", [](Routes& r) {
                          r.put("/sink/([A-Za-z0-9._-]+)/([0-9]+)", [](Call& c) {
                              c.text(200, {}, {});
                              c.reply.set_header("ETag", "\"" + md5_hex({}) + "\"");
                          });
                      }};

}  // namespace
}  // namespace testkit
