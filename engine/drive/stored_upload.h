// Uploading one local file as a stored project document through the media function's
// stored-file actions: open, the bytes in one PUT or part by part, complete; abandoned on any
// failure after it was opened. Bytes stream from disk; nothing is retried.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <stop_token>
#include <string>

#include "base/http.h"
#include "engine/service/send_api.h"

namespace tundro::drive::livedrive {

struct StoredFile {
    std::string name;
    std::filesystem::path path;
    std::uint64_t size = 0;  // as the caller measured it
    std::string content_type;
};

// `http` sends the presigned PUTs (no service headers); the app passes its service client's.
// Part addresses must be https (or plain http to this machine where the endpoints allow it).
std::expected<void, SendError> put_stored_file(const SendApi& api, const base::HttpClient& http,
                                               const StoredFile& file, std::stop_token stop = {});

}  // namespace tundro::drive::livedrive
