// Planning a run: the ledger's rows reconciled with the disk and with jobs still in memory,
// signed addresses for the files still needed, a safe unique local path for each new file.
#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <set>

#include "engine/download/inner.h"
#include "engine/paths/folder_plan.h"
#include "engine/paths/paths.h"
#include "engine/text/unicode_text.h"

namespace tundro::download {

namespace {

// Builds the form stored in a row's path: the segments "a" and "b.mov" become "a/b.mov".
std::string joined(const std::vector<std::string>& segments) {
    std::string out;
    for (const auto& s : segments) {
        if (!out.empty()) out += '/';
        out += s;
    }
    return out;
}

// A regular file (links followed) of exactly `size` bytes.
bool file_of_size(const std::filesystem::path& path, std::int64_t size) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size == size;
}

}  // namespace

// Only the last segment gets the suffix, so the partial file lies in the same folder as the
// finished one.
std::vector<std::string> FileJob::part_segs() const {
    auto out = segments;
    if (!out.empty()) out.back() += paths::partial_suffix;
    return out;
}

// Adds a failed row to the batch; nothing reaches the ledger until plan writes the whole batch. It
// takes the ledger's lock itself, so the caller must not hold it.
void Inner::put_failed(std::string_view key, std::string_view path, std::uint64_t size,
                       std::string_view text, std::int64_t& position, PlannedRows& rows) {
    const auto existing = ledger_.lock()->file(id_, key);
    // A key already in the ledger or in this batch passes 0 and leaves the counter alone. Only a
    // new key uses up a position, so new rows are numbered without gaps.
    const bool had = (existing && *existing) ||
                     std::any_of(rows.begin(), rows.end(),
                                 [&](const auto& r) { return r.second.file_key == key; });
    FileRow row;
    row.file_key = std::string(key);
    row.path = std::string(path);
    row.size = static_cast<std::int64_t>(size);
    row.range_bytes = static_cast<std::int64_t>(options_.tuning.range_size);
    row.state = "failed";
    row.error = std::string(text);
    rows.emplace_back(had ? 0 : position++, std::move(row));
}

// Returns the jobs this run has to work on. Rows are checked against the disk first, addresses are
// then requested for what is still needed, each new file gets a path, and the rows are written and
// shown in the model last. If collecting fails or is stopped, the function returns before any new
// row is written.
std::expected<std::vector<JobPtr>, FileErr> Inner::plan(std::stop_token stop) {
    std::vector<FileRow> rows;
    if (auto read = ledger_.lock()->files(id_)) rows = std::move(*read);
    // No rows means nothing was planned before, so the first request covers the whole link or the
    // whole selection. A later run asks only for the files in wanted.
    const bool fresh = rows.empty();

    std::set<std::string> done_before;
    std::set<std::string> with_row;
    std::vector<JobPtr> reused;
    std::vector<fileref::FileRef> wanted;
    for (auto& row : rows) {
        with_row.insert(row.file_key);
        // A finished file is skipped only while a regular file of the recorded size is still at
        // its path; its content is not read again. If it is missing or has another size, its row
        // goes back to queued and it is handled like an unfinished one. done_before keeps the fact
        // that it had once been finished.
        if (row.state == "verified" || row.state == "unchecked") {
            done_before.insert(row.file_key);
            // The stored path is checked again before it touches the disk. One that fails the
            // check counts as a missing file.
            const auto segments = paths::safe_relative_path(row.path);
            const auto local = segments ? paths::safe_join(options_.destination, *segments)
                                        : std::expected<std::filesystem::path, UnsafePath>(
                                              std::unexpected(UnsafePath{}));
            if (local && file_of_size(*local, row.size)) continue;
            (void)ledger_.lock()->set_state(id_, row.file_key, "queued", std::nullopt);
        }
        auto ref = fileref::FileRef::from_key(row.file_key);
        if (!ref) continue;
        JobPtr job;
        // The lock on the job table ends with this if statement, before the ledger is locked
        // below.
        if (auto jobs = jobs_.lock(); jobs->contains(row.file_key)) job = jobs->at(row.file_key);
        // A job still in memory keeps its path and address, so it needs no new request. Its
        // counters go back to zero, in memory and in the ledger, so that earlier attempts don't
        // count against this run.
        if (job) {
            job->restarts = 0;
            job->mismatches = 0;
            auto ledger = ledger_.lock();
            (void)ledger->set_attempts(id_, row.file_key, 0);
            (void)ledger->set_state(id_, row.file_key, "queued", std::nullopt);
            reused.push_back(std::move(job));
        } else {
            wanted.push_back(std::move(*ref));
        }
    }

    // A selection always asks for each of its items that is not finished, so an item whose row
    // never got written is not silently left out.
    const std::optional<std::vector<fileref::FileRef>> selection =
        options_.selection ? options_.selection
        : is_selection()   ? std::optional<std::vector<fileref::FileRef>>([&] {
              std::vector<fileref::FileRef> refs;
              for (const auto& item : source_.assets()->items())
                  refs.push_back(item.file);
              return refs;
          }())
                           : std::nullopt;
    // A fresh run skips this because the selection itself is its first request. Later, with items
    // A, B and C and rows for A and B only, just C is added here; A and B were settled by the loop
    // above.
    if (!fresh && selection) {
        for (const auto& ref : *selection) {
            if (!with_row.contains(ref.key()) &&
                std::find(wanted.begin(), wanted.end(), ref) == wanted.end()) {
                wanted.push_back(ref);
            }
        }
    }

    Collected collected;
    if (fresh) {
        const BatchRequest first = selection ? BatchRequest{BatchRequest::Items{*selection}}
                                             : BatchRequest{BatchRequest::All{}};
        auto got = collect(first, stop);
        if (!got) return std::unexpected(got.error());
        collected = std::move(*got);
    } else if (!wanted.empty()) {
        // If every file is finished or has a job in memory, no request is made at all.
        auto got = collect(BatchRequest{BatchRequest::Items{wanted}}, stop);
        if (!got) return std::unexpected(got.error());
        collected = std::move(*got);
    }
    // Applies only to a whole link: a selection that yields nothing is not an error here.
    if (fresh && !is_selection() && collected.files.empty() && collected.in_browser.empty()) {
        return std::unexpected(FileErr::failed("This link has nothing to download."));
    }

    // Paths of existing rows and folders of all collected files are reserved before the first new
    // file is named. Otherwise a file early in the list could take a name that an existing row or
    // a later file's folder needs.
    auto names = FolderPlan::for_download(options_.destination);
    for (const auto& row : rows) {
        if (!row.path.empty()) names.reserve(row.path);
    }
    for (const auto& f : collected.files)
        names.reserve_folders(f.path);
    // One row per local path: a path two rows hold (a file recorded as failed under its name
    // alone, beside the file planned to that name) stays with the row that owns the file there,
    // a finished one first, then one not failed, then the earliest; the others are planned anew.
    std::map<std::string, std::string> path_owner;  // lower-cased path -> file key
    // emplace keeps the first entry, so an earlier pass wins, and within a pass the earlier row.
    // If a failed row A holds "x.mov" and a queued row B holds "X.mov", pass 1 gives the name to B
    // and pass 2 changes nothing, so A gets a new path below.
    for (const int pass : {0, 1, 2}) {
        for (const auto& row : rows) {
            const bool finished = row.state == "verified" || row.state == "unchecked";
            const int rank = finished ? 0 : row.state != "failed" ? 1 : 2;
            if (rank == pass && !row.path.empty())
                path_owner.emplace(unicode::to_lower(row.path), row.file_key);
        }
    }
    // New rows are numbered from the count of existing ones: with three rows the first new file
    // gets position 3.
    auto position = static_cast<std::int64_t>(rows.size());
    PlannedRows written;
    std::vector<JobPtr> planned;
    std::set<std::string> planned_keys;
    for (const auto& f : collected.files) {
        const auto ref = f.file_ref();
        if (!ref) continue;
        const auto key = ref->key();
        // A listing that names one file twice gets it planned once: two jobs of one key would
        // share its ledger rows.
        if (!planned_keys.insert(key).second) continue;
        // Checked before a path is planned or a job made, so a refused address leaves only a
        // failed row.
        if (!source_url_ok(source_, f.url)) {
            put_failed(key, f.path, f.size,
                       "ORVEL sent a download address ORVEL Tundro won't follow.", position,
                       written);
            continue;
        }
        std::optional<FileRow> row;
        if (auto read = ledger_.lock()->file(id_, key); read && *read) row = std::move(**read);

        std::optional<std::vector<std::string>> segments;
        if (row && !row->path.empty()) {
            const auto owner = path_owner.find(unicode::to_lower(row->path));
            // Keeping the row's path lets a resumed download find its partial file again. A row
            // that lost its path to another owner leaves segments empty and is named anew.
            if (owner == path_owner.end() || owner->second == key) {
                if (auto s = paths::safe_relative_path(row->path)) segments = std::move(*s);
            }
        }
        if (!segments) {
            if (auto s = names.plan_on_disk(f.path, f.md5_hex().has_value(), f.size)) {
                segments = std::move(*s);
            }
        }
        const auto final_path =
            segments
                ? paths::safe_join(options_.destination, *segments)
                : std::expected<std::filesystem::path, UnsafePath>(std::unexpected(UnsafePath{}));
        // A file without a usable local path is recorded as failed, and the rest of the plan goes
        // on.
        if (!final_path) {
            put_failed(key, f.path, f.size, UnsafePath{}.message(), position, written);
            continue;
        }
        // Joined here because the segments are moved into the job further down.
        const auto relative = joined(*segments);

        FileRow write;
        bool progress = false;
        {
            // One lock covers both the look at the ranges and their clearing, so no other thread
            // can change them in between.
            auto ledger = ledger_.lock();
            const auto finished = ledger->finished_ranges(id_, key);
            if (finished && !finished->empty()) {
                progress = true;
            } else if (const auto partial = ledger->partial_ranges(id_, key);
                       partial && !partial->empty()) {
                progress = true;
            }
            if (row) {
                write = *row;
            } else {
                write.file_key = key;
                write.path = relative;
                write.size = static_cast<std::int64_t>(f.size);
                write.range_bytes = static_cast<std::int64_t>(options_.tuning.range_size);
            }
            // A range number has meaning only together with range_bytes: range 3 starts at byte
            // 3000 with ranges of 1000, but at 6000 with ranges of 2000. Recorded progress
            // therefore keeps the row's old range size. Without progress, or when the file's size
            // changed, the ranges and the ETag are dropped and the current tuning applies.
            if (!progress || write.size != static_cast<std::int64_t>(f.size)) {
                (void)ledger->clear_ranges(id_, key);
                write.etag.reset();
                write.range_bytes = static_cast<std::int64_t>(options_.tuning.range_size);
            }
            // These fields are set for old and new rows alike, since the path may have been
            // planned anew and the checksum comes from the latest answer.
            write.path = relative;
            write.size = static_cast<std::int64_t>(f.size);
            write.md5 = f.md5_hex();
            write.md5_at = f.md5_at;
            write.state = "queued";
            write.error.reset();
            write.attempts = 0;
            written.emplace_back(row ? 0 : position++, write);
        }

        auto job = std::make_shared<FileJob>(key, *ref);
        job->path = *final_path;
        job->segments = std::move(*segments);
        // Built after the segments are in the job, because part_segs reads them from there.
        job->part_path = options_.destination;
        for (const auto& s : job->part_segs())
            job->part_path /= s;
        // A negative stored value becomes 0 instead of a huge range; the range code then uses at
        // least 1.
        job->range_bytes = static_cast<std::uint64_t>(std::max<std::int64_t>(write.range_bytes, 0));
        *job->meta.lock() = Meta{write.md5, write.md5_at, f.size};
        *job->etag.lock() = write.etag;
        *job->grant.lock() = GrantState{f.url, f.grant, f.expires_at_unix(), unix_now(), 0};
        job->was_done = done_before.contains(key);
        // Replaces an earlier job of the same key. Whoever still holds the old one keeps it alive
        // through its shared pointer.
        jobs_.lock()->insert_or_assign(key, job);
        planned.push_back(std::move(job));
    }

    // Names are looked up only when some files can't be downloaded here and need a row that says
    // why. A listing that fails is tolerated, since it only costs better names; a stop ends the
    // plan.
    if (!collected.in_browser.empty() || !collected.gone.empty()) {
        std::map<std::string, std::string> labels;
        auto listing = this->listing(stop);
        if (!listing && listing.error().kind == FileErr::Kind::stopped) {
            return std::unexpected(FileErr::stopped());
        }
        if (listing) {
            for (const auto& a : listing->assets) {
                if (a.name && a.latest_version && a.latest_version->revision_id) {
                    // Keyed by the revision of the latest version, so an older revision finds no
                    // name here.
                    labels[fileref::FileRef(
                               fileref::FileRef::Revision{*a.latest_version->revision_id})
                               .key()] = *a.name;
                }
            }
            for (const auto& d : listing->documents) {
                if (d.name)
                    labels[fileref::FileRef(fileref::FileRef::Document{d.id}).key()] = *d.name;
            }
        }
        // Runs after the listing so that the source's own labels replace names found there.
        if (const auto* files = source_.assets()) {
            for (auto& [k, v] : files->labels())
                labels[k] = v;
        }
        // The name comes from the existing row, then from the labels, then falls back to "file". A
        // label is turned into a safe file name first, because it becomes a path. Without a row
        // the size is unknown and recorded as 0.
        const auto record = [&](const fileref::FileRef& ref, std::string_view text) {
            const auto key = ref.key();
            std::optional<FileRow> row;
            if (auto read = ledger_.lock()->file(id_, key); read && *read) row = std::move(**read);
            std::string path = "file";
            if (row && !row->path.empty()) {
                path = row->path;
            } else if (const auto it = labels.find(key); it != labels.end()) {
                path = paths::safe_file_name(it->second, "file");
            }
            const auto size =
                row ? static_cast<std::uint64_t>(std::max<std::int64_t>(row->size, 0)) : 0;
            put_failed(key, path, size, text, position, written);
        };
        for (const auto& ref : collected.in_browser)
            record(ref, "Download this file in the browser.");
        for (const auto& ref : collected.gone)
            record(ref, gone_text());
    }

    (void)ledger_.lock()->put_files(id_, written);
    // Must follow the write, because the model is rebuilt from what the ledger now holds.
    reload_files();
    // Jobs kept from memory come before the newly planned ones.
    reused.insert(reused.end(), planned.begin(), planned.end());
    return reused;
}

}  // namespace tundro::download
