// Shared pieces of the ledger tests: a scratch directory and a second, raw connection to the
// same file for setting up and inspecting what the ledger cannot reach.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "engine/ledger/ledger.h"
#include "testkit/scratch.h"

namespace tundro::testing_ledger {

// The shared scratch folder, and where the ledger's file goes in it.
class ScratchDir : public testkit::TempDir {
  public:
    std::filesystem::path file() const { return path() / ledger::file_name; }
};

// A plain connection of the test's own.
class RawDb {
  public:
    explicit RawDb(const std::filesystem::path& file) {
        if (sqlite3_open(file.c_str(), &db_) != SQLITE_OK) ADD_FAILURE() << "open " << file;
        sqlite3_busy_timeout(db_, 5000);
    }
    ~RawDb() { sqlite3_close_v2(db_); }
    RawDb(const RawDb&) = delete;
    RawDb& operator=(const RawDb&) = delete;

    void exec(std::string_view sql) {
        char* message = nullptr;
        const std::string text(sql);
        if (sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
            ADD_FAILURE() << sql << ": " << (message != nullptr ? message : "?");
        }
        sqlite3_free(message);
    }

    // Every row of sql, its columns as text ("NULL" for NULL) joined by "|".
    std::vector<std::string> rows(std::string_view sql) {
        std::vector<std::string> out;
        sqlite3_stmt* stmt = nullptr;
        if (sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr) !=
            SQLITE_OK) {
            ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db_);
            return out;
        }
        while (sqlite3_step(stmt) == SQLITE_ROW) {
            std::string line;
            for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
                if (i > 0) line += '|';
                const auto* text = sqlite3_column_text(stmt, i);
                line += text != nullptr ? reinterpret_cast<const char*>(text) : "NULL";
            }
            out.push_back(std::move(line));
        }
        sqlite3_finalize(stmt);
        return out;
    }

    std::string one(std::string_view sql) {
        const auto all = rows(sql);
        return all.empty() ? std::string("<no row>") : all.front();
    }

  private:
    sqlite3* db_ = nullptr;
};

// A ledger in a scratch directory, with a raw connection beside it.
class LedgerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        auto opened = Ledger::open(dir.path());
        ASSERT_TRUE(opened) << opened.error().message();
        ledger.emplace(std::move(*opened));
        raw.emplace(dir.file());
    }

    ScratchDir dir;
    std::optional<Ledger> ledger;
    std::optional<RawDb> raw;
};

}  // namespace tundro::testing_ledger
