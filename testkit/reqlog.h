// The request log and the count of calls in flight per route.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace testkit {

struct LogEntry {
    std::uint64_t seq = 0;
    std::string method;
    std::string path;
    std::string query;                                         // without "?"; "" when none
    std::vector<std::pair<std::string, std::string>> headers;  // secrets fingerprinted
    std::string body;                                          // the first 64 KiB
    std::uint64_t body_size = 0;
    std::string route;  // the pattern that served it
    double ms = 0;      // since the stand-in started

    // The first header of that name (case-insensitive), or "".
    std::string header(std::string_view name) const;
    nlohmann::json to_json() const;
};

// What a secret header value becomes in the log: "<secret:" + 8 hex digits of its SHA-256 +
// ">", so tests can tell which token was sent without the log holding it.
std::string fingerprint(std::string_view secret);
// Header names whose values are secrets.
bool is_secret_header(std::string_view name);

class RequestLog {
  public:
    RequestLog();
    void add(LogEntry e);
    std::vector<LogEntry> entries() const;
    // Entries whose method matches ("" any) and whose path matches the glob.
    std::vector<LogEntry> find(std::string_view method, std::string_view path_glob) const;
    void clear();
    double since_start_ms() const;

    struct InFlight {
        std::uint64_t now = 0;
        std::uint64_t max = 0;
    };
    // Held while a call is served, until its body has gone out.
    class Guard {
      public:
        Guard(RequestLog& log, std::string route);
        ~Guard();
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;

      private:
        RequestLog& log_;
        std::string route_;
    };
    std::map<std::string, InFlight> in_flight() const;
    std::uint64_t max_in_flight(std::string_view route) const;
    void reset_in_flight();

    // Waits until no call is being served and none has been logged for `still`; false when
    // that takes longer than `limit`. A call whose request had gone out before its client
    // stopped is logged only when the stand-in gets to it, which on a busy machine can be
    // well after: tests that count calls after a pause settle the log first.
    bool settle(std::chrono::milliseconds still = std::chrono::milliseconds(500),
                std::chrono::seconds limit = std::chrono::seconds(30)) const;

  private:
    mutable std::mutex mu_;
    std::vector<LogEntry> entries_;
    std::uint64_t seq_ = 0;
    std::chrono::steady_clock::time_point last_change_;  // of the entries or the calls served
    std::map<std::string, InFlight, std::less<>> flight_;
    std::int64_t start_ns_;
};

}  // namespace testkit
