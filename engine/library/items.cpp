#include "engine/library/items.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <span>

#include "base/pool.h"
#include "base/sync.h"
#include "engine/library/rows.h"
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

// A non-empty string, else none.
std::optional<std::string> opt_text(const json& value) {
    auto text = text_of(value);
    if (text.empty()) return std::nullopt;
    return text;
}

std::string joined(std::span<const std::string> ids) {
    return fmt::format("{}", fmt::join(ids, ","));
}

// Whole seconds, halves away from zero, held at the largest value; none when negative.
std::optional<std::uint64_t> whole_seconds(const json& value) {
    if (value.is_number_float() && value.get<double>() >= 0) {
        return u64_of(json(std::round(value.get<double>())));
    }
    return u64_of(value);
}

std::optional<fileref::FileRef> version_file(const std::optional<std::string>& media,
                                             const std::optional<std::string>& bucket,
                                             const std::optional<std::string>& url) {
    if (media) return fileref::FileRef(fileref::FileRef::Media{lower(*media)});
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

// The rows of one stage's answer, in the columns its select names.
Rows stage_rows(std::uint8_t stage, std::string_view text) {
    switch (stage) {
        case 0:
            return Rows(text, {"id", "name", "created_at"});
        case 1:
            return Rows(text, {"id", "name", "kind", "created_at"});
        default:
            return Rows(text,
                        {"id", "file_name", "file_path", "file_size", "file_type", "created_at"});
    }
}

// Row `i` of the documents stage as the page lists it.
AssetEntry document_of(const Rows& rows, std::size_t i) {
    AssetEntry entry;
    entry.id = "doc:" + text_of(rows.at(i, 0));
    entry.name = text_of(rows.at(i, 1));
    entry.kind = kind_of_mime(text_of(rows.at(i, 4)));
    entry.size = u64_of(rows.at(i, 3));
    entry.created = unix_of(text_of(rows.at(i, 5)));
    if (auto path = text_of(rows.at(i, 2)); !path.empty()) {
        entry.file =
            fileref::FileRef(fileref::FileRef::Stored{"project-documents", std::move(path)});
    }
    return entry;
}

// What a request gives when its call was stopped before it went out.
SendError stopped() {
    return send::network(base::HttpError{.kind = base::HttpErrorKind::cancelled});
}

// The version columns a page uses, in the order read_versions names them.
enum VersionColumn : std::size_t {
    kAssetId,
    kFileType,
    kFileSize,
    kPosterPath,
    kMediaAssetId,
    kFileBucket,
    kFileUrl
};

// One query for versions: its rows, read on the calling thread.
std::expected<Rows, SendError> read_versions(const SendApi& api, const std::string& query,
                                             std::stop_token stop) {
    auto text = api.select_text(query, std::move(stop));
    if (!text) return std::unexpected(text.error());
    return Rows(*text, {"asset_id", "file_type", "file_size", "poster_path", "media_asset_id",
                        "file_bucket", "file_url"});
}

// The answer of a job on the helper; a job that never ran counts as stopped.
std::expected<Rows, SendError> reply_of(
    const std::shared_ptr<base::Oneshot<std::expected<Rows, SendError>>>& reply) {
    auto got = reply->wait({});
    if (!got) return std::unexpected(stopped());
    return std::move(*got);
}

}  // namespace

// What a page takes from an asset's newest version.
struct Version {
    std::optional<std::string> file_type;
    std::optional<std::uint64_t> size;
    std::optional<std::string> poster;
    std::optional<std::string> media;
    std::optional<fileref::FileRef> file;
};

// Keys are asset ids in lower case: the service compares UUIDs without regard to case, and may
// spell them differently from the row that named them.
using VersionsById = std::unordered_map<std::string, Version>;

namespace {

// The newest version of each asset id (UUIDs only); a failed query fails the call. Every chunk
// after the first is sent at once on the helper (when given), so that the service's time on
// one overlaps the reading of another. The chunks are taken in order, so the answer is the one
// the chunks give one after another; a failure stops the rest. The helper's owner keeps `api`
// for as long as the helper runs.
std::expected<VersionsById, SendError> versions_of(const SendApi& api,
                                                   const std::vector<std::string>& asset_ids,
                                                   const std::stop_token& stop,
                                                   base::Pool* helper) {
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
    std::vector<std::shared_ptr<base::Oneshot<std::expected<Rows, SendError>>>> later;
    if (helper != nullptr) {
        for (std::size_t at = kIdsPerQuery; at < ids.size(); at += kIdsPerQuery) {
            later.push_back(helper->submit(
                [&api, q = query(at), t = quit.get_token()] { return read_versions(api, q, t); }));
        }
    }
    // Chunks not taken when this call ends (a failure) are of no use: stop them. The jobs hold
    // copies of what they need but the client, which the helper's owner keeps.
    const struct StopRest {
        std::stop_source& quit;
        ~StopRest() { quit.request_stop(); }
    } stop_rest{quit};

    VersionsById newest;
    for (std::size_t n = 0; n * kIdsPerQuery < ids.size(); ++n) {
        const auto rows = n == 0 || later.empty()
                              ? read_versions(api, query(n * kIdsPerQuery), quit.get_token())
                              : reply_of(later[n - 1]);
        if (!rows) return std::unexpected(rows.error());
        // Newest first: the first row of an asset is its newest version.
        for (std::size_t i = 0; i < rows->size(); ++i) {
            auto asset = lower(text_of(rows->at(i, kAssetId)));
            if (asset.empty() || newest.contains(asset)) continue;
            auto media = opt_text(rows->at(i, kMediaAssetId));
            auto file = version_file(media, opt_text(rows->at(i, kFileBucket)),
                                     opt_text(rows->at(i, kFileUrl)));
            newest.emplace(
                std::move(asset),
                Version{opt_text(rows->at(i, kFileType)), u64_of(rows->at(i, kFileSize)),
                        opt_text(rows->at(i, kPosterPath)), std::move(media), std::move(file)});
        }
    }
    return newest;
}

// One stage's query, from `offset` on: its rows, none when the answer is not an array. The ids
// must have passed uuid_ok.
std::expected<Rows, SendError> read_stage(const SendApi& api, std::uint8_t stage,
                                          std::string_view project_id,
                                          const std::optional<std::string>& folder_id,
                                          std::uint64_t offset, std::uint64_t limit,
                                          const std::stop_token& stop) {
    const Stage& s = kStages[std::min<std::size_t>(stage, 2)];
    const std::string query = fmt::format(
        "{}?select={}&project_id=eq.{}&{}{}&order={}&offset={}&limit={}", s.table, s.select,
        project_id, parent_filter(s.parent_column, folder_id), s.filters, s.order, offset, limit);
    auto text = api.select_text(query, stop);
    if (!text) return std::unexpected(text.error());
    return stage_rows(stage, *text);
}

}  // namespace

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
        const auto text = api.select_text(
            fmt::format("media_assets?select=id,duration_seconds&id=in.({})", joined(chunk)), stop);
        if (!text) continue;
        const Rows rows(*text, {"id", "duration_seconds"});
        for (std::size_t i = 0; i < rows.size(); ++i) {
            const auto id = text_of(rows.at(i, 0));
            if (id.empty()) continue;
            if (const auto s = whole_seconds(rows.at(i, 1))) seconds[lower(id)] = *s;
        }
    }
    return seconds;
}

// What a page took from its stages, before its assets' versions are read (held by
// FolderPages while read ahead).
struct PageRows {
    // A review asset as its row gives it; its own kind is settled with its newest version.
    struct Asset {
        AssetEntry entry;
        std::string kind;
    };
    std::vector<FolderEntry> folders;
    std::vector<Asset> assets;
    std::vector<AssetEntry> documents;  // whole
    std::optional<Cursor> next;
};

// The later reads of a page: its assets' newest versions, then those versions' durations.
struct PageFiles {
    VersionsById versions;
    std::unordered_map<std::string, std::uint64_t> seconds;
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
        auto rows = read_stage(api, stage, project_id, folder_id, offset, budget + 1, stop);
        if (!rows) {
            if (stage == 2 && documents_refused(rows.error())) {
                rows = Rows();
            } else {
                return std::unexpected(rows.error());
            }
        }
        const std::uint64_t answered = rows->size();
        const std::uint64_t kept = std::min(answered, budget);
        const Rows& r = *rows;
        for (std::size_t i = 0; i < kept; ++i) {
            if (!uuid_ok(text_of(r.at(i, 0)))) continue;
            if (stage == 0) {
                out.folders.push_back(FolderEntry{text_of(r.at(i, 0)), text_of(r.at(i, 1)),
                                                  unix_of(text_of(r.at(i, 2)))});
            } else if (stage == 1) {
                AssetEntry entry;
                entry.id = text_of(r.at(i, 0));
                entry.name = text_of(r.at(i, 1));
                entry.created = unix_of(text_of(r.at(i, 3)));
                out.assets.push_back({std::move(entry), text_of(r.at(i, 2))});
            } else {
                out.documents.push_back(document_of(r, i));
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

std::vector<std::string> asset_ids_of(const PageRows& rows) {
    std::vector<std::string> ids;
    ids.reserve(rows.assets.size());
    for (const auto& asset : rows.assets)
        ids.push_back(asset.entry.id);
    return ids;
}

std::expected<PageFiles, SendError> read_files(const SendApi& api,
                                               const std::vector<std::string>& asset_ids,
                                               const std::stop_token& stop, base::Pool* helper) {
    PageFiles files;
    if (asset_ids.empty()) return files;
    auto newest = versions_of(api, asset_ids, stop, helper);
    if (!newest) return std::unexpected(newest.error());
    files.versions = std::move(*newest);
    std::vector<std::string> media_ids;
    for (const auto& [asset, version] : files.versions) {
        if (version.media && uuid_ok(*version.media)) media_ids.push_back(*version.media);
    }
    if (!media_ids.empty()) files.seconds = durations(api, media_ids, stop);
    return files;
}

// The page itself: the rows with their assets' newest versions and durations.
ItemsPage assemble(PageRows rows, const PageFiles& files) {
    ItemsPage page;
    page.folders = std::move(rows.folders);
    if (rows.next) page.next_cursor = rows.next->encode();
    page.assets.reserve(rows.assets.size() + rows.documents.size());
    for (auto& [entry, kind] : rows.assets) {
        const auto v = files.versions.find(lower(entry.id));
        const Version* version = v == files.versions.end() ? nullptr : &v->second;
        entry.kind = kind_of_review(kind, version ? version->file_type : std::nullopt);
        if (version) {
            entry.size = version->size;
            entry.poster = version->poster;
            if (version->media) {
                if (const auto d = files.seconds.find(lower(*version->media));
                    d != files.seconds.end()) {
                    entry.duration = d->second;
                }
            }
            entry.file = version->file;
        }
        page.assets.push_back(std::move(entry));
    }
    std::ranges::move(rows.documents, std::back_inserter(page.assets));
    return page;
}

}  // namespace

std::expected<ItemsPage, SendError> items(const SendApi& api, std::string_view project_id,
                                          const std::optional<std::string>& folder_id,
                                          Cursor cursor, std::stop_token stop) {
    auto rows = read_rows(api, project_id, folder_id, cursor, stop);
    if (!rows) return std::unexpected(rows.error());
    const auto files = read_files(api, asset_ids_of(*rows), stop, nullptr);
    if (!files) return std::unexpected(files.error());
    return assemble(std::move(*rows), *files);
}

// Pages read ahead of the one the caller holds, at most.
constexpr std::size_t kPagesAhead = 2;

struct FolderPages::State {
    using Files = base::Oneshot<std::expected<PageFiles, SendError>>;
    // A page read ahead: its rows, and its later reads, under way from the moment the rows came.
    struct Ahead {
        PageRows rows;
        std::shared_ptr<Files> files;
    };

    State(SendApi a, std::string project, std::optional<std::string> folder, Cursor from,
          const std::stop_token& caller)
        : api(std::move(a)),
          project_id(std::move(project)),
          folder_id(std::move(folder)),
          cursor(from),
          forward(caller, Forward{&stop}) {}

    // What is read ahead is stopped; the helpers' destructors wait for it.
    ~State() { stop.request_stop(); }

    State(const State&) = delete;
    State& operator=(const State&) = delete;

    void start_chunks() {
        if (!chunks) chunks.emplace(1);
    }

    // Reads the pages from `from` on, one after another, each as soon as it is at most
    // kPagesAhead past the pages the caller took, and sends each page's later reads the moment
    // its rows came. Ends after the last page, an error (queued in its place) or a stop.
    void start_reading(Cursor from, std::size_t first) {
        start_chunks();
        files_reader.emplace(1);
        rows_reader.emplace(1);
        rows_reader->post([this, from, first, token = stop.get_token()] {
            std::optional<Cursor> at = from;
            for (std::size_t page = first; at; ++page) {
                if (!taken.wait_until(token,
                                      [&](std::size_t n) { return page < n + kPagesAhead; })) {
                    break;
                }
                auto rows = read_rows(api, project_id, folder_id, *at, token);
                if (!rows) {
                    ahead.push(std::unexpected(rows.error()));
                    break;
                }
                at = rows->next;
                auto files = files_reader->submit([this, ids = asset_ids_of(*rows), token] {
                    return read_files(api, ids, token, &*chunks);
                });
                ahead.push(Ahead{std::move(*rows), std::move(files)});
            }
            ahead.close();
        });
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
    base::Watch<std::size_t> taken{0};                   // pages given to the caller so far
    base::Queue<std::expected<Ahead, SendError>> ahead;  // pages read ahead, in order
    // Last, each before what hands it work: destroyed first, so their jobs end while what they
    // use is still here.
    std::optional<base::Pool> chunks;
    std::optional<base::Pool> files_reader;
    std::optional<base::Pool> rows_reader;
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
    std::shared_ptr<State::Files> later;
    if (s.rows_reader) {
        // The reader ends only after the last page or an error, or when stopped.
        if (auto got = s.ahead.pop({})) {
            if (*got) {
                rows = std::move((*got)->rows);
                later = std::move((*got)->files);
            } else {
                rows = std::unexpected(got->error());
            }
        }
    } else {
        rows = read_rows(s.api, s.project_id, s.folder_id, *s.cursor, stop);
    }
    s.taken.update([](std::size_t& n) { ++n; });
    // Rows read ahead before a stop: the page they begin is stopped all the same.
    if (rows && stop.stop_requested()) rows = std::unexpected(stopped());
    if (!rows) {
        s.cursor.reset();
        s.stop.request_stop();
        return std::unexpected(rows.error());
    }
    s.cursor = rows->next;
    if (s.cursor && !s.rows_reader) s.start_reading(*s.cursor, s.taken.read());
    std::expected<PageFiles, SendError> files = std::unexpected(stopped());
    if (later) {
        // A job that never ran counts as stopped.
        if (auto got = later->wait({})) files = std::move(*got);
    } else {
        const auto ids = asset_ids_of(*rows);
        if (ids.size() > kIdsPerQuery) s.start_chunks();
        files = read_files(s.api, ids, stop, s.chunks ? &*s.chunks : nullptr);
    }
    if (!files) {
        // The walk ends here: what was read ahead is of no use.
        s.cursor.reset();
        s.stop.request_stop();
        return std::unexpected(files.error());
    }
    return assemble(std::move(*rows), *files);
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
