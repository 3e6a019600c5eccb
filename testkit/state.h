// The stand-in's model: the seed JSON behind one mutex, a clock tests can move, and the
// access tokens it has issued.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "testkit/row_index.h"

namespace testkit {

class State {
  public:
    // Takes the seed. "publishable_key" (default "sb_publishable_standin") and "tokens"
    // ([{"token", "user_id", "expires_in"}]) are read here; the rest stays in the model.
    void seed(nlohmann::json seed);

    std::string publishable_key() const;

    // Runs f(const json&) / f(json&) on the model under the lock and returns its result.
    template <class F>
    auto read(F&& f) const {
        const std::scoped_lock lock(mu_);
        return std::forward<F>(f)(std::as_const(model_));
    }
    template <class F>
    auto write(F&& f) {
        const std::scoped_lock lock(mu_);
        // f may change any table in any way.
        indexes_.clear();
        ++changes_;
        return std::forward<F>(f)(model_);
    }
    // Runs f(const TableRows&) on one table under the lock: its rows and their column indexes.
    template <class F>
    auto read_table(std::string_view table, F&& f) const {
        const std::scoped_lock lock(mu_);
        const auto it = model_.find(table);
        const nlohmann::json* rows = it != model_.end() && it->is_array() ? &*it : nullptr;
        return std::forward<F>(f)(
            TableRows(rows, indexes_.try_emplace(std::string(table)).first->second));
    }
    nlohmann::json snapshot() const;

    // Row helpers over a table (a top-level array; created on first insert).
    std::vector<nlohmann::json> rows(std::string_view table) const;
    std::optional<nlohmann::json> row(std::string_view table, std::string_view key,
                                      const nlohmann::json& value) const;
    void insert(std::string_view table, nlohmann::json row);
    // Merges patch into every row whose key equals value; returns how many changed.
    std::size_t update(std::string_view table, std::string_view key, const nlohmann::json& value,
                       const nlohmann::json& patch);
    std::size_t remove(std::string_view table, std::string_view key, const nlohmann::json& value);

    // The stand-in's clock: the system clock plus whatever tests advanced it by.
    std::chrono::system_clock::time_point now() const;
    std::int64_t now_unix() const;
    void advance(std::chrono::seconds by);

    // Access tokens of users.
    std::string issue_token(std::string_view user_id, std::chrono::seconds ttl);
    void add_token(std::string token, std::string user_id, std::chrono::seconds ttl);
    // The user of a live token.
    std::optional<std::string> user_of(std::string_view token) const;
    void revoke(std::string_view token);

    // Keeping the state across restarts (kept.h): the model, the access tokens and the clock's
    // advance; restore() brings them back after seed().
    nlohmann::json kept() const;
    void restore(const nlohmann::json& kept);
    // Counts changes, so the keeper knows when to write.
    std::uint64_t changes() const { return changes_.load(); }

  private:
    struct Token {
        std::string token;
        std::string user_id;
        std::chrono::system_clock::time_point expires;
    };
    mutable std::mutex mu_;
    nlohmann::json model_ = nlohmann::json::object();
    // Column indexes by table, made by reads. insert() and update() keep them; other writes
    // drop them.
    mutable std::map<std::string, TableIndexes, std::less<>> indexes_;
    std::string publishable_key_ = "sb_publishable_standin";
    std::vector<Token> tokens_;
    std::chrono::seconds skew_{0};
    std::atomic<std::uint64_t> changes_{0};
};

// A random token of 32 lower-case hex digits.
std::string random_token();

}  // namespace testkit
