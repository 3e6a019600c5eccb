// The client-portal function, "/functions/v1/client-portal": review links with their gates
// (passphrase, identity, e-mailed code), sessions that expire on the stand-in's clock, what a
// link offers, download batches page by page and single-file grants.
//
// Seed: "review_links": [{
//   "token": text, "organization_name": text, "name": text, "project_title": text,
//   "state": "active" (default) | "invalid" | "retired" | "expired" | "disabled" | "paused",
//   "members_only": bool, "members": [user ids],          // a signed-in member is needed
//   "requires_passphrase": bool, "passphrase": text,
//   "requires_identity": bool or null (null and absent: asked), "requires_email_proof": bool,
//   "invited": [e-mail addresses]                          // absent: anyone may identify
//   "email_code": text (default "123456"), "session_ttl": seconds (default 3600),
//   "allow_downloads", "download_files", "watermark", "download_all": as the link answers them,
//   "assets": [...], "documents": [...]: answered by "link-assets" as they stand,
//   "files": [{"revision_id" | "document_id", "path", "name", "size", "object" (a store key),
//              "md5", "skip": reason}],                  // skip: listed as skipped, not signed
//   "page_size": n (default 500), "paging": "cursor" (default) | "truncate",
//   "max_ranges": n, "refuse": {"<action>": {"status": n, "body": any}}
// }]
// Sessions live in the table "portal_sessions". Items requests of more than 500 files are
// refused with 400 "too_many_items".
#include <ctime>

#include "testkit/standin.h"

namespace testkit {
namespace {

// Serves twice: as the cap on the "items" of a download batch and as the default page size when
// the link sets no "page_size".
constexpr std::size_t kMaxItems = 500;

// Formats in UTC through gmtime_r, which fills the caller's own tm, so connection threads share no
// buffer. For example 3600 gives "1970-01-01T01:00:00Z".
std::string rfc3339(std::int64_t unix_seconds) {
    const std::time_t t = unix_seconds;
    std::tm tm{};
    gmtime_r(&t, &tm);
    char out[32];
    std::strftime(out, sizeof out, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return out;
}

// A member that is missing or not a string reads as empty, so callers need only test for empty. A
// numeric "token" in a body, for instance, counts as no token.
std::string text(const json& object, const char* key) {
    const auto it = object.find(key);
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Only the JSON literal true counts; 1 and "true" read as false.
bool flag(const json& object, const char* key) {
    const auto it = object.find(key);
    return it != object.end() && it->is_boolean() && it->get<bool>();
}

// Absent and null ask for identity.
bool asks_identity(const json& link) {
    const auto it = link.find("requires_identity");
    // A value of another type asks as well, so only a literal false switches the identity gate
    // off.
    return it == link.end() || !it->is_boolean() || it->get<bool>();
}

// A link seeded with none of the three fields is gated, because identity is asked by default. Set
// "requires_identity" to false to get an open link.
bool has_gates(const json& link) {
    return flag(link, "requires_passphrase") || asks_identity(link) ||
           flag(link, "requires_email_proof");
}

std::string lower_trim(std::string s) {
    const auto b = s.find_first_not_of(" \t\r\n");
    const auto e = s.find_last_not_of(" \t\r\n");
    // A blank string makes both searches return npos, so it is handled before the arithmetic. For
    // "  Ann " b is 2 and e is 4, which keeps 3 characters.
    s = b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
    // The cast to unsigned char matters: tolower is undefined for negative values, which bytes
    // above 0x7F can be where char is signed.
    for (auto& ch : s)
        ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    return s;
}

// The state of one request, built by portal(), which fills in the link and the caller before it
// calls run(). Methods answer through c themselves, so after a refusal, or a check that returns
// false, the caller must return without writing another answer.
struct Portal {
    Call& c;
    json body;
    json link;
    std::string token;
    bool member = false;  // the bearer was a live user token
    std::string user_id;

    // The code is written into the extra members last, so it replaces any "error" they carry.
    // Nothing is read from the link, which lets portal() refuse before it has found one.
    void refuse(int status, const std::string& code, json extra = json::object()) {
        extra["error"] = code;
        c.json(status, extra);
    }

    // Carries both flags so that the client knows what to ask for along with the name.
    void identification_required() {
        refuse(403, "identification_required",
               {{"requires_passphrase", flag(link, "requires_passphrase")},
                {"requires_identity", asks_identity(link)}});
    }

    // Issues a session for this link, stored with its expiry on the stand-in's clock.
    json issue(const std::string& email, bool verified) {
        const std::int64_t ttl = link.value("session_ttl", 3600);
        // The expiry is kept as whole seconds so that session() can compare it with the clock.
        // Issued at 1000 with a "session_ttl" of 60, the row holds 1060.
        const std::int64_t expires = c.state().now_unix() + ttl;
        const std::string session = "ls_" + random_token();
        // Later steps read each of these: session() checks the token and expiry, passed_gates()
        // the verified flag, and verify_code() the e-mail.
        c.state().insert("portal_sessions", {{"session", session},
                                             {"token", token},
                                             {"email", email},
                                             {"verified", verified},
                                             {"expires", expires}});
        return {{"session", session}, {"expires_at", rfc3339(expires)}};
    }

    // The session named in the body, when it is this link's and has not expired.
    std::optional<json> session() const {
        const std::string id = text(body, "session");
        if (id.empty()) return std::nullopt;
        auto row = c.state().row("portal_sessions", "session", id);
        // A session issued for another link is treated just like an unknown one, so opening one
        // link gives no entry to the next.
        if (!row || text(*row, "token") != token) return std::nullopt;
        // The expiry second itself is already too late: with 1060 stored, 1059 passes and 1060
        // does not. A row without "expires" counts as 0 and so as expired.
        if (row->value("expires", std::int64_t{0}) <= c.state().now_unix()) return std::nullopt;
        return row;
    }

    // Gated actions need a session when the link has gates; false when refused.
    bool passed_gates() {
        // An open link never looks at the session, so a stale one in the body does no harm here.
        if (!has_gates(link)) return true;
        // No session at all means the visitor has not yet entered, and the answer names the gate
        // to start with. A session that was sent but does not hold gets "session_expired" below
        // instead.
        if (text(body, "session").empty()) {
            if (asks_identity(link)) {
                identification_required();
            } else {
                refuse(401, "passphrase_required");
            }
            return false;
        }
        // Unknown, expired and other links' sessions all end here as an empty optional and get the
        // same answer.
        const auto s = session();
        if (!s) {
            refuse(401, "session_expired");
            return false;
        }
        // Checked last because the flag lives on the session. identify() stores false when a code
        // is still due, and the session from verify_code() stores true.
        if (flag(link, "requires_email_proof") && !flag(*s, "verified")) {
            refuse(403, "verification_required");
            return false;
        }
        return true;
    }

    // false (and answered) when the passphrase does not open the link.
    bool passphrase_ok(bool required_here) {
        const std::string given = text(body, "passphrase");
        if (!flag(link, "requires_passphrase")) {
            // A passphrase sent to a link without one is an error for "link-enter" and
            // "link-passphrase", which pass true. "link-identify" passes false, and there it is
            // ignored.
            if (!given.empty() && required_here) {
                refuse(400, "passphrase_not_required");
                return false;
            }
            return true;
        }
        // A missing passphrase and a wrong one get different codes, so a client can tell a first
        // prompt from a failed try.
        if (given.empty()) {
            refuse(401, "passphrase_required");
            return false;
        }
        if (given != text(link, "passphrase")) {
            refuse(401, "passphrase_wrong");
            return false;
        }
        return true;
    }

    // The first file matching either id wins. The pointer leads into the link held by this object,
    // so it must not be used after the link changes.
    const json* file_of(const json& ref) const {
        const auto& files = link["files"];
        for (const auto& f : files) {
            // The contains() tests must come first, since operator[] on a const json object may
            // not be given an absent key. The request spells its ids in camel case, the seed with
            // underscores.
            const bool rev = ref.contains("revisionId") && f.contains("revision_id") &&
                             f["revision_id"] == ref["revisionId"];
            const bool doc = ref.contains("documentId") && f.contains("document_id") &&
                             f["document_id"] == ref["documentId"];
            if (rev || doc) return &f;
        }
        return nullptr;
    }

    // The grant is derived from the file's id and not stored, so grant() can recompute and compare
    // it. Revision "7" gives "grant-r-7" and document "7" gives "grant-d-7", which keeps equal ids
    // of the two kinds apart.
    static std::string grant_of(const json& f) {
        return "grant-" + (f.contains("revision_id") ? "r-" + text(f, "revision_id")
                                                     : "d-" + text(f, "document_id"));
    }

    json signed_file(const json& f) {
        json out{{"kind", "original"},
                 {"path", f.value("path", "")},
                 {"name", f.value("name", "")},
                 {"size", f.value("size", std::uint64_t{0})},
                 {"url", c.standin.sign(text(f, "object"))},
                 {"grant", grant_of(f)},
                 {"expires_at", rfc3339(c.state().now_unix() + 3600)}};
        // These are copied only when the seed has them; the client sees an absent key, not a null.
        for (const char* k : {"revision_id", "document_id", "md5", "md5_at"}) {
            if (f.contains(k)) out[k] = f[k];
        }
        return out;
    }

    // Call it only for a file that has "skip": the object is const, so reading an absent key is
    // not allowed. add() makes that test.
    static json skipped(const json& f) {
        json out{{"reason", f["skip"]}};
        for (const char* k : {"revision_id", "document_id"}) {
            if (f.contains(k)) out[k] = f[k];
        }
        return out;
    }

    void add(json& files, json& skipped_list, const json& f) {
        // The presence of the key decides, whatever its value, so "skip": false still lists the
        // file as skipped.
        if (f.contains("skip")) {
            skipped_list.push_back(skipped(f));
        } else {
            files.push_back(signed_file(f));
        }
    }

    void batch() {
        // Absent means allowed; once the key is there, only true lets the batch through.
        if (link.contains("allow_downloads") && !flag(link, "allow_downloads"))
            return refuse(403, "downloads_off");
        json files = json::array();
        json skipped_list = json::array();
        json answer = json::object();
        // With "items" the files come in the order asked and without paging. A reference that
        // matches no file is dropped silently, and one named twice is answered twice.
        if (body.contains("items")) {
            const auto& items = body["items"];
            if (!items.is_array()) return refuse(400, "bad_items");
            // Exactly 500 items still pass; 501 are refused before any file is looked up.
            if (items.size() > kMaxItems) return refuse(400, "too_many_items");
            for (const auto& ref : items) {
                if (const json* f = file_of(ref)) add(files, skipped_list, *f);
            }
        } else {
            const auto& all = link["files"];
            const std::size_t page = link.value("page_size", kMaxItems);
            std::size_t start = 0;
            // A cursor is "c" followed by the index of the next file, as written below. Absent or
            // empty starts at the first file.
            if (const std::string cursor = text(body, "cursor"); !cursor.empty()) {
                if (!cursor.starts_with("c")) return refuse(400, "bad_cursor");
                start = std::stoul(cursor.substr(1));
            }
            // With 1200 files and pages of 500, the calls cover 0 to 499, 500 to 999 and 1000 to
            // 1199. The first two answer "c500" and "c1000", the last no cursor.
            const std::size_t end = std::min(all.size(), start + page);
            for (std::size_t i = start; i < end; ++i)
                add(files, skipped_list, all[i]);
            if (end < all.size()) {
                answer["truncated"] = true;
                // Under "truncate" the answer admits that files are left over but gives no way to
                // fetch them, so tests can see how a client copes.
                if (link.value("paging", "cursor") == "cursor")
                    answer["cursor"] = "c" + std::to_string(end);
            }
        }
        answer["files"] = std::move(files);
        answer["skipped"] = std::move(skipped_list);
        if (link.contains("max_ranges")) answer["max_ranges"] = link["max_ranges"];
        c.json(200, answer);
    }

    void assets() {
        json out{{"organization", {{"name", link.value("organization_name", "")}}},
                 {"link", json::object()},
                 {"assets", link.value("assets", json::array())},
                 {"documents", link.value("documents", json::array())}};
        if (link.contains("project_title")) out["project"] = {{"title", link["project_title"]}};
        // Only settings present in the seed are passed on, so a test can also show the client a
        // link that leaves one out.
        for (const char* k :
             {"name", "allow_downloads", "download_files", "watermark", "download_all"}) {
            if (link.contains(k)) out["link"][k] = link[k];
        }
        // The totals cover all seeded files, skipped ones included, so they can exceed what a
        // download batch signs.
        std::uint64_t bytes = 0;
        for (const auto& f : link.value("files", json::array()))
            bytes += f.value("size", std::uint64_t{0});
        out["link"]["totals"] = {{"files", link.value("files", json::array()).size()},
                                 {"bytes", bytes}};
        c.json(200, out);
    }

    // Both single-file actions share the lookup and grant check; done tells a report of a finished
    // download from a request for a fresh address.
    void grant(bool done) {
        const json* f = file_of(body);
        if (f == nullptr) return refuse(404, "not_found");
        if (text(body, "grant") != grant_of(*f)) return refuse(400, "invalid_grant");
        // Answered ahead of the skip test, so a finished download is acknowledged even for a
        // skipped file. Nothing is stored.
        if (done) return c.json(200, {{"recorded", true}});
        // The seeded reason itself becomes the error code.
        if (f->contains("skip")) return refuse(409, f->value("skip", "not_downloadable"));
        c.json(200, {{"file", signed_file(*f)}});
    }

    void identify() {
        // The names are normalised only to find blank ones; they are not kept in the session.
        const std::string first = lower_trim(text(body, "firstName"));
        const std::string last = lower_trim(text(body, "lastName"));
        if (first.empty() || last.empty()) return refuse(400, "name_required");
        const std::string email = text(body, "email");
        // An e-mail with capitals or outer spaces is refused, not corrected, because the invited
        // list is compared exactly.
        if (email.find('@') == std::string::npos || email != lower_trim(email))
            return refuse(400, "invalid_email");
        if (!passphrase_ok(false)) return;
        // An empty list differs from an absent one: it admits nobody.
        if (link.contains("invited")) {
            const auto& invited = link["invited"];
            if (std::find(invited.begin(), invited.end(), email) == invited.end())
                return refuse(403, "not_invited",
                              {{"organization_name", link.value("organization_name", "")}});
        }
        // Without e-mail proof the session is complete at once. With it, the session is stored
        // unverified and gated actions answer "verification_required" until a code is accepted.
        const bool proof = flag(link, "requires_email_proof");
        json answer = issue(email, !proof);
        answer["requires_email_proof"] = proof;
        c.json(200, answer);
    }

    void verify_code() {
        const std::string email = text(body, "email");
        const auto s = session();
        if (!flag(link, "requires_email_proof")) return refuse(400, "verification_not_required");
        if (s && text(*s, "email") != email) return refuse(400, "verification_not_required");
        if (text(body, "code") != link.value("email_code", "123456"))
            return refuse(400, "invalid_code");
        // Success issues a second session and leaves the earlier one unverified, so the client
        // must switch to the one in this answer.
        c.json(200, issue(email, true));
    }

    void run() {
        const std::string action = text(body, "action");
        // A scripted refusal comes before the action's own logic and gates, but after the token,
        // sign-in, state and membership checks of portal().
        if (link.contains("refuse") && link["refuse"].contains(action)) {
            const auto& r = link["refuse"][action];
            return c.json(r.value("status", 400), r.value("body", json(nullptr)));
        }
        if (action == "link-open") {
            // Needs no session, since the client learns here which gates to show.
            // "requires_identity" is passed on raw, so null stays distinct from true.
            return c.json(200, {{"organization", {{"name", link.value("organization_name", "")}}},
                                {"link",
                                 {{"requires_passphrase", flag(link, "requires_passphrase")},
                                  {"requires_identity", link.value("requires_identity", json())},
                                  {"requires_email_proof", flag(link, "requires_email_proof")}}}});
        }
        if (action == "link-enter") {
            // A link that asks for identity cannot be entered this way; its sessions start at
            // "link-identify".
            if (asks_identity(link)) return identification_required();
            if (!passphrase_ok(true)) return;
            return c.json(200, issue("", true));
        }
        // Only tests the passphrase and issues no session, so gated actions still need one from
        // another step.
        if (action == "link-passphrase") {
            if (!passphrase_ok(true)) return;
            return c.json(200, {{"ok", true}});
        }
        if (action == "link-identify") return identify();
        if (action == "link-request-code") {
            if (!flag(link, "requires_email_proof"))
                return refuse(400, "verification_not_required");
            // No code is generated or stored; verify_code() compares with the seeded "email_code".
            return c.json(200, {{"sent", true}});
        }
        if (action == "link-verify-code") return verify_code();
        if (action == "link-assets" || action == "link-download-batch" ||
            action == "link-download-grant" || action == "link-download-done") {
            // The one gate for all four content actions; an action added to this group is covered
            // by it too.
            if (!passed_gates()) return;
            if (action == "link-assets") return assets();
            if (action == "link-download-batch") return batch();
            return grant(action == "link-download-done");
        }
        refuse(400, "Unknown action");
    }
};

// The checks run from the general to the particular: key, body, link, sign-in, link state,
// membership, then the action. The link is looked up before sign-in because later refusals name
// its organisation.
void portal(Call& c) {
    if (!require_apikey(c)) return;
    const auto body = c.body_json();
    if (!body || !body->is_object()) return c.json(400, {{"error", "bad_json"}});
    Portal p{c, *body, json(), text(*body, "token"), false, {}};

    const auto link = c.state().row("review_links", "token", p.token);
    if (p.token.empty() || !link) return p.refuse(404, "invalid_token");
    p.link = *link;
    const std::string org = p.link.value("organization_name", "");

    // The function checks the bearer itself: the publishable key, or a member's live token.
    const auto auth = c.req.get_header_value("Authorization");
    const std::string bearer = auth.starts_with("Bearer ") ? auth.substr(7) : std::string();
    // The publishable key marks an anonymous visitor and leaves member false. Any other bearer
    // must belong to a user, so a stale token is refused even on a link open to everyone.
    if (bearer != c.state().publishable_key()) {
        const auto user = c.state().user_of(bearer);
        if (!user) return p.refuse(401, "sign_in_required", {{"organization_name", org}});
        p.member = true;
        p.user_id = *user;
    }

    // States listed here end the request with 410 and their code; "active" and any unlisted state
    // carry on.
    static const std::pair<const char*, const char*> kStates[] = {
        {"invalid", "invalid_token"},  {"retired", "transfer_retired"}, {"expired", "link_expired"},
        {"disabled", "link_disabled"}, {"paused", "portal_paused"},
    };
    const std::string state = p.link.value("state", "active");
    for (const auto& [name, code] : kStates) {
        if (state == name) return p.refuse(410, code, {{"organization_name", org}});
    }
    if (flag(p.link, "members_only")) {
        // An anonymous visitor is told to sign in (401), while a signed-in user who is not on the
        // list gets 403, as signing in again would not help.
        if (!p.member) return p.refuse(401, "sign_in_required", {{"organization_name", org}});
        const auto members = p.link.value("members", json::array());
        if (std::find(members.begin(), members.end(), p.user_id) == members.end())
            return p.refuse(403, "members_only", {{"organization_name", org}});
    }
    p.run();
}

const RouteGroup group{"portal", [](Routes& r) { r.post("/functions/v1/client-portal", portal); }};

}  // namespace
}  // namespace testkit
