// The project library's tables and procedures:
//
// GET /rest/v1/(project_folders|review_assets|project_documents|deliverable_revisions|
//   media_assets): PostgREST reads with "select", filters "eq.", "is.null", "is.true",
//   "is.false" and "in.(...)" (values compared without regard to case, as UUID columns are),
//   "order" (columns with .asc/.desc and .nullsfirst/.nullslast), "offset" and "limit". Rows are
//   answered as seeded; a selected column a row lacks is answered null. Filters are answered
//   from the model's column indexes (row_index.h), not by scanning the table.
// POST /rest/v1/project_folders (Prefer: return=representation): inserts a folder for an
//   existing project (else 409 "23503"), with a fresh "id" and "created_at", answers [row].
// POST /rest/v1/rpc/create_share_link {"p_project_id", "p_items", "p_settings"}: an existing
//   project (else 400 "P0001"), items with three arrays of strings (else 400 "22023"); records
//   the link in share_links and answers {"token", "id"}.
// Odd answers (repeated keys, refusals) are scripted with faults ("status" with a body).
#include <openssl/rand.h>

#include <algorithm>
#include <charconv>
#include <numeric>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "testkit/rest_text.h"
#include "testkit/row_index.h"
#include "testkit/standin.h"

namespace testkit {
namespace {

using rest::lower;
using rest::split;

const json& cell_of(const json& row, const std::string& column) {
    static const json missing(nullptr);
    const auto it = row.find(column);
    return it == row.end() ? missing : *it;
}

struct Filter {
    std::string column;
    enum { Eq, In, IsNull, IsTrue, IsFalse } op = Eq;
    std::vector<std::string> values{};  // lower case

    // The cell keys of every row this filter keeps (and, for "is.", of others).
    std::vector<std::string> keys() const {
        switch (op) {
            case IsNull:
                return {"null"};
            case IsTrue:
                return {"true"};
            case IsFalse:
                return {"false"};
            case Eq:
            case In:
                break;
        }
        return values;
    }
};

// A filter over its column's index: which rows it names, and whether it keeps a row.
struct IndexedFilter {
    const Filter* filter;
    const ColumnIndex* index;
    std::vector<ColumnIndex::KeyId> ids{};  // of its keys that some row has, ascending

    IndexedFilter(const Filter& f, const ColumnIndex& i) : filter(&f), index(&i) {
        for (const auto& key : f.keys()) {
            if (const auto id = i.id_of(key)) ids.push_back(*id);
        }
        std::ranges::sort(ids);
        const auto [dup, end] = std::ranges::unique(ids);
        ids.erase(dup, end);
    }

    std::size_t named() const {
        std::size_t n = 0;
        for (const auto id : ids)
            n += index->rows_with(id).size();
        return n;
    }

    bool keeps(std::size_t position) const {
        const CellKind kind = index->kind_at(position);
        switch (filter->op) {
            case Filter::IsNull:
                return kind == CellKind::Null;
            case Filter::IsTrue:
                return kind == CellKind::True;
            case Filter::IsFalse:
                return kind == CellKind::False;
            case Filter::Eq:
            case Filter::In:
                break;
        }
        return kind != CellKind::NotARow &&
               std::ranges::binary_search(ids, index->key_at(position));
    }
};

struct OrderKey {
    std::string column;
    bool descending = false;
    bool nulls_first = false;
};

// -1, 0 or 1 for two cells of one key's column; nulls placed as the key says.
int compare(const json& x, const json& y, const OrderKey& key) {
    if (x.is_null() || y.is_null()) {
        if (x.is_null() && y.is_null()) return 0;
        return x.is_null() == key.nulls_first ? -1 : 1;
    }
    if (x == y) return 0;
    const bool less = x < y;
    return (less != key.descending) ? -1 : 1;
}

// Sorts rows by the order's keys, ties kept in table order. Each row's cells are looked up
// once, not at every comparison.
void order_rows(std::vector<const json*>& rows, const std::vector<OrderKey>& order) {
    const std::size_t k = order.size();
    if (k == 0 || rows.size() < 2) return;
    std::vector<const json*> cells(rows.size() * k);
    for (std::size_t i = 0; i < rows.size(); ++i) {
        for (std::size_t j = 0; j < k; ++j)
            cells[i * k + j] = &cell_of(*rows[i], order[j].column);
    }
    std::vector<std::size_t> at(rows.size());
    std::iota(at.begin(), at.end(), std::size_t{0});
    std::ranges::stable_sort(at, [&](std::size_t a, std::size_t b) {
        for (std::size_t j = 0; j < k; ++j) {
            if (const int r = compare(*cells[a * k + j], *cells[b * k + j], order[j]); r != 0) {
                return r < 0;
            }
        }
        return false;
    });
    std::vector<const json*> sorted;
    sorted.reserve(rows.size());
    for (const auto i : at)
        sorted.push_back(rows[i]);
    rows = std::move(sorted);
}

// The page as the JSON text of an array of rows, or of objects of the selected columns (in
// name order, as a JSON object keeps them; a column a row lacks is null), written straight
// from the model's rows.
std::string page_text(std::span<const json* const> rows, const std::vector<std::string>& columns) {
    std::vector<std::pair<std::string, const std::string*>> picked;
    for (const auto& column : columns)
        picked.emplace_back(json(column).dump(), &column);
    const auto name = [](const auto& p) -> std::string_view { return *p.second; };
    std::ranges::stable_sort(picked, {}, name);
    const auto [dup, end] = std::ranges::unique(picked, {}, name);
    picked.erase(dup, end);
    std::string out = "[";
    for (std::size_t i = 0; i < rows.size(); ++i) {
        if (i > 0) out += ',';
        if (columns.empty()) {
            out += rows[i]->dump();
            continue;
        }
        out += '{';
        for (std::size_t j = 0; j < picked.size(); ++j) {
            if (j > 0) out += ',';
            out += picked[j].first;
            out += ':';
            out += cell_of(*rows[i], *picked[j].second).dump();
        }
        out += '}';
    }
    out += ']';
    return out;
}

// The rows of a table every filter keeps, in table order: the rows the narrowest filter names,
// each checked against the others' indexes; with no filter every row object.
std::vector<const json*> kept_rows(const TableRows& table, const std::vector<Filter>& filters) {
    std::vector<const json*> kept;
    const json* rows = table.rows();
    if (rows == nullptr) return kept;
    if (filters.empty()) {
        for (const auto& row : *rows) {
            if (row.is_object()) kept.push_back(&row);
        }
        return kept;
    }
    std::vector<IndexedFilter> checks;
    checks.reserve(filters.size());
    for (const auto& f : filters)
        checks.emplace_back(f, table.by(f.column));
    const auto& narrowest =
        *std::ranges::min_element(checks, {}, [](const IndexedFilter& c) { return c.named(); });
    std::vector<std::size_t> positions;
    for (const auto id : narrowest.ids) {
        const auto named = narrowest.index->rows_with(id);
        positions.insert(positions.end(), named.begin(), named.end());
    }
    // Each row has one key, so the lists are disjoint.
    if (narrowest.ids.size() > 1) std::ranges::sort(positions);
    for (const auto at : positions) {
        if (std::ranges::all_of(checks, [&](const IndexedFilter& c) { return c.keeps(at); })) {
            kept.push_back(&(*rows)[at]);
        }
    }
    return kept;
}

std::optional<std::uint64_t> whole_number(std::string_view text) {
    std::uint64_t n = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return n;
}

void select_rows(Call& c, const std::string& table) {
    if (!require_user(c, Api::Rest)) return;
    std::vector<std::string> columns;
    std::vector<Filter> filters;
    std::vector<OrderKey> order;
    std::uint64_t offset = 0;
    std::optional<std::uint64_t> limit;
    for (const auto& [key, value] : c.req.params) {
        if (key == "select") {
            if (value != "*") columns = split(value, ',');
        } else if (key == "order") {
            for (const auto& term : split(value, ',')) {
                const auto parts = split(term, '.');
                OrderKey k{parts[0], false, false};
                for (std::size_t i = 1; i < parts.size(); ++i) {
                    if (parts[i] == "desc") k.descending = true;
                    if (parts[i] == "nullsfirst") k.nulls_first = true;
                }
                // PostgreSQL's default: nulls sort as the largest value.
                if (std::ranges::find(parts, "nullsfirst") == parts.end() &&
                    std::ranges::find(parts, "nullslast") == parts.end()) {
                    k.nulls_first = k.descending;
                }
                order.push_back(std::move(k));
            }
        } else if (key == "offset" || key == "limit") {
            const auto n = whole_number(value);
            if (!n) return rest::error(c, 400, "PGRST100", "\"failed to parse " + key + "\"");
            (key == "offset" ? offset : limit.emplace()) = *n;
        } else {
            Filter f{key, Filter::Eq, {}};
            if (value.starts_with("eq.")) {
                f.values.push_back(lower(value.substr(3)));
            } else if (value.starts_with("in.(") && value.ends_with(")")) {
                for (auto& v : split(std::string_view(value).substr(4, value.size() - 5), ',')) {
                    f.values.push_back(lower(v));
                }
                f.op = Filter::In;
            } else if (value == "is.null") {
                f.op = Filter::IsNull;
            } else if (value == "is.true") {
                f.op = Filter::IsTrue;
            } else if (value == "is.false") {
                f.op = Filter::IsFalse;
            } else {
                return rest::error(c, 400, "PGRST100",
                                   "\"failed to parse filter (" + value + ")\"");
            }
            filters.push_back(std::move(f));
        }
    }
    // Filter, order and page under the lock, reading only the cells answered.
    auto out = c.state().read_table(table, [&](const TableRows& t) {
        auto rows = kept_rows(t, filters);
        order_rows(rows, order);
        const auto first = std::min<std::uint64_t>(offset, rows.size());
        const auto last =
            limit ? std::min<std::uint64_t>(rows.size(), first + *limit) : rows.size();
        return page_text(std::span(rows).subspan(first, last - first), columns);
    });
    c.text(200, std::move(out), "application/json");
}

std::string random_hex(std::size_t bytes) {
    std::vector<unsigned char> raw(bytes);
    RAND_bytes(raw.data(), static_cast<int>(raw.size()));
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    for (const unsigned char b : raw) {
        out.push_back(kDigits[b >> 4]);
        out.push_back(kDigits[b & 15]);
    }
    return out;
}

std::string new_uuid() {
    const std::string h = random_hex(16);
    return h.substr(0, 8) + "-" + h.substr(8, 4) + "-4" + h.substr(13, 3) + "-a" + h.substr(17, 3) +
           "-" + h.substr(20, 12);
}

bool strings_only(const json& v) {
    return v.is_array() && std::ranges::all_of(v, [](const json& e) { return e.is_string(); });
}

void insert_folder(Call& c) {
    const auto who = require_user(c, Api::Rest);
    if (!who) return;
    const auto body = c.body_json();
    if (!body || !body->is_object() || !body->value("project_id", json()).is_string() ||
        !body->value("name", json()).is_string()) {
        return rest::error(c, 400, "PGRST102", "Empty or invalid json");
    }
    if (!c.state().row("projects", "id", (*body)["project_id"])) {
        return rest::error(c, 409, "23503", "project_folders_project_id_fkey");
    }
    json row = *body;
    row["id"] = new_uuid();
    row["created_at"] = "2026-01-02T03:04:05+00:00";
    row["archived_at"] = nullptr;
    c.state().insert("project_folders", row);
    c.json(201, json::array({row}));
}

void create_share_link(Call& c) {
    if (!require_user(c, Api::Rest)) return;
    const auto args = c.body_json();
    if (!args || !args->is_object())
        return rest::error(c, 400, "PGRST102", "Empty or invalid json");
    const auto project = args->value("p_project_id", json());
    const auto items = args->value("p_items", json());
    if (!project.is_string() || !c.state().row("projects", "id", project)) {
        return rest::error(c, 400, "P0001", "project not found");
    }
    if (!items.is_object() || !strings_only(items.value("asset_ids", json())) ||
        !strings_only(items.value("folder_ids", json())) ||
        !strings_only(items.value("document_ids", json()))) {
        return rest::error(c, 400, "22023", "p_items must hold three arrays of ids");
    }
    const std::string token = random_hex(12);
    const std::string id = new_uuid();
    c.state().insert("share_links", {{"id", id},
                                     {"token", token},
                                     {"project_id", project},
                                     {"items", items},
                                     {"settings", args->value("p_settings", json())}});
    c.json(200, {{"token", token}, {"id", id}});
}

const RouteGroup library_group{
    "library", [](Routes& r) {
        r.get(
            "/rest/v1/"
            "(project_folders|review_assets|project_documents|deliverable_revisions|media_assets)",
            [](Call& c) { select_rows(c, c.req.matches[1].str()); });
        r.post("/rest/v1/project_folders", insert_folder);
        r.post("/rest/v1/rpc/create_share_link", create_share_link);
    }};

}  // namespace
}  // namespace testkit
