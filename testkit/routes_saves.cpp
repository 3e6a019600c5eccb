// Project documents written by saves in the Live drive:
// POST /rest/v1/project_documents (Prefer: return=representation): inserts a document row of an
//   existing project (else 409 "23503"; no "project_id" or "file_name" text: 400 "PGRST102"),
//   with a fresh "id" and "created_at"; answers [row].
// PATCH /rest/v1/project_documents?id=eq.<id>: merges the body into the row with that id and
//   answers [row], or [] when no row has it; any other filter is refused 400 "PGRST100".
// Reads of the table are the library group's.
#include <openssl/rand.h>

#include <string>

#include "testkit/rest_text.h"
#include "testkit/standin.h"

namespace testkit {
namespace {

std::string document_uuid() {
    unsigned char b[16];
    RAND_bytes(b, sizeof b);
    b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
    b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (int i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
        out += kHex[b[i] >> 4];
        out += kHex[b[i] & 15];
    }
    return out;
}

void insert_document(Call& c) {
    if (!require_user(c, Api::Rest)) return;
    const auto body = c.body_json();
    if (!body || !body->is_object() || !body->value("project_id", json()).is_string() ||
        !body->value("file_name", json()).is_string()) {
        return rest::error(c, 400, "PGRST102", "Empty or invalid json");
    }
    if (!c.state().row("projects", "id", (*body)["project_id"])) {
        return rest::error(c, 409, "23503", "project_documents_project_id_fkey");
    }
    json row = *body;
    row["id"] = document_uuid();
    row["created_at"] = "2026-01-02T03:04:05+00:00";
    c.state().insert("project_documents", row);
    c.json(201, json::array({row}));
}

void patch_document(Call& c) {
    if (!require_user(c, Api::Rest)) return;
    const auto filter = c.req.get_param_value("id");
    if (!filter.starts_with("eq.") || c.req.params.size() != 1) {
        return rest::error(c, 400, "PGRST100", "only id=eq. is modelled");
    }
    const auto body = c.body_json();
    if (!body || !body->is_object())
        return rest::error(c, 400, "PGRST102", "Empty or invalid json");
    const std::string id = filter.substr(3);
    if (c.state().update("project_documents", "id", id, *body) == 0) {
        return c.json(200, json::array());
    }
    c.json(200, json::array({*c.state().row("project_documents", "id", id)}));
}

const RouteGroup saves_group{"saves", [](Routes& r) {
                                 r.post("/rest/v1/project_documents", insert_document);
                                 r.patch("/rest/v1/project_documents", patch_document);
                             }};

}  // namespace
}  // namespace testkit
