// Scripted faults. A rule matches calls by method ("" any) and path glob ("*" matches any
// run of characters, "?" one); it counts matching calls from when it was added and fires on
// call number `nth` (1-based) and the next ones, `times` times in all (0: forever).
// Several rules may fire on one call: latency and bandwidth add up with any other kind; of
// the kinds that replace the answer, the first rule added wins.
//
// Kinds and their fields (JSON names in quotes):
//   "status"               status, body, content_type, headers {name: value}, retry_after
//                          (adds "Retry-After"): the whole answer, the handler does not run
//   "redirect"             status (default 302), location
//   "close_before_headers" the connection is closed before any answer
//   "close_after_bytes"    bytes: the body stops after that many bytes, the connection closes
//   "stall"                bytes, ms: the body pauses ms milliseconds after that many bytes
//   "short_body"           bytes (default 1): the body ends that many bytes early, then closes
//   "long_body"            bytes (default 1): that many bytes more than Content-Length
//   "wrong_content_range"  which ("start" | "end" | "total"), delta (default 1)
//   "changed_etag"         the object store answers another ETag
//   "changed_size"         delta (default 1): the object store serves a size changed by delta
//   "expired"              the signed address counts as expired
//   "latency"              ms before the handler runs
//   "bandwidth"            bytes_per_second: the body is paced to that rate
//   "cut_request"          bytes: the server takes that many bytes of the request's body (at
//                          least; plain http only) and drops the connection before answering,
//                          so a client sending a body sees it cut mid-way
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace testkit {

enum class FaultKind {
    Status,
    Redirect,
    CloseBeforeHeaders,
    CloseAfterBytes,
    Stall,
    ShortBody,
    LongBody,
    WrongContentRange,
    ChangedEtag,
    ChangedSize,
    Expired,
    Latency,
    Bandwidth,
    CutRequest,
};

struct Fault {
    FaultKind kind = FaultKind::Status;
    std::string method{};     // "" matches every method
    std::string path = "*";   // glob over the request path
    std::uint64_t nth = 1;    // first matching call that fires (1-based)
    std::uint64_t times = 1;  // how many calls fire; 0: every call from nth on

    int status = 500;
    std::string body{};
    std::string content_type = "application/json";
    std::map<std::string, std::string> headers{};
    std::optional<std::int64_t> retry_after{};
    std::string location{};
    std::uint64_t bytes = 0;
    std::int64_t ms = 0;
    std::string which = "start";
    std::int64_t delta = 1;
    std::uint64_t bytes_per_second = 0;

    bool replaces_answer() const {
        return kind == FaultKind::Status || kind == FaultKind::Redirect ||
               kind == FaultKind::CloseBeforeHeaders;
    }
};

struct FaultError {
    std::string text;
    const std::string& message() const { return text; }
};

std::expected<Fault, FaultError> fault_from_json(const nlohmann::json& j);
std::string_view to_string(FaultKind k);

bool glob_match(std::string_view pattern, std::string_view text);

class Faults {
  public:
    std::uint64_t add(Fault f);
    void remove(std::uint64_t id);
    void clear();
    // Counts this call against every matching rule and returns the rules due on it. Rules that
    // act before the request's body is read ("cut_request") are taken apart, with before_body.
    std::vector<Fault> take(std::string_view method, std::string_view path,
                            bool before_body = false);
    // How many times a rule has fired so far.
    std::uint64_t fired(std::uint64_t id) const;

  private:
    struct Rule {
        std::uint64_t id;
        Fault fault;
        std::uint64_t seen = 0;
        std::uint64_t fired = 0;
    };
    mutable std::mutex mu_;
    std::vector<Rule> rules_;
    std::uint64_t next_ = 1;
};

}  // namespace testkit
