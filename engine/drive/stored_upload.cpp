/*
 * Uploads one file to the service's storage in three stages: a media call announces the file and
 * brings back a plan, the bytes go out by PUT to the URLs in that plan, and a last media call
 * completes the upload. The plan is either a single PUT of the whole file or a run of numbered
 * parts sent in order, with further part URLs asked for as they are needed. File bytes are
 * streamed through a slice that also records local read errors. Once the service has given a file
 * id, a failure at any later stage abandons the upload under that id.
 */
#include "engine/drive/stored_upload.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "base/fd.h"

namespace tundro::drive::livedrive {
namespace {

using json = nlohmann::json;

// Largest part the service may ask for; anything bigger is not a plan we follow.
constexpr std::uint64_t kMaxPartSize = 5ull << 30;
// Part URLs asked for in one request. With 250 parts and no URLs in the first answer, the requests
// cover 1 to 100, 101 to 200 and 201 to 250.
constexpr std::uint64_t kWantBatch = 100;
// Most parts a plan may have: a tiny part size would otherwise mean a request per byte.
constexpr std::uint64_t kMaxParts = 10'000;

SendError unexpected(std::string text) {
    return SendError::Unexpected{std::move(text)};
}

std::string system_error(int err) {
    return std::strerror(err);
}

// A json number can be held as signed or unsigned, so both forms are taken. A missing key, a
// negative number, a fraction or a string gives nullopt.
std::optional<std::uint64_t> unsigned_at(const json& object, const char* key) {
    const auto it = object.find(key);
    if (it == object.end()) return std::nullopt;
    if (it->is_number_unsigned()) return it->get<std::uint64_t>();
    if (it->is_number_integer() && it->get<std::int64_t>() >= 0) {
        return static_cast<std::uint64_t>(it->get<std::int64_t>());
    }
    return std::nullopt;
}

std::optional<std::string> text_at(const json& object, const char* key) {
    const auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

// Entries that lack a number or a URL are skipped without an error; send_parts notices the gap
// when it reaches that part. A number given twice keeps the later URL.
void add_parts(std::map<std::uint64_t, std::string>& urls, const json& answer) {
    if (!answer.is_object()) return;
    const auto parts = answer.find("parts");
    if (parts == answer.end() || !parts->is_array()) return;
    for (const auto& part : *parts) {
        if (!part.is_object()) continue;
        const auto number = unsigned_at(part, "partNumber");
        auto url = text_at(part, "url");
        if (number && url) urls[*number] = std::move(*url);
    }
}

// Bytes [offset, offset + length) of an open file, read as the request asks for them. A read
// failure or an early end is kept so that it can be told apart from a transport failure.
struct FileSlice {
    // Borrowed: the slice never closes it, so the caller keeps the file open until the request is
    // over.
    int fd;
    std::uint64_t offset;
    std::uint64_t length;
    std::uint64_t sent = 0;
    std::optional<std::string> failure{};
};

// The callback shares the slice with put, which looks at its failure after the send. Each call
// continues at offset + sent: with offset 10, length 5 and a 4-byte buffer, full reads take 4
// bytes at 10, then 1 at 14, and the next call returns 0 for the end.
base::BodySource body_of(const std::shared_ptr<FileSlice>& slice) {
    return base::BodySource{
        slice->length, [slice](std::span<char> buffer) -> std::optional<std::size_t> {
            const auto want = std::min<std::uint64_t>(buffer.size(), slice->length - slice->sent);
            if (want == 0) return 0;
            for (;;) {
                const ssize_t got = ::pread(slice->fd, buffer.data(), want,
                                            static_cast<off_t>(slice->offset + slice->sent));
                if (got < 0 && errno == EINTR) continue;
                if (got < 0) {
                    slice->failure = "read: " + system_error(errno);
                    return std::nullopt;
                }
                // The slice still owes bytes here, so returning 0 would pass a shortened file off
                // as a finished body.
                if (got == 0) {
                    slice->failure = "read: the file ended early";
                    return std::nullopt;
                }
                slice->sent += static_cast<std::uint64_t>(got);
                return static_cast<std::size_t>(got);
            }
        }};
}

// Keeps references to the api and the client, so it must not outlive either.
class Upload {
  public:
    Upload(const SendApi& api, const base::HttpClient& http, std::stop_token stop)
        : api_(api), http_(http), stop_(std::move(stop)) {}

    std::expected<json, SendError> media(std::string_view action, json body) const {
        return api_.media(action, std::move(body), stop_);
    }

    // Sent even when the upload was cancelled, so the service can drop what it holds.
    void abandon(const std::string& file_id) const {
        (void)api_.media("file-abandon", {{"fileId", file_id}});
    }

    // One presigned PUT of a slice of the file.
    std::expected<void, SendError> put(const std::string& url, int fd, std::uint64_t offset,
                                       std::uint64_t length,
                                       const std::optional<std::string>& content_type) const {
        if (!api_.endpoints().check_download_url(url, false)) {
            return std::unexpected(unexpected("a part URL"));
        }
        base::HttpRequest request;
        request.method = "PUT";
        request.url = url;
        if (content_type) request.headers.set("content-type", *content_type);
        const auto slice = std::make_shared<FileSlice>(FileSlice{fd, offset, length});
        request.body = body_of(slice);
        const auto answer = http_.send(request, stop_);
        // Checked before the answer, since a body that stops on a read error can also fail the
        // request, which would then be reported as a lost connection.
        if (slice->failure) return std::unexpected(unexpected(*slice->failure));
        if (!answer) {
            const bool timeout = answer.error().kind == base::HttpErrorKind::timeout;
            return std::unexpected(SendError::NoConnection{timeout ? "timeout" : "connect"});
        }
        if (answer->status < 200 || answer->status > 299) {
            return std::unexpected(
                SendError::Refused{static_cast<std::uint16_t>(answer->status), "put_failed"});
        }
        return {};
    }

  private:
    const SendApi& api_;
    const base::HttpClient& http_;
    std::stop_token stop_;
};

base::Fd open_file(const std::filesystem::path& path) {
    return base::Fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
}

std::expected<void, SendError> send_single(const Upload& up, const json& answer,
                                           const StoredFile& file) {
    const auto url = text_at(answer, "url");
    if (!url) return std::unexpected(unexpected("file-upload: url"));
    std::string type = file.content_type;
    // A content-type in the answer's headers replaces the file's own for the PUT.
    if (const auto headers = answer.find("headers");
        headers != answer.end() && headers->is_object()) {
        if (auto header = text_at(*headers, "content-type")) type = std::move(*header);
    }

    // The whole file as it is now, streamed rather than held in memory.
    const base::Fd fd = open_file(file.path);
    struct stat st {};
    if (!fd || ::fstat(fd.get(), &st) != 0) {
        return std::unexpected(unexpected("read: " + system_error(errno)));
    }
    // The length comes from fstat, not from file.size, so a file that changed size since it was
    // announced goes out at its present length.
    return up.put(*url, fd.get(), 0, static_cast<std::uint64_t>(st.st_size), type);
}

std::expected<void, SendError> send_parts(const Upload& up, const std::string& file_id,
                                          const json& answer, const StoredFile& file) {
    const auto part_size = unsigned_at(answer, "partSize");
    if (!part_size || *part_size == 0) {
        return std::unexpected(unexpected("file-upload: partSize"));
    }
    // A missing partCount counts as 0, which the check below accepts for an empty file alone.
    const std::uint64_t count = unsigned_at(answer, "partCount").value_or(0);
    // Only a plan that covers the file exactly is followed: a short one would complete an
    // upload that lacks bytes, a long one would read past the end.
    const std::uint64_t needed = file.size / *part_size + (file.size % *part_size != 0 ? 1 : 0);
    // For 25 bytes and a part size of 10, needed is 3, and a count of 2 or 4 is refused. An empty
    // file may have no parts, or one part of length 0.
    const bool plan_ok = *part_size <= kMaxPartSize && count <= kMaxParts &&
                         (file.size == 0 ? count <= 1 : count == needed);
    if (!plan_ok) return std::unexpected(unexpected("file-upload: partCount"));

    std::map<std::uint64_t, std::string> urls;
    add_parts(urls, answer);
    const base::Fd fd = open_file(file.path);
    if (!fd) return std::unexpected(unexpected("open: " + system_error(errno)));

    for (std::uint64_t k = 1; k <= count; ++k) {
        // URLs are fetched when the loop first lacks one, starting at part k, so parts already
        // sent are not asked for again.
        if (!urls.contains(k)) {
            json want = json::array();
            for (std::uint64_t n = k; n <= count && n < k + kWantBatch; ++n)
                want.push_back(n);
            auto more = up.media("file-upload-parts", {{"fileId", file_id}, {"want", want}});
            if (!more) return std::unexpected(std::move(more.error()));
            add_parts(urls, *more);
        }
        const auto it = urls.find(k);
        // An answer that still lacks part k ends the upload instead of asking again.
        if (it == urls.end()) return std::unexpected(unexpected("file-upload-parts"));
        const std::string url = std::move(it->second);
        urls.erase(it);
        const std::uint64_t offset = (k - 1) * *part_size;
        // The last part takes what is left: for 25 bytes in parts of 10, part 3 starts at 20 and
        // has 5. The plan check keeps this subtraction from going below zero.
        const std::uint64_t length = k < count ? *part_size : file.size - offset;
        if (auto sent = up.put(url, fd.get(), offset, length, std::nullopt); !sent) return sent;
    }
    return {};
}

}  // namespace

std::expected<void, SendError> put_stored_file(const SendApi& api, const base::HttpClient& http,
                                               const StoredFile& file, std::stop_token stop) {
    const Upload up(api, http, std::move(stop));
    auto opened = up.media("file-upload", {{"batched", true},
                                           {"bucket", "project-documents"},
                                           {"contentType", file.content_type},
                                           {"name", file.name},
                                           {"sizeBytes", file.size}});
    if (!opened) return std::unexpected(std::move(opened.error()));
    const json answer = opened->is_object() ? *opened : json::object();
    const auto file_id = text_at(answer, "fileId");
    // Without an id there is nothing to complete or abandon, so both early returns skip the
    // cleanup.
    if (!file_id) return std::unexpected(unexpected("file-upload: fileId"));

    // A missing or different mode is handled as a plan in parts.
    const bool single = text_at(answer, "mode") == "single";
    auto sent = single ? send_single(up, answer, file) : send_parts(up, *file_id, answer, file);
    // Completion is asked for after all the bytes were accepted, and its failure counts as a
    // failed upload too.
    if (sent) {
        if (auto completed = up.media("file-complete", {{"fileId", *file_id}}); !completed) {
            sent = std::unexpected(std::move(completed.error()));
        }
    }
    // The result of abandoning is ignored, so the caller gets the error that ended the upload.
    if (!sent) up.abandon(*file_id);
    return sent;
}

}  // namespace tundro::drive::livedrive
