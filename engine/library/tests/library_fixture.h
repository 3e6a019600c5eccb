// A stand-in with one signed-in user, a workspace and a project, and the rows a folder page
// reads made to order.
#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "engine/service/send_api.h"
#include "testkit/service.h"
#include "testkit/support.h"

namespace tundro::library::testing {

using json = nlohmann::json;

// The project that seed() creates and the row makers below attach their rows to.
inline constexpr const char* kProject = "5b0c6a9e-1d2f-4a3b-8c4d-5e6f7a8b9c0d";

// A UUID told apart by n and a letter for the table it names.
inline std::string uuid(char table, int n) {
    // The letter must be a hex digit for the result to be a UUID, and n must not be negative.
    // uuid('a', 7) gives a0000000-0000-4000-8000-000000000007.
    return fmt::format("{}0000000-0000-4000-8000-{:012}", table, n);
}

class LibraryStandin : public testkit::StandinTest {
  protected:
    // The project and the membership name the same organization, which is what ties the user to
    // the project.
    json seed() const override {
        return testkit::seed_with(
            {{"projects",
              {{{"id", kProject}, {"organization_id", testkit::kOrg}, {"title", "Feature"}}}},
             {"organization_members",
              {{{"organization_id", testkit::kOrg},
                {"user_id", testkit::kUser},
                {"is_active", true}}}}});
    }

    SendApi api() { return testkit::api_of(standin()); }

    void add(const char* table, json row) { standin().state().insert(table, std::move(row)); }

    // n folders (or review assets, documents) at the top level of the project, named so
    // that their order is their number.
    void folders(int n, int from = 0) {
        // A second call can go on where the first ended: folders(3) and then folders(2, 3) make
        // numbers 0 to 4. Overlapping ranges would repeat ids.
        for (int i = from; i < from + n; ++i) {
            // Every folder has the same created_at, so the name must carry the order. Padding to
            // five digits makes text order follow the number, with 00002 before 00010, up to
            // 99999.
            add("project_folders", {{"id", uuid('f', i)},
                                    {"project_id", kProject},
                                    {"parent_folder_id", nullptr},
                                    {"archived_at", nullptr},
                                    {"name", fmt::format("folder {:05}", i)},
                                    {"created_at", "2026-03-01T10:00:00Z"}});
        }
    }
    void assets(int n, int from = 0) {
        for (int i = from; i < from + n; ++i) {
            // position and name rise together, so sorting by either gives the same order. The kind
            // is "video" for each asset.
            add("review_assets", {{"id", uuid('a', i)},
                                  {"project_id", kProject},
                                  {"folder_id", nullptr},
                                  {"archived_at", nullptr},
                                  {"stacked_into_id", nullptr},
                                  {"position", i},
                                  {"name", fmt::format("asset {:05}.mov", i)},
                                  {"kind", "video"},
                                  {"created_at", "2026-03-01T10:00:00Z"}});
        }
    }
    void documents(int n, int from = 0) {
        for (int i = from; i < from + n; ++i) {
            // The id is stored bare, without "doc:". file_size differs from row to row, so
            // document 7 has 107 and a mixed-up row shows.
            add("project_documents", {{"id", uuid('d', i)},
                                      {"project_id", kProject},
                                      {"folder_id", nullptr},
                                      {"archived_at", nullptr},
                                      {"stacked_into_asset_id", nullptr},
                                      {"file_name", fmt::format("doc {:05}.pdf", i)},
                                      {"file_path", fmt::format("{}/doc{}.pdf", kProject, i)},
                                      {"file_size", 100 + i},
                                      {"file_type", "application/pdf"},
                                      {"created_at", "2026-03-01T10:00:00Z"}});
        }
    }

    // Counts only GET requests to this path that are in the log, so clearing the log starts the
    // count again.
    std::size_t requests(const char* path) { return standin().log().find("GET", path).size(); }
};

}  // namespace tundro::library::testing
