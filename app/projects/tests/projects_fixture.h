// The main-window state beside a stand-in with one signed-in user, a workspace and its
// projects.
#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>

#include "app/projects/main_state.h"
#include "engine/service/send_api.h"
#include "testkit/scratch.h"
#include "testkit/service.h"
#include "testkit/support.h"

namespace tundro::projects::testing {

using json = nlohmann::json;

inline constexpr const char* kProject = "5b0c6a9e-1d2f-4a3b-8c4d-5e6f7a8b9c0d";
// The seed below gives the user no membership here, so a test that wants this second workspace has
// to add one, as SwitchWhileLoading does.
inline constexpr const char* kOtherOrg = "7a7a7a7a-0000-4000-8000-000000000002";

// The letter keeps ids of different tables apart and has to be a hex digit for the result to look
// like a UUID. uuid('d', 1) gives "d0000000-0000-4000-8000-000000000001", the number padded with
// zeros to twelve places.
inline std::string uuid(char table, int n) {
    return fmt::format("{}0000000-0000-4000-8000-{:012}", table, n);
}

// Hands out the user's token and runs `before` once, at the first request that asks for it.
class HookedToken : public AccessToken {
  public:
    std::expected<std::string, SendError> token() override {
        // Threads that arrive while `before` runs wait here until it returns, so `before` must not
        // ask this same object for a token. The one run is used up even if `before` is still
        // empty, so set it ahead of the first request.
        std::call_once(once_, [this] {
            if (before) before();
        });
        return std::string(testkit::kToken);
    }
    // A refusal changes nothing: the next call to token() hands out the same token again.
    void refused(std::string_view) override {}
    std::function<void()> before;

  private:
    std::once_flag once_;
};

class ProjectsStandin : public testkit::StandinTest {
  protected:
    // Tables are arrays of rows, so a derived fixture can call this and push more rows onto the
    // result.
    json seed() const override {
        return testkit::seed_with({{"projects",
                                    {{{"id", kProject},
                                      {"organization_id", testkit::kOrg},
                                      {"title", " Feature "},
                                      {"is_archived", false},
                                      {"updated_at", "2026-03-01T10:00:00Z"}}}},
                                   {"organization_members",
                                    {{{"organization_id", testkit::kOrg},
                                      {"user_id", testkit::kUser},
                                      {"is_active", true}}}}});
    }

    std::expected<SendApi, std::string> api() { return testkit::api_of(standin()); }
    void add(const char* table, json row) { standin().state().insert(table, std::move(row)); }
    std::size_t calls(const char* method, const char* path) {
        return standin().log().find(method, path).size();
    }
    void fail(const char* method, const char* path, int status, std::string body = "",
              std::uint64_t times = 1) {
        standin().add_fault(testkit::Fault{.kind = testkit::FaultKind::Status,
                                           .method = method,
                                           .path = path,
                                           .times = times,
                                           .status = status,
                                           .body = std::move(body)});
    }
    // The connection closes before any status arrives, so the code under test meets a connection
    // failure and not an HTTP error.
    void drop(const char* method, const char* path, std::uint64_t times = 1) {
        standin().add_fault(testkit::Fault{.kind = testkit::FaultKind::CloseBeforeHeaders,
                                           .method = method,
                                           .path = path,
                                           .times = times});
    }

    MainLock main;
    // Atomic because loaders on several threads may call `wake` at the same time. `wake` captures
    // this fixture, so it must not be called after the test has ended.
    std::atomic<int> wakes{0};
    std::function<void()> wake = [this] { ++wakes; };
};

}  // namespace tundro::projects::testing
