// What a download asks its source for: pages of signed files, the asset listing and the renewal
// of a file's signed address (refresh_locked, rebatch), every call waiting out rate limits,
// service trouble and lost connections.
#include <set>

#include "engine/download/inner.h"

namespace tundro::download {

namespace {

// The most references one request for named items carries when collect builds it.
constexpr std::size_t chunk = 500;

bool is_items(const BatchRequest& r) {
    return std::holds_alternative<BatchRequest::Items>(r.form);
}

// The rate-limit and trouble waits of a link call: none for a refusal that is final.
std::optional<WaiterKind> wait_kind(const LinkError& e) {
    if (e.is<LinkError::RateLimited>()) return WaiterKind::throttled;
    if (e.is<LinkError::Trouble>() || e.is<LinkError::Network>()) return WaiterKind::offline;
    return std::nullopt;
}

}  // namespace

// Sorts a refusal by how far it reaches: halt carries a Stop for the download, failed concerns the
// file, restart asks for the file to be begun again. link_call waits out rate limits, trouble and
// lost connections, so it never brings those here.
FileErr file_err(const LinkError& e) {
    using S = Stop::Kind;
    if (e.is<LinkError::Unavailable>())
        return FileErr::halt({S::failed, std::nullopt, e.message()});
    if (e.is<LinkError::IdentityRequired>() || e.is<LinkError::SessionExpired>()) {
        return FileErr::halt({S::needs_link, std::nullopt, {}});
    }
    if (const auto* b = e.get<LinkError::BrowserOnly>()) {
        return FileErr::halt({S::browser_only, b->reason, {}});
    }
    if (e.is<LinkError::FileGone>()) return FileErr::failed("This file is no longer on the link.");
    if (e.is<LinkError::SlowPath>()) return FileErr::failed("Download this file in the browser.");
    if (e.is<LinkError::FileChanged>()) return FileErr::restart(true);
    return FileErr::failed(e.message());
}

// Repeats a call until it answers, is refused for good or is stopped. The number of waits has no
// limit, so a long outage alone never fails the caller.
template <typename T, typename Call>
std::expected<T, FileErr> Inner::link_call(Call&& call, std::stop_token stop) {
    std::uint32_t n = 0;
    for (;;) {
        if (stop.stop_requested()) return std::unexpected(FileErr::stopped());
        std::expected<T, LinkError> result = call(stop);
        // Checked again after the call: an answer that comes in after the stop is dropped, and a
        // failure the stop caused isn't taken for a lost connection.
        if (stop.stop_requested()) return std::unexpected(FileErr::stopped());
        if (result) return std::move(*result);
        const auto kind = wait_kind(result.error());
        if (!kind) return std::unexpected(file_err(result.error()));
        // Rate-limit waits start four doublings higher: with a base of 1 s and a high enough cap,
        // the first lasts 16 s where an offline wait lasts 1 s. The max keeps at least the base
        // when the cap is set below it.
        const auto delay =
            *kind == WaiterKind::throttled
                ? std::max(backoff(n == UINT32_MAX ? n : n + 4), options_.tuning.backoff_base)
                : backoff(n);
        const Waiting waiting(*this, *kind);
        if (!sleep(delay, stop)) return std::unexpected(FileErr::stopped());
        // One count serves both kinds of wait, so a rate limit after two lost connections waits
        // longer than a first one would.
        if (n < UINT32_MAX) ++n;
    }
}

namespace {

// A source with asset files builds the batch through them; any other asks the link, whose call
// error is first turned into a LinkError so that wait_kind can judge it.
std::expected<Batch, LinkError> batch_of(const Source& source, const BatchRequest& request,
                                         std::stop_token stop) {
    if (const auto* files = source.assets()) return files->download_batch(request, stop);
    auto answer = source.link()->call("link-download-batch", request.fields(), stop);
    if (!answer) return std::unexpected(LinkError::fast_path(std::move(answer.error())));
    return ReviewLink::parse<Batch>(*answer);
}

std::expected<LinkAssets, LinkError> assets_of(const Source& source, std::stop_token stop) {
    // Parses an empty object instead of calling, since a source with asset files has no link to
    // ask for a listing.
    if (source.assets() != nullptr) return ReviewLink::parse<LinkAssets>(nlohmann::json::object());
    return source.link()->assets(stop);
}

}  // namespace

// Works through a queue of requests, adding each page to one result. On success every item asked
// for by name ends up in files, in_browser or gone, so none is lost silently. An empty list of
// items makes no request and gives an empty result.
std::expected<Collected, FileErr> Inner::collect(const BatchRequest& request,
                                                 std::stop_token stop) {
    Collected out;
    bool whole_link = false;
    bool cut_without_cursor = false;
    std::deque<BatchRequest> queue;
    if (const auto* items = std::get_if<BatchRequest::Items>(&request.form)) {
        // 1200 references become requests of 500, 500 and 200.
        for (std::size_t i = 0; i < items->refs.size(); i += chunk) {
            const auto end = std::min(items->refs.size(), i + chunk);
            queue.push_back(BatchRequest{
                BatchRequest::Items{{items->refs.begin() + static_cast<std::ptrdiff_t>(i),
                                     items->refs.begin() + static_cast<std::ptrdiff_t>(end)}}});
        }
    } else {
        queue.push_back(request);
    }
    std::set<std::string> cursors_seen;
    while (!queue.empty()) {
        const BatchRequest next = std::move(queue.front());
        queue.pop_front();
        // Stays set while the cursor pages that follow are read, since they continue the same
        // listing.
        if (std::holds_alternative<BatchRequest::All>(next.form)) whole_link = true;
        // Keeps the refusal itself, because link_call returns a FileErr that no longer tells
        // FileGone from other failures. Kinds that are waited out are left aside, as the call is
        // then repeated.
        std::optional<LinkError> refused;
        auto page = link_call<Batch>(
            [&](std::stop_token s) -> std::expected<Batch, LinkError> {
                auto b = batch_of(source_, next, s);
                if (!b && !wait_kind(b.error())) refused = b.error();
                return b;
            },
            stop);
        if (!page) {
            // A refused group of named items counts as gone and the remaining groups are still
            // asked for. The same refusal for a cursor or the whole link ends the collection.
            if (refused && is_items(next) &&
                (refused->is<LinkError::FileGone>() ||
                 refused->is<LinkError::NothingToDownload>())) {
                const auto& refs = std::get<BatchRequest::Items>(next.form).refs;
                out.gone.insert(out.gone.end(), refs.begin(), refs.end());
                continue;
            }
            return std::unexpected(page.error());
        }
        // Takes the smaller of the service's limit and pool_idle: 8 and 6 give 6. A missing or
        // zero limit changes nothing.
        if (page->max_ranges && *page->max_ranges > 0) {
            inflight_.cap(std::min<std::uint64_t>(*page->max_ranges, options_.tuning.pool_idle));
        }
        // References this page accounts for, whether signed or skipped, to compare with what was
        // asked.
        std::vector<fileref::FileRef> answered;
        for (const auto& f : page->files) {
            if (auto ref = f.file_ref()) answered.push_back(*ref);
        }
        for (const auto& s : page->skipped) {
            auto ref = s.file_ref();
            if (!ref) continue;
            answered.push_back(*ref);
            (s.reason == "slow_path" ? out.in_browser : out.gone).push_back(*ref);
        }
        // Only a request for named items says what it expected, so only there can silence about a
        // reference be read as gone.
        if (const auto* items = std::get_if<BatchRequest::Items>(&next.form)) {
            for (const auto& ref : items->refs) {
                if (std::find(answered.begin(), answered.end(), ref) == answered.end()) {
                    out.gone.push_back(ref);
                }
            }
        }
        for (auto& f : page->files)
            out.files.push_back(std::move(f));
        if (auto cursor = page->next_cursor()) {
            // A cursor the service repeats would page for ever.
            if (!cursors_seen.insert(*cursor).second) {
                return std::unexpected(FileErr::failed(
                    LinkError(LinkError::BadAnswer{"the listing repeated a page"}).message()));
            }
            // Goes behind the groups already queued; the loop ends once no page adds another
            // cursor.
            queue.push_back(BatchRequest{BatchRequest::Cursor{std::move(*cursor)}});
        } else if (page->truncated) {
            cut_without_cursor = true;
        }
    }
    // A listing cut short without a cursor can't be paged on. The asset listing then shows which
    // references are absent, and those are asked for by name.
    if (cut_without_cursor && whole_link) {
        auto listing =
            link_call<LinkAssets>([&](std::stop_token s) { return assets_of(source_, s); }, stop);
        if (!listing) return std::unexpected(listing.error());
        std::set<std::string> known;
        for (const auto& f : out.files) {
            if (auto ref = f.file_ref()) known.insert(ref->key());
        }
        // Skipped and gone references count as known too, or they would be asked for again and
        // reported twice.
        for (const auto& r : out.in_browser)
            known.insert(r.key());
        for (const auto& r : out.gone)
            known.insert(r.key());
        std::vector<fileref::FileRef> missing;
        for (auto& ref : listing->file_refs()) {
            if (!known.contains(ref.key())) missing.push_back(std::move(ref));
        }
        if (!missing.empty()) {
            // This goes only one level deeper: the inner call starts from named items, so
            // whole_link stays false there.
            auto more = collect(BatchRequest{BatchRequest::Items{std::move(missing)}}, stop);
            if (!more) return std::unexpected(more.error());
            for (auto& f : more->files)
                out.files.push_back(std::move(f));
            out.in_browser.insert(out.in_browser.end(), more->in_browser.begin(),
                                  more->in_browser.end());
            out.gone.insert(out.gone.end(), more->gone.begin(), more->gone.end());
        }
    }
    return out;
}

std::expected<LinkAssets, FileErr> Inner::listing(std::stop_token stop) {
    return link_call<LinkAssets>([&](std::stop_token s) { return assets_of(source_, s); }, stop);
}

// Needs the caller to hold the lock behind grant, which apply overwrites. Asks for a batch of this
// one file and uses only the entry whose reference matches; true means that its size changed.
std::expected<bool, FileErr> Inner::rebatch_locked(FileJob& job, GrantState& grant,
                                                   std::stop_token stop) {
    const BatchRequest request{BatchRequest::Items{{job.file_ref}}};
    auto page =
        link_call<Batch>([&](std::stop_token s) { return batch_of(source_, request, s); }, stop);
    if (!page) return std::unexpected(page.error());
    for (const auto& f : page->files) {
        if (f.file_ref() == job.file_ref) return apply(job, f, grant);
    }
    for (const auto& s : page->skipped) {
        if (s.reason == "slow_path" && s.file_ref() == job.file_ref) {
            return std::unexpected(FileErr::failed("Download this file in the browser."));
        }
    }
    return std::unexpected(FileErr::failed(gone_text()));
}

// Renews the address while the caller holds the grant lock. Success means the size is unchanged,
// so bytes already fetched still fit; any other outcome is an error.
std::expected<void, FileErr> Inner::refresh_locked(FileJob& job, GrantState& grant,
                                                   std::stop_token stop) {
    const fileref::FileRef ref = job.file_ref;
    const std::string grant_text = grant.grant;
    // Set inside the call because link_call's FileErr would hide that the grant had expired.
    bool invalid_grant = false;
    auto fresh = link_call<fileref::FastFile>(
        [&](std::stop_token s) -> std::expected<fileref::FastFile, LinkError> {
            // Asset files are signed again from the reference alone, so the stored grant plays no
            // part.
            if (const auto* files = source_.assets()) return files->sign(ref, s);
            nlohmann::json body = nlohmann::json::object();
            ref.insert_into(body);
            body["grant"] = grant_text;
            auto answer = source_.link()->call("link-download-grant", std::move(body), s);
            if (!answer) {
                auto e = LinkError::fast_path(std::move(answer.error()));
                invalid_grant = e.is<LinkError::GrantExpired>();
                return std::unexpected(std::move(e));
            }
            const auto it = answer->find("file");
            // Accepts the file either under "file" or as the answer itself.
            return ReviewLink::parse<fileref::FastFile>(
                it != answer->end() && it->is_object() ? *it : *answer);
        },
        stop);
    std::expected<bool, FileErr> changed = false;
    // An expired grant can't be exchanged for a new address, but a fresh batch brings a new
    // address and a new grant.
    if (!fresh && invalid_grant) {
        changed = rebatch_locked(job, grant, stop);
    } else if (!fresh) {
        return std::unexpected(fresh.error());
    } else {
        changed = apply(job, *fresh, grant);
    }
    if (!changed) return std::unexpected(changed.error());
    // By now apply has stored the new address and size, so the restarted file begins with both.
    if (*changed) return std::unexpected(FileErr::restart(false));
    return {};
}

// For callers that don't hold the grant lock. A changed size comes back as true here, not as the
// restart error refresh_locked makes of it.
std::expected<bool, FileErr> Inner::rebatch(FileJob& job, std::stop_token stop) {
    auto grant = job.grant.lock();
    return rebatch_locked(job, *grant, stop);
}

// Due once the time left is no more than the margin or half the lifetime, whichever is smaller.
// With a margin of 600 s, an hour's address is renewed at 600 s left and a five-minute one at 150
// s; by the margin alone the latter would be due at once, on every request.
bool GrantState::due(std::int64_t margin, std::int64_t now) const {
    const auto remaining = expires_at - now;
    const auto half = std::max<std::int64_t>(0, expires_at - issued_at) / 2;
    return remaining <= std::min(half, margin);
}

namespace {

bool checked(const Source& source, const std::string& url) {
    if (const auto* files = source.assets()) return files->check_url(url).has_value();
    return source.link()->endpoints().check_download_url(url, true).has_value();
}

}  // namespace

// Needs the grant lock held by the caller. The address is checked before anything is written, so a
// refused one leaves the old grant, generation and size in place.
std::expected<bool, FileErr> Inner::apply(FileJob& job, const fileref::FastFile& f,
                                          GrantState& grant) {
    if (!checked(source_, f.url)) {
        return std::unexpected(
            FileErr::failed("ORVEL sent a download address ORVEL Tundro won't follow."));
    }
    grant.url = f.url;
    grant.grant = f.grant;
    grant.expires_at = f.expires_at_unix();
    // Taken from the local clock on arrival, the same clock send passes to due, so half the
    // lifetime is measured from receipt.
    grant.issued_at = unix_now();
    // Tells requests refused on the previous address that a renewal has already happened.
    ++grant.generation;
    // Locks are taken in the order grant, meta, ledger; code that took them the other way round
    // could deadlock with this.
    auto meta = job.meta.lock();
    const auto old = meta->size;
    meta->size = f.size;
    meta->md5 = f.md5_hex();
    meta->md5_at = f.md5_at;
    (void)ledger_.lock()->set_meta(id_, job.key, static_cast<std::int64_t>(f.size), meta->md5,
                                   meta->md5_at);
    return old != f.size;
}

std::string Inner::gone_text() const {
    return is_selection() ? std::string(assets::kGone) : "This file is no longer on the link.";
}

bool source_url_ok(const Source& source, const std::string& url) {
    return checked(source, url);
}

}  // namespace tundro::download
