// Asset selections: a project's media assets and stored objects chosen for one download, with
// a stable "assets:" id, turned file by file into signed, probed downloads.
#pragma once

#include <expected>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/http.h"
#include "engine/fileref/fileref.h"
#include "engine/reviewlink/records.h"
#include "engine/service/link_error.h"
#include "engine/service/send_api.h"

namespace tundro {

// One selected item.
struct AssetItem {
    std::string name;       // trimmed; may hold folders ("Shots/Day 1/clip.mov") or be empty
    fileref::FileRef file;  // Media with a lower-case UUID, or Stored

    static std::expected<AssetItem, LinkError> media(std::string_view id, std::string_view name);
    static std::expected<AssetItem, LinkError> stored(std::string_view bucket,
                                                      std::string_view path, std::string_view name);
};

namespace assets {

inline constexpr std::size_t kMaxItems = 500;
inline constexpr std::string_view kGone =
    "ORVEL no longer has this file, or this account can't open it.";

// The items the service's page hands over: [{"kind": "media" | "stored", ...}].
std::expected<std::vector<AssetItem>, LinkError> items_from_json(const nlohmann::json& value);

// "assets:" and the first 16 hex digits of the SHA-256 of the sorted, distinct keys, each
// followed by a line feed: the same set of files always gets the same id.
std::string selection_id(const std::vector<AssetItem>& items);

bool is_selection_id(std::string_view text);

// A media-call refusal in the form the download engine handles.
LinkError link_error(const SendError& error);

// The file's size from the answer to a "bytes=0-0" probe; none when the answer does not tell.
// Exposed for tests of the answers a server may give.
std::optional<std::uint64_t> probed_size(long status, const base::HttpHeaders& headers);

}  // namespace assets

class AssetFiles {
  public:
    // Keeps the first item of each key; refuses an empty or too large selection.
    static std::expected<AssetFiles, LinkError> create(SendApi client,
                                                       std::vector<AssetItem> items);

    // Rebuilds a saved selection from its id and (key, name) pairs; none when nothing usable is
    // left or the id is not a selection id.
    static std::optional<AssetFiles> restore(
        std::string id, SendApi client,
        const std::vector<std::pair<std::string, std::string>>& files);

    // Keeps the three as given.
    static AssetFiles with_id(std::string id, SendApi client, std::vector<AssetItem> items);

    const std::string& id() const { return id_; }
    const std::vector<AssetItem>& items() const { return items_; }
    const SendApi& client() const { return client_; }

    // Whether a download address may be fetched.
    std::expected<void, LinkError> check_url(std::string_view address) const;

    // Key to display name, for every item with a name.
    std::map<std::string, std::string> labels() const;

    // Asks the service for a signed address of one file and probes it for the size.
    std::expected<fileref::FastFile, LinkError> sign(const fileref::FileRef& file,
                                                     std::stop_token stop = {}) const;

    // Signs the requested files (all for All and Cursor) one after another. Files the service
    // no longer has are left out; another refusal is answered only when nothing was signed.
    std::expected<Batch, LinkError> download_batch(const BatchRequest& request,
                                                   std::stop_token stop = {}) const;

    // The probe client's settings: no redirects, 15 s to connect, 30 s per request.
    static base::HttpOptions probe_options();

  private:
    AssetFiles(std::string id, SendApi client, std::vector<AssetItem> items);

    const AssetItem* item_of(const fileref::FileRef& file) const;
    std::expected<std::uint64_t, LinkError> probe(const std::string& url,
                                                  std::stop_token stop) const;

    std::string id_;
    SendApi client_;
    std::vector<AssetItem> items_;
    base::HttpClient probe_client_;
};

}  // namespace tundro
