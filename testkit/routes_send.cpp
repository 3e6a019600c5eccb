// Sends and workspaces: the procedures "transfer_send_status", "check_storage_quota",
// "list_project_review_links", "send_people", "send_review_link" and "auth_user_uuid", the
// tables projects, organization_members and organizations read through PostgREST filters, and
// "/functions/v1/process-notification".
//
// Seed tables used here:
//   send_status       rows {organization_id, cap_reached, opens_at, month_bytes, ...}; the
//                     procedure answers every row of the workspace (without organization_id)
//   storage_quota     rows {organization_id, quota_bytes, used_bytes}; no row: room for all
//   review_links      rows {id, project_id, name, status, enabled, transfer_on, members_only}
//   organization_members, organizations {id, name, outside_allowed}, users {id, email, ...}
//   free.rpc_answers  {"<procedure>": any JSON}: answered as it stands instead, for odd shapes
// Written by the stand-in: review_link_recipients {link_id, email}, notifications (bodies).
// Every call is counted in flight per route by the framework; each procedure is its own route.
#include <algorithm>
#include <charconv>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "testkit/rest_text.h"
#include "testkit/standin.h"

namespace testkit {
namespace {

using rest::lower;
using rest::split;

// The npos guard covers empty and blank text; past it, a last character must exist. For " a b "
// first is 1 and last is 3, giving "a b" with its inner space kept.
std::string trim(std::string_view text) {
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(" \t\r\n");
    return std::string(text.substr(first, last - first + 1));
}

// A cell as PostgREST compares it with a filter's text.
std::string cell_text(const json& v) {
    // Strings are returned bare because dump() would add quotes and never equal the filter's text.
    // Numbers and booleans do go through dump(), so true matches "eq.true".
    if (v.is_string()) return v.get<std::string>();
    if (v.is_null()) return "null";
    return v.dump();
}

// "eq.v" and "in.(a,b)" filters, "select", "order" (col[.asc|.desc]) and "limit", as far as
// the engine uses them. Anything else is refused the way PostgREST refuses it.
void select_rows(Call& c, const std::string& table) {
    if (!require_user(c, Api::Rest)) return;
    // This is the request's own list, so filtering, sorting and cutting it leave the stored table
    // as it is.
    auto rows = c.state().rows(table);
    std::vector<std::string> columns;
    std::optional<std::pair<std::string, bool>> order;  // column, descending
    std::optional<std::size_t> limit;
    // Filters narrow the rows as they are met, and several combine as "and". Order and limit are
    // only noted here and applied after the loop, so their place in the query does not matter.
    for (const auto& [key, value] : c.req.params) {
        if (key == "select") {
            // An empty column list stands for whole rows, which is what "*" asks for.
            if (value != "*") columns = split(value, ',');
            continue;
        }
        if (key == "order") {
            const auto parts = split(value, '.');
            // "name.desc" sorts descending; "name" and "name.asc" ascending. Parts after the
            // second are ignored.
            order = {parts[0], parts.size() > 1 && parts[1] == "desc"};
            continue;
        }
        if (key == "limit") {
            std::size_t n = 0;
            const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
            // from_chars stops at the first character it cannot use, so "10x" succeeds with 10 and
            // only the end test catches it. Empty, negative and too large values fail through ec.
            if (ec != std::errc() || end != value.data() + value.size()) {
                return rest::error(c, 400, "PGRST100", "\"failed to parse limit\"");
            }
            limit = n;
            continue;
        }
        std::vector<std::string> wanted;
        if (value.starts_with("eq.")) {
            wanted.push_back(value.substr(3));
        } else if (value.starts_with("in.(") && value.ends_with(")")) {
            // Drops the 4 characters of "in.(" and the final ")". "in.(a,b)" has 8 characters, so
            // 3 remain: "a,b". Both tests passing means at least 5 characters, so the subtraction
            // cannot wrap.
            wanted = split(std::string_view(value).substr(4, value.size() - 5), ',');
        } else {
            return rest::error(c, 400, "PGRST100", "\"failed to parse filter (" + value + ")\"");
        }
        std::erase_if(rows, [&](const json& row) {
            const auto cell = row.find(key);
            // A missing cell compares like a null one, as the text "null".
            const auto text = cell == row.end() ? std::string("null") : cell_text(*cell);
            return std::ranges::find(wanted, text) == wanted.end();
        });
    }
    if (order) {
        const auto& [column, descending] = *order;
        // The stable sort keeps rows with equal keys in table order. Descending swaps the operands
        // and does not negate the result, because a comparison must be false for equal values. A
        // missing column counts as null, which json orders before every other type: first
        // ascending, last descending.
        std::ranges::stable_sort(rows, [&](const json& a, const json& b) {
            const auto x = a.value(column, json());
            const auto y = b.value(column, json());
            return descending ? y < x : x < y;
        });
    }
    // The size test is needed because resize() would otherwise pad a short list with nulls. A
    // limit of 0 gives an empty list.
    if (limit && rows.size() > *limit) rows.resize(*limit);
    json out = json::array();
    for (const auto& row : rows) {
        if (columns.empty()) {
            out.push_back(row);
            continue;
        }
        json picked = json::object();
        for (const auto& column : columns) {
            // Tested on each remaining row, so one row without the column refuses the whole
            // answer, while an empty result never notices an unknown column. Nothing has been sent
            // yet at this point.
            if (!row.contains(column)) {
                return rest::error(c, 400, "42703",
                                   "column " + table + "." + column + " does not exist");
            }
            picked[column] = row[column];
        }
        out.push_back(std::move(picked));
    }
    c.json(200, out);
}

// A seeded answer for a procedure, if the test set one.
std::optional<json> seeded_answer(Call& c, std::string_view name) {
    // The result is copied out of the model, so it stays valid after the read ends. The explicit
    // return type lets the lambda return both nullopt and a value.
    return c.state().read([&](const json& model) -> std::optional<json> {
        const auto free = model.find("free");
        if (free == model.end() || !free->is_object()) return std::nullopt;
        const auto answers = free->find("rpc_answers");
        if (answers == free->end() || !answers->is_object()) return std::nullopt;
        const auto it = answers->find(std::string(name));
        if (it == answers->end()) return std::nullopt;
        // A seeded null is still an answer: the optional holds a json null and is not empty.
        return *it;
    });
}

// On failure the error has already been answered, so a caller that gets nullopt must simply
// return.
std::optional<std::string> text_arg(Call& c, const json& args, const char* name) {
    const auto it = args.find(name);
    if (it == args.end() || !it->is_string()) {
        rest::error(c, 404, "PGRST202",
                    std::string("Could not find the function with parameter ") + name);
        return std::nullopt;
    }
    return it->get<std::string>();
}

using RpcAnswer = std::function<void(Call&, const Principal& who, const json& args)>;

// One procedure, its own route: a signed-in caller and an object of arguments.
void rpc(Routes& r, const std::string& name, RpcAnswer answer) {
    // The handler runs long after this function has returned, so it owns its name and answer;
    // capturing them by reference would leave them dangling.
    r.post("/rest/v1/rpc/" + name, [name, answer = std::move(answer)](Call& c) {
        const auto who = require_user(c, Api::Rest);
        if (!who) return;
        const auto args = c.body_json();
        if (!args || !args->is_object()) {
            return rest::error(c, 400, "PGRST102", "Empty or invalid json");
        }
        // Comes after the sign-in and body checks, which a scripted procedure still enforces, but
        // before the procedure's own argument checks, which it skips.
        if (auto seeded = seeded_answer(c, name)) return c.json(200, *seeded);
        answer(c, *who, *args);
    });
}

const RouteGroup send_group{
    "send", [](Routes& r) {
        // One handler serves three tables: the first capture group of the path is the table name,
        // so only these three can reach select_rows().
        r.get("/rest/v1/(projects|organization_members|organizations)",
              [](Call& c) { select_rows(c, c.req.matches[1].str()); });

        rpc(r, "auth_user_uuid",
            [](Call& c, const Principal& who, const json&) { c.json(200, who.user_id); });

        rpc(r, "transfer_send_status", [](Call& c, const Principal&, const json& args) {
            const auto org = text_arg(c, args, "p_organization_id");
            if (!org) return;
            json out = json::array();
            // Each row is copied, so erasing its key below does not touch the seed.
            for (auto row : c.state().rows("send_status")) {
                // A row without the id yields null here, which never equals a string, so it is
                // left out.
                if (row.value("organization_id", json()) != *org) continue;
                row.erase("organization_id");
                out.push_back(std::move(row));
            }
            c.json(200, out);
        });

        rpc(r, "check_storage_quota", [](Call& c, const Principal&, const json& args) {
            const auto org = text_arg(c, args, "p_org_id");
            if (!org) return;
            const auto size = args.value("p_file_size", json());
            // The parser stores non-negative integers as unsigned, so this one test turns away a
            // missing size, negatives, fractions and text. Zero is accepted.
            if (!size.is_number_unsigned()) {
                return rest::error(c, 400, "22023", "p_file_size must be a byte count");
            }
            const auto quota = c.state().row("storage_quota", "organization_id", *org);
            // Without a quota row the answer has only "allowed", with no byte counts.
            if (!quota) return c.json(200, json::array({{{"allowed", true}}}));
            const auto limit = quota->value("quota_bytes", std::uint64_t{0});
            const auto used = quota->value("used_bytes", std::uint64_t{0});
            const auto want = size.get<std::uint64_t>();
            // Compares with the room left because used + want could wrap around. With a limit of
            // 100 and 90 used, 10 fits and 11 does not. The first test must stay first: with used
            // above limit the subtraction would wrap to a huge number.
            const bool allowed = used <= limit && want <= limit - used;
            c.json(200,
                   json::array(
                       {{{"allowed", allowed}, {"used_bytes", used}, {"quota_bytes", limit}}}));
        });

        rpc(r, "list_project_review_links", [](Call& c, const Principal&, const json& args) {
            const auto project = text_arg(c, args, "p_project_id");
            if (!project) return;
            json links = json::array();
            for (auto row : c.state().rows("review_links")) {
                if (row.value("project_id", json()) != *project) continue;
                links.push_back(std::move(row));
            }
            // The rows go out whole, wrapped in an object; a project without links gets an empty
            // list, not an error.
            c.json(200, {{"links", links}});
        });

        rpc(r, "send_people", [](Call& c, const Principal&, const json& args) {
            const auto org_id = text_arg(c, args, "p_organization_id");
            if (!org_id) return;
            // The row is needed again at the end, for the workspace's name and its setting for
            // outside recipients.
            const auto org = c.state().row("organizations", "id", *org_id);
            if (!org) return rest::error(c, 403, "42501", "not a member of this workspace");
            json people = json::array();
            for (const auto& member : c.state().rows("organization_members")) {
                // Only a member whose "is_active" is true is listed; here a row without the flag
                // counts as inactive.
                if (member.value("organization_id", json()) != *org_id ||
                    member.value("is_active", false) != true) {
                    continue;
                }
                const auto user_id = member.value("user_id", std::string());
                const auto user = c.state().row("users", "id", user_id);
                // A membership whose user has no row is left out and does not fail the call.
                if (!user) continue;
                // Trimming removes the joining space when one half is missing: "Ann" with no last
                // name gives "Ann", and neither gives an empty name.
                const auto name = trim(user->value("first_name", std::string()) + " " +
                                       user->value("last_name", std::string()));
                people.push_back({{"id", user_id},
                                  {"name", name},
                                  {"email", user->value("email", json())},
                                  {"role", member.value("role", json())}});
            }
            c.json(200, {{"people", people},
                         {"outside_allowed", org->value("outside_allowed", true)},
                         {"org_name", org->value("name", json())}});
        });

        rpc(r, "send_review_link", [](Call& c, const Principal&, const json& args) {
            const auto link_id = text_arg(c, args, "p_link_id");
            if (!link_id) return;
            const auto emails = args.find("p_emails");
            if (emails == args.end() || !emails->is_array()) {
                return rest::error(c, 400, "22023", "p_emails must be an array");
            }
            // Checked before the loop, so an unknown link leaves no recipient rows behind.
            if (!c.state().row("review_links", "id", *link_id)) {
                return rest::error(c, 400, "link_not_found", "link_not_found");
            }
            json registered = json::array();
            for (const auto& email : *emails) {
                // An entry that is not text, or below has no "@", is passed over while the others
                // are still registered. The client can see which were taken from "recipients".
                if (!email.is_string()) continue;
                const auto address = lower(trim(email.get<std::string>()));
                if (address.find('@') == std::string::npos) continue;
                // Stored trimmed and in lower case, the same form the answer lists. Repeats are
                // not merged here: an address given twice is inserted and answered twice.
                c.state().insert("review_link_recipients",
                                 {{"link_id", *link_id}, {"email", address}});
                registered.push_back(address);
            }
            c.json(200, {{"recipients", registered}});
        });

        r.post("/functions/v1/process-notification", [](Call& c) {
            const auto who = require_user(c, Api::Functions);
            if (!who) return;
            const auto body = c.body_json();
            // value() gives null for an absent member, so a missing one and one of the wrong type
            // fail the same test.
            if (!body || !body->is_object() || !body->value("recipientEmail", json()).is_string() ||
                !body->value("type", json()).is_string()) {
                return c.json(400, {{"error", "bad_request"}});
            }
            json row = *body;
            // Set after the copy, so it replaces any "sender_id" in the body and the row names the
            // signed-in caller. The rest of the body is stored unchanged for tests to inspect.
            row["sender_id"] = who->user_id;
            c.state().insert("notifications", std::move(row));
            c.json(200, {{"ok", true}});
        });
    }};

}  // namespace
}  // namespace testkit
