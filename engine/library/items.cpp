#include "engine/library/items.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <span>

#include "base/pool.h"
#include "base/sync.h"
#include "engine/text/unicode_text.h"

namespace tundro::library {

using json = nlohmann::json;

namespace {

struct Stage {
    const char* table;
    const char* select;
    const char* parent_column;
    const char* filters;
    const char* order;
};

constexpr Stage kStages[] = {
    {"project_folders", "id,name,created_at", "parent_folder_id", "&archived_at=is.null",
     "name.asc,id.asc"},
    {"review_assets", "id,name,kind,created_at", "folder_id",
     "&archived_at=is.null&stacked_into_id=is.null", "position.asc,name.asc,id.asc"},
    {"project_documents", "id,file_name,file_path,file_size,file_type,created_at", "folder_id",
     "&archived_at=is.null&stacked_into_asset_id=is.null", "file_name.asc,id.asc"},
};

std::string lower(std::string_view text) {
    std::string out(text);
    for (char& ch : out) {
        if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    }
    return out;
}

bool is_uuid_text(const json& row, std::string_view key) {
    return uuid_ok(str_of(row, key)).has_value();
}

std::string joined(std::span<const std::string> ids) {
    return fmt::format("{}", fmt::join(ids, ","));
}

// Whole seconds, halves away from zero, held at the largest value; none when negative.
std::optional<std::uint64_t> whole_seconds(const json& value) {
    if (value.is_number_unsigned()) return value.get<std::uint64_t>();
    if (value.is_number_integer()) {
        const auto n = value.get<std::int64_t>();
        if (n < 0) return std::nullopt;
        return static_cast<std::uint64_t>(n);
    }
    if (value.is_number_float()) {
        const double d = value.get<double>();
        if (!(d >= 0)) return std::nullopt;
        const double r = std::round(d);
        if (r >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
        return static_cast<std::uint64_t>(r);
    }
    return std::nullopt;
}

std::optional<fileref::FileRef> version_file(const json& version) {
    if (const auto media = opt_str(version, "media_asset_id")) {
        return fileref::FileRef(fileref::FileRef::Media{lower(*media)});
    }
    const auto bucket = opt_str(version, "file_bucket");
    const auto url = opt_str(version, "file_url");
    if (!bucket || !url || url->starts_with("http")) return std::nullopt;
    std::string_view path = *url;
    while (path.starts_with('/'))
        path.remove_prefix(1);
    return fileref::FileRef(fileref::FileRef::Stored{*bucket, std::string(path)});
}

// The documents stage counts as empty when the service refuses it for rights or by a code of
// its own; every other failure fails the page.
bool documents_refused(const SendError& e) {
    return e.is<SendError::Forbidden>() || e.is<SendError::Refused>();
}

// What a request gives when its call was stopped before it went out.
SendError stopped() {
    return send::network(base::HttpError{.kind = base::HttpErrorKind::cancelled});
}

// The answer of a job on the helper; a job that never ran counts as stopped.
std::expected<json, SendError> reply_of(
    const std::shared_ptr<base::Oneshot<std::expected<json, SendError>>>& reply) {
    auto got = reply->wait({});
    if (!got) return std::unexpected(stopped());
    return std::move(*got);
}

// newest_versions, with every chunk after the first sent at once on the helper (when given),
// so that the service's time on one overlaps the reading of another. The chunks are taken in
// order, so the answer is the one the chunks give one after another; a failure stops the rest.
// The helper's owner keeps `api` for as long as the helper runs.
std::expected<RowsById, SendError> versions_of(const SendApi& api,
                                               const std::vector<std::string>& asset_ids,
                                               const std::stop_token& stop, base::Pool* helper) {
    std::vector<std::string> ids;
    for (const auto& id : asset_ids) {
        if (uuid_ok(id)) ids.push_back(id);
    }
    const auto query = [&](std::size_t at) {
        const std::span<const std::string> chunk(ids.data() + at,
                                                 std::min(kIdsPerQuery, ids.size() - at));
        return fmt::format(
            "deliverable_revisions?select=asset_id,version_number,file_url,"
            "file_bucket,file_type,file_size,poster_path,media_asset_id"
            "&asset_id=in.({})&order=version_number.desc",
            joined(chunk));
    };
    std::stop_source quit;
    const std::stop_callback forward(stop, [&quit] { quit.request_stop(); });
    std::vector<std::shared_ptr<base::Oneshot<std::expected<json, SendError>>>> later;
    if (helper != nullptr) {
        for (std::size_t at = kIdsPerQuery; at < ids.size(); at += kIdsPerQuery) {
            later.push_back(helper->submit(
                [&api, q = query(at), t = quit.get_token()] { return api.select(q, t); }));
        }
    }
    // Chunks not taken when this call ends (a failure) are of no use: stop them. The jobs hold
    // copies of what they need but the client, which the helper's owner keeps.
    const struct StopRest {
        std::stop_source& quit;
        ~StopRest() { quit.request_stop(); }
    } stop_rest{quit};

    RowsById newest;
    for (std::size_t n = 0; n * kIdsPerQuery < ids.size(); ++n) {
        auto rows = n == 0 || later.empty() ? api.select(query(n * kIdsPerQuery), quit.get_token())
                                            : reply_of(later[n - 1]);
        if (!rows) return std::unexpected(rows.error());
        if (!rows->is_array()) continue;
        // Newest first: the first row of an asset is its newest version. Rows are moved into
        // the map, not copied.
        for (auto& row : *rows) {
            auto asset = lower(str_of(row, "asset_id"));
            if (asset.empty() || newest.contains(asset)) continue;
            newest.emplace(std::move(asset), std::move(row));
        }
    }
    return newest;
}

}  // namespace

std::expected<json, SendError> read_phase(const SendApi& api, std::uint8_t stage,
                                          std::string_view project_id,
                                          const std::optional<std::string>& folder_id,
                                          std::uint64_t offset, std::uint64_t limit,
                                          std::stop_token stop) {
    const Stage& s = kStages[std::min<std::size_t>(stage, 2)];
    const std::string query = fmt::format(
        "{}?select={}&project_id=eq.{}&{}{}&order={}&offset={}&limit={}", s.table, s.select,
        project_id, parent_filter(s.parent_column, folder_id), s.filters, s.order, offset, limit);
    auto rows = api.select(query, std::move(stop));
    if (!rows) return rows;
    if (!rows->is_array()) return json::array();
    return rows;
}

std::expected<RowsById, SendError> newest_versions(const SendApi& api,
                                                   const std::vector<std::string>& asset_ids,
                                                   std::stop_token stop) {
    return versions_of(api, asset_ids, stop, nullptr);
}

std::unordered_map<std::string, std::uint64_t> durations(const SendApi& api,
                                                         const std::vector<std::string>& media_ids,
                                                         std::stop_token stop) {
    std::unordered_map<std::string, std::uint64_t> seconds;
    std::vector<std::string> ids;
    for (const auto& id : media_ids) {
        if (uuid_ok(id)) ids.push_back(id);
    }
    for (std::size_t at = 0; at < ids.size(); at += kIdsPerQuery) {
        const std::span<const std::string> chunk(ids.data() + at,
                                                 std::min(kIdsPerQuery, ids.size() - at));
        const auto rows = api.select(
            fmt::format("media_assets?select=id,duration_seconds&id=in.({})", joined(chunk)), stop);
        if (!rows || !rows->is_array()) continue;
        for (const auto& row : *rows) {
            const auto id = str_of(row, "id");
            const auto it = row.is_object() ? row.find("duration_seconds") : row.end();
            if (id.empty() || it == row.end()) continue;
            if (const auto s = whole_seconds(*it)) seconds[lower(id)] = *s;
        }
    }
    return seconds;
}

// What a page took from its stages, before its assets' versions are read (held by
// FolderPages while read ahead).
struct PageRows {
    std::vector<FolderEntry> folders;
    std::vector<json> asset_rows;
    std::vector<json> document_rows;
    std::optional<Cursor> next;
};

namespace {

// The stage reads of one page, from the cursor on: its rows and where the next page starts.
std::expected<PageRows, SendError> read_rows(const SendApi& api, std::string_view project_id,
                                             const std::optional<std::string>& folder_id,
                                             Cursor cursor, const std::stop_token& stop) {
    if (auto ok = uuid_ok(project_id); !ok) return std::unexpected(ok.error());
    if (folder_id) {
        if (auto ok = uuid_ok(*folder_id); !ok) return std::unexpected(ok.error());
    }

    PageRows out;
    std::uint64_t budget = kPageRows;
    std::uint8_t stage = cursor.stage;
    std::uint64_t offset = cursor.offset;

    while (stage < 3 && budget > 0) {
        auto rows = read_phase(api, stage, project_id, folder_id, offset, budget + 1, stop);
        if (!rows) {
            if (stage == 2 && documents_refused(rows.error())) {
                rows = json::array();
            } else {
                return std::unexpected(rows.error());
            }
        }
        const std::uint64_t answered = rows->size();
        const std::uint64_t kept = std::min(answered, budget);
        for (std::uint64_t i = 0; i < kept; ++i) {
            json& row = (*rows)[i];
            if (stage == 0) {
                if (!is_uuid_text(row, "id")) continue;
                out.folders.push_back(FolderEntry{str_of(row, "id"), str_of(row, "name"),
                                                  unix_of(str_of(row, "created_at"))});
            } else {
                (stage == 1 ? out.asset_rows : out.document_rows).push_back(std::move(row));
            }
        }
        if (answered > budget) {
            out.next = Cursor{stage, offset + budget};
            budget = 0;
            break;
        }
        budget -= kept;
        ++stage;
        offset = 0;
    }
    // The page filled exactly at the end of a stage: the next page starts the next stage.
    if (!out.next && budget == 0 && stage <= 2) out.next = Cursor{stage, 0};
    return out;
}

// The page itself: the rows with their assets' newest versions and durations.
std::expected<ItemsPage, SendError> build_page(const SendApi& api, PageRows rows,
                                               const std::stop_token& stop, base::Pool* helper) {
    ItemsPage page;
    page.folders = std::move(rows.folders);
    if (rows.next) page.next_cursor = rows.next->encode();

    std::vector<std::string> asset_ids;
    for (const auto& row : rows.asset_rows) {
        if (is_uuid_text(row, "id")) asset_ids.push_back(str_of(row, "id"));
    }
    RowsById versions;
    if (!asset_ids.empty()) {
        auto newest = versions_of(api, asset_ids, stop, helper);
        if (!newest) return std::unexpected(newest.error());
        versions = std::move(*newest);
    }
    std::vector<std::string> media_ids;
    for (const auto& [asset, version] : versions) {
        if (auto media = opt_str(version, "media_asset_id"); media && uuid_ok(*media)) {
            media_ids.push_back(std::move(*media));
        }
    }
    std::unordered_map<std::string, std::uint64_t> seconds;
    if (!media_ids.empty()) seconds = durations(api, media_ids, stop);

    for (const auto& row : rows.asset_rows) {
        if (!is_uuid_text(row, "id")) continue;
        AssetEntry entry;
        entry.id = str_of(row, "id");
        entry.name = str_of(row, "name");
        entry.created = unix_of(str_of(row, "created_at"));
        const auto v = versions.find(lower(entry.id));
        const json* version = v == versions.end() ? nullptr : &v->second;
        entry.kind = kind_of_review(str_of(row, "kind"),
                                    version ? opt_str(*version, "file_type") : std::nullopt);
        if (version) {
            entry.size = opt_u64(*version, "file_size");
            entry.poster = opt_str(*version, "poster_path");
            if (const auto media = opt_str(*version, "media_asset_id")) {
                if (const auto d = seconds.find(lower(*media)); d != seconds.end()) {
                    entry.duration = d->second;
                }
            }
            entry.file = version_file(*version);
        }
        page.assets.push_back(std::move(entry));
    }
    for (const auto& row : rows.document_rows) {
        if (!is_uuid_text(row, "id")) continue;
        AssetEntry entry;
        entry.id = "doc:" + str_of(row, "id");
        entry.name = str_of(row, "file_name");
        entry.kind = kind_of_mime(str_of(row, "file_type"));
        entry.size = opt_u64(row, "file_size");
        entry.created = unix_of(str_of(row, "created_at"));
        if (auto path = str_of(row, "file_path"); !path.empty()) {
            entry.file =
                fileref::FileRef(fileref::FileRef::Stored{"project-documents", std::move(path)});
        }
        page.assets.push_back(std::move(entry));
    }
    return page;
}

}  // namespace

std::expected<ItemsPage, SendError> items(const SendApi& api, std::string_view project_id,
                                          const std::optional<std::string>& folder_id,
                                          Cursor cursor, std::stop_token stop) {
    auto rows = read_rows(api, project_id, folder_id, cursor, stop);
    if (!rows) return std::unexpected(rows.error());
    return build_page(api, std::move(*rows), stop, nullptr);
}

struct FolderPages::State {
    using Reply = base::Oneshot<std::expected<PageRows, SendError>>;

    State(SendApi a, std::string project, std::optional<std::string> folder, Cursor from,
          const std::stop_token& caller)
        : api(std::move(a)),
          project_id(std::move(project)),
          folder_id(std::move(folder)),
          cursor(from),
          forward(caller, Forward{&stop}) {}

    // What is read ahead is stopped; the helper's destructor waits for it.
    ~State() { stop.request_stop(); }

    State(const State&) = delete;
    State& operator=(const State&) = delete;

    // The thread that reads ahead, made when first needed: a folder of one short page makes
    // none.
    base::Pool& worker() {
        if (!helper) helper.emplace(1);
        return *helper;
    }

    const SendApi api;
    const std::string project_id;
    const std::optional<std::string> folder_id;
    std::optional<Cursor> cursor;  // none: the walk is over
    // The caller's stop stops this walk's own source, which its reads use.
    struct Forward {
        std::stop_source* to;
        void operator()() const { to->request_stop(); }
    };

    std::stop_source stop;
    std::stop_callback<Forward> forward;
    std::shared_ptr<Reply> ahead;  // the next page's rows, being read
    // Last: destroyed first, so its jobs end while what they use is still here.
    std::optional<base::Pool> helper;
};

FolderPages::FolderPages(SendApi api, std::string project_id, std::optional<std::string> folder_id,
                         Cursor from, std::stop_token stop)
    : state_(std::make_unique<State>(std::move(api), std::move(project_id), std::move(folder_id),
                                     from, stop)) {}

FolderPages::~FolderPages() = default;
FolderPages::FolderPages(FolderPages&&) noexcept = default;
FolderPages& FolderPages::operator=(FolderPages&&) noexcept = default;

std::optional<std::expected<ItemsPage, SendError>> FolderPages::next() {
    State& s = *state_;
    if (!s.cursor) return std::nullopt;
    const std::stop_token stop = s.stop.get_token();
    std::expected<PageRows, SendError> rows = std::unexpected(stopped());
    if (const auto ahead = std::exchange(s.ahead, nullptr)) {
        if (auto got = ahead->wait({})) rows = std::move(*got);
    } else {
        rows = read_rows(s.api, s.project_id, s.folder_id, *s.cursor, stop);
    }
    // Rows read ahead before a stop: the page they begin is stopped all the same.
    if (rows && stop.stop_requested()) rows = std::unexpected(stopped());
    if (!rows) {
        s.cursor.reset();
        return std::unexpected(rows.error());
    }
    s.cursor = rows->next;
    if (s.cursor) {
        s.ahead = s.worker().submit([&s, from = *s.cursor, stop] {
            return read_rows(s.api, s.project_id, s.folder_id, from, stop);
        });
    }
    base::Pool* const helper = rows->asset_rows.size() > kIdsPerQuery ? &s.worker() : nullptr;
    auto page = build_page(s.api, std::move(*rows), stop, helper);
    if (!page) {
        // The walk ends here: what was read ahead is of no use.
        s.cursor.reset();
        s.stop.request_stop();
    }
    return page;
}

std::expected<std::string, SendError> create_folder(const SendApi& api, std::string_view project_id,
                                                    std::string_view name,
                                                    std::string_view created_by,
                                                    const std::optional<std::string>& parent_id,
                                                    std::stop_token stop) {
    if (auto ok = uuid_ok(project_id); !ok) return std::unexpected(ok.error());
    // Keys sorted, as the object writes them.
    const json row = {{"created_by", created_by},
                      {"name", unicode::trim_white_space(name)},
                      {"parent_folder_id", parent_id ? json(*parent_id) : json(nullptr)},
                      {"project_id", project_id}};
    const auto made = api.insert("project_folders", row, std::move(stop));
    if (!made) return std::unexpected(made.error());
    auto id = str_of(*made, "id");
    if (!uuid_ok(id)) return std::unexpected(unexpected("an id"));
    return id;
}

std::expected<std::vector<ProjectRow>, SendError> projects(const SendApi& api,
                                                           std::string_view workspace_id,
                                                           std::stop_token stop) {
    if (auto ok = uuid_ok(workspace_id); !ok) return std::unexpected(ok.error());
    const auto rows =
        api.select(fmt::format("projects?select=id,title,updated_at&organization_id=eq.{}"
                               "&is_archived=eq.false&order=updated_at.desc.nullslast&limit=1000",
                               workspace_id),
                   std::move(stop));
    if (!rows) return std::unexpected(rows.error());
    std::vector<ProjectRow> out;
    if (!rows->is_array()) return out;
    for (const auto& row : *rows) {
        if (!is_uuid_text(row, "id")) continue;
        out.push_back(ProjectRow{str_of(row, "id"),
                                 std::string(unicode::trim_white_space(str_of(row, "title"))),
                                 unix_of(str_of(row, "updated_at"))});
    }
    return out;
}

}  // namespace tundro::library
