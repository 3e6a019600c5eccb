/*
 * Fetches byte ranges of a project's files from addresses that the app hands out on request. Each
 * file keeps its last address with an expiry, and fetch reuses it until it runs short or the
 * server answers 403. Then url asks the app again, one caller at a time per file, while the others
 * wait and take the address that caller got. read_answer stores a new address or turns the app's
 * error code into the kind of FetchError that callers act on.
 */
#include "drive/cache/app_remote.h"

#include <limits>
#include <mutex>

#include "base/time.h"

namespace tundro::cache {
namespace {

constexpr std::int64_t kMargin = 60;  // seconds an address must have left to be used

base::HttpOptions client_options(base::HttpOptions o) {
    o.connect_timeout = std::chrono::seconds(2);
    o.idle_timeout = std::chrono::seconds(90);
    o.max_idle_connections = 64;
    return o;
}

}  // namespace

AppRemote::AppRemote(std::shared_ptr<AppAsker> asker, std::string project_id,
                     std::vector<FileInfo> files, std::vector<std::string> ids,
                     std::shared_ptr<Stats> stats, AppRemoteOptions options)
    : asker_(std::move(asker)),
      project_id_(std::move(project_id)),
      stats_(std::move(stats)),
      options_([&] {
          // fresh and read_answer call the clock without checking it, so an unset one is replaced
          // here.
          if (!options.now) options.now = base::unix_now;
          return std::move(options);
      }()),
      client_(options_.stall, client_options(options_.http)) {
    // Files and ids are paired by position; a surplus in either list is dropped.
    const auto n = std::min(files.size(), ids.size());
    for (std::size_t k = 0; k < n; ++k) {
        auto f = std::make_unique<File>();
        f->id = std::move(ids[k]);
        f->info = std::move(files[k]);
        files_.push_back(std::move(f));
    }
}

std::vector<FileInfo> AppRemote::files() const {
    std::vector<FileInfo> out;
    for (const auto& f : files_)
        out.push_back(f->info);
    return out;
}

// An expiry of 0 means no known lifetime, so that address is used until it is refused. Otherwise
// more than kMargin seconds must be left: at time 1000 an expiry of 1061 passes and 1060 does not.
// The address is returned as a copy because another thread may replace the grant once the lock is
// gone.
std::optional<std::string> AppRemote::fresh(std::size_t file) const {
    const auto& f = *files_[file];
    const std::shared_lock read(f.grant_mutex);
    if (!f.grant) return std::nullopt;
    if (f.grant->expiry == 0) return f.grant->url;
    const auto now = std::max<std::int64_t>(options_.now(), 0);
    if (now < f.grant->expiry - kMargin) return f.grant->url;
    return std::nullopt;
}

std::expected<std::string, FetchError> AppRemote::read_answer(File& f, const nlohmann::json& a) {
    if (const auto u = a.find("url"); u != a.end() && u->is_string()) {
        std::int64_t expiry = 0;
        if (const auto e = a.find("expires_in"); e != a.end() && e->is_number_integer()) {
            // The unsigned case is settled first, since a value above the signed maximum would
            // look negative once converted. A negative or missing lifetime leaves the expiry at 0.
            const bool negative = e->is_number_unsigned() ? false : e->get<std::int64_t>() < 0;
            if (!negative) {
                // Saturating: a huge lifetime must not overflow into an address already expired.
                const auto now = std::max<std::int64_t>(options_.now(), 0);
                const auto room =
                    static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max() - now);
                const auto in = std::min(e->get<std::uint64_t>(), room);
                expiry = now + static_cast<std::int64_t>(in);
            }
        }
        const std::unique_lock write(f.grant_mutex);
        f.grant = Grant{u->get<std::string>(), expiry};
        return f.grant->url;
    }
    const auto err = a.find("error");
    const std::string text =
        err != a.end() && err->is_string() ? err->get<std::string>() : "no URL";
    const auto c = a.find("code");
    const std::string code = c != a.end() && c->is_string() ? c->get<std::string>() : "";
    // The code alone picks the kind; the text is just passed along. An unknown or missing code
    // gives a transient error.
    if (code == "gone") return std::unexpected(FetchError::permanent(text));
    if (code == "offline") return std::unexpected(FetchError::offline(text));
    if (code == "signed_out") return std::unexpected(FetchError::refused(text));
    return std::unexpected(FetchError::transient(text));
}

// `stale` is an address the server has refused; without it a stored address that is still fresh is
// returned at once, without waiting for a turn.
std::expected<std::string, FetchError> AppRemote::url(std::stop_token stop, std::size_t file,
                                                      const std::optional<std::string>& stale) {
    if (!stale) {
        if (auto u = fresh(file)) return *u;
    }
    auto& f = *files_[file];
    {
        auto taken = f.turn_taken.lock();
        if (!taken.wait(f.turn_free, stop, [](bool t) { return !t; })) {
            return std::unexpected(FetchError::cancelled());
        }
        *taken = true;
    }
    // The turn goes back however this ends.
    const auto give_back = [&f](void*) {
        *f.turn_taken.lock() = false;
        f.turn_free.notify_one();
    };
    // The pointer serves only to run give_back on every return. It must not be null, or the
    // deleter would not run. It is created after the lock on turn_taken is released, because
    // give_back takes that lock itself.
    const std::unique_ptr<void, decltype(give_back)> turn(&f, give_back);

    // Whoever held the turn before may have stored a new address. After a refusal only one that
    // differs from the refused address will do.
    if (auto u = fresh(file); u && (!stale || *u != *stale)) return *u;  // refreshed meanwhile
    if (stale) bump(stats_->grant_refreshes);
    auto answer = asker_->ask({{"event", "need_url"},
                               {"project_id", project_id_},
                               {"file_id", f.id},
                               {"refresh", stale.has_value()}},
                              stop, options_.answer_within);
    if (!answer) {
        if (answer.error() == AskEnd::cancelled) return std::unexpected(FetchError::cancelled());
        return std::unexpected(FetchError::transient("ORVEL Tundro didn't answer"));
    }
    return read_answer(f, *answer);
}

// A 403 is answered with one more try at a new address. A second 403 becomes a Refused error, so a
// caller can tell it from a transient one.
Fetched AppRemote::fetch(std::size_t file, std::uint64_t start, std::uint64_t end,
                         std::stop_token stop, const Consumer& consumer) {
    auto address = url(stop, file, std::nullopt);
    if (!address) return std::unexpected(address.error());
    auto& f = *files_[file];
    auto r = range_get(client_, *stats_, *address, start, end, f.info.size, f.etag, stop, consumer);
    const auto refused = [](const Fetched& x) {
        return !x && x.error().kind == FetchError::Kind::Transient && x.error().text == "403";
    };
    if (!refused(r)) return r;
    // Passing the refused address keeps url from returning it again, even if its expiry is still
    // far off.
    auto again = url(stop, file, *address);
    if (!again) return std::unexpected(again.error());
    r = range_get(client_, *stats_, *again, start, end, f.info.size, f.etag, stop, consumer);
    if (refused(r)) return std::unexpected(FetchError::refused("refused (403) with a new grant"));
    return r;
}

// Goes through fetch, so it tests both the app's answer and the server's. With no files there is
// nothing to ask for and it reports success. Nobody requests a stop on `own`, so a probe cannot be
// cancelled from outside.
Fetched AppRemote::probe() {
    if (files_.empty()) return {};
    std::stop_source own;
    return fetch(0, 0, 0, own.get_token(), [](std::string_view) { return false; });
}

}  // namespace tundro::cache
