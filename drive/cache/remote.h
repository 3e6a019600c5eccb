// Ranged HTTP reads of a project's remote files: what the scheduler asks of a project (`Remote`),
// the failures it tells apart (`FetchError`), and the one checked ranged GET every
// implementation uses.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/guarded.h"
#include "base/http.h"
#include "drive/cache/config.h"
#include "drive/cache/stats.h"

namespace tundro::cache {

// One remote file; path, tag and size together name its cached copy.
struct FileInfo {
    std::string path;
    std::string tag;  // changes whenever the contents change
    std::uint64_t size = 0;
    std::int64_t modified_at = 0;  // unix seconds as the listing dates it; 0: not known
};

struct FetchError {
    enum class Kind { Cancelled, Transient, Permanent, Offline, Refused };
    Kind kind = Kind::Cancelled;
    std::string text;

    [[nodiscard]] const std::string& message() const { return text; }
    static FetchError cancelled();
    static FetchError transient(std::string_view t);
    static FetchError permanent(std::string_view t);
    static FetchError offline(std::string_view t);
    static FetchError refused(std::string_view t);
};

using Fetched = std::expected<void, FetchError>;

// Receives each piece of a body in order; returns true to stop the read.
using Consumer = std::function<bool(std::string_view piece)>;

// A project's remote files, shared by the scheduler and its span tasks; used from many threads.
class Remote {
  public:
    virtual ~Remote() = default;
    // The file number of the other operations is the position in this list.
    [[nodiscard]] virtual std::vector<FileInfo> files() const = 0;
    // Reads bytes start..=end of the file and hands them to the consumer.
    virtual Fetched fetch(std::size_t file, std::uint64_t start, std::uint64_t end,
                          std::stop_token stop, const Consumer& consumer) = 0;
    // The cheapest read that tells whether the service answers.
    virtual Fetched probe() = 0;
};

// The first entity tag a server gave for one file.
using EtagSlot = base::Guarded<std::optional<std::string>>;

// An HTTP client for ranged reads: the head must come within stall + 1 s and no wait between
// body pieces may exceed stall.
struct RangeClient {
    explicit RangeClient(Duration stall, base::HttpOptions options = {});
    base::HttpClient http;
    Duration stall;
};

// GET of bytes start..=end of `url`, checked to be exactly that range of the same file it was
// before, streamed to the consumer. Never retries and never logs.
Fetched range_get(const RangeClient& client, Stats& stats, const std::string& url,
                  std::uint64_t start, std::uint64_t end, std::uint64_t size, EtagSlot& etag,
                  std::stop_token stop, const Consumer& consumer);

// "bytes <start>-<end>/<total|*>": start, end and the total (none for "*").
using ContentRange = std::tuple<std::uint64_t, std::uint64_t, std::optional<std::uint64_t>>;
std::optional<ContentRange> parse_content_range(std::optional<std::string_view> header);

}  // namespace tundro::cache
