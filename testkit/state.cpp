/*
 * Holds one JSON model, a movable clock and a list of access tokens, all guarded by mu_. seed()
 * replaces the model and the tokens, the row methods read and edit tables inside the model, and
 * the token methods judge expiry by now(), which adds skew_ to the system clock. mu_ is not
 * recursive and now() locks it, so a method that needs the time asks for it before it takes the
 * lock. Row reads hand out copies, so callers hold nothing that needs the lock.
 */
#include "testkit/state.h"

#include <openssl/rand.h>

#include <algorithm>
#include <array>

namespace testkit {

using nlohmann::json;

std::string random_token() {
    std::array<unsigned char, 16> raw{};
    RAND_bytes(raw.data(), static_cast<int>(raw.size()));
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(raw.size() * 2);
    for (const unsigned char b : raw) {
        // The high half of the byte goes first: 0xa7 becomes "a7", so 16 bytes give 32 digits.
        out.push_back(hex[b >> 4]);
        out.push_back(hex[b & 15]);
    }
    return out;
}

void State::seed(json seed) {
    // Anything but an object counts as an empty seed, because the table lookups need model_ to be
    // an object.
    if (!seed.is_object()) seed = json::object();
    std::vector<Token> tokens;
    const auto now = this->now();
    if (const auto it = seed.find("tokens"); it != seed.end() && it->is_array()) {
        for (const auto& t : *it) {
            if (!t.is_object() || !t.value("token", json()).is_string()) continue;
            // A token without "expires_in" lives 86400 seconds, one day. The time counts from the
            // moved clock, so an earlier advance() is included.
            const auto ttl = std::chrono::seconds(t.value("expires_in", std::int64_t{86400}));
            tokens.push_back({t["token"].get<std::string>(), t.value("user_id", ""), now + ttl});
        }
    }
    const std::scoped_lock lock(mu_);
    // A seed without a string here leaves the key that was set before.
    if (const auto it = seed.find("publishable_key"); it != seed.end() && it->is_string()) {
        publishable_key_ = it->get<std::string>();
    }
    tokens_ = std::move(tokens);
    if (!seed.contains("free")) seed["free"] = json::object();
    // The whole seed goes in, "tokens" and "publishable_key" included, so snapshot() shows them
    // too.
    model_ = std::move(seed);
    // The indexes describe rows of the model just replaced.
    indexes_.clear();
    ++changes_;
}

std::string State::publishable_key() const {
    const std::scoped_lock lock(mu_);
    return publishable_key_;
}

json State::snapshot() const {
    const std::scoped_lock lock(mu_);
    return model_;
}

std::vector<json> State::rows(std::string_view table) const {
    const std::scoped_lock lock(mu_);
    const auto it = model_.find(table);
    if (it == model_.end() || !it->is_array()) return {};
    return it->get<std::vector<json>>();
}

// Returns a copy of the first match in array order. Values compare as JSON, so the string "1" does
// not match the number 1.
std::optional<json> State::row(std::string_view table, std::string_view key,
                               const json& value) const {
    const std::scoped_lock lock(mu_);
    const auto it = model_.find(table);
    if (it == model_.end() || !it->is_array()) return std::nullopt;
    for (const auto& r : *it) {
        if (r.is_object()) {
            const auto f = r.find(key);
            if (f != r.end() && *f == value) return r;
        }
    }
    return std::nullopt;
}

void State::insert(std::string_view table, json row) {
    const std::scoped_lock lock(mu_);
    // A new table starts as null here and becomes an array on the next line, as does a value of
    // another type.
    auto& t = model_[std::string(table)];
    if (!t.is_array()) t = json::array();
    t.push_back(std::move(row));
    ++changes_;
    const auto indexes = indexes_.find(table);
    if (indexes != indexes_.end()) {
        for (auto& [_, index] : indexes->second)
            index.appended(t.size() - 1, t.back());
    }
}

std::size_t State::update(std::string_view table, std::string_view key, const json& value,
                          const json& patch) {
    const std::scoped_lock lock(mu_);
    const auto it = model_.find(table);
    if (it == model_.end() || !it->is_array()) return 0;
    const auto indexes = indexes_.find(table);
    const bool indexed = indexes != indexes_.end() && !indexes->second.empty();
    std::size_t n = 0;
    for (std::size_t i = 0; i < it->size(); ++i) {
        auto& r = (*it)[i];
        if (!r.is_object()) continue;
        const auto f = r.find(key);
        if (f == r.end() || *f != value) continue;
        // A null in the patch removes the field: {"id":1,"a":2} patched with {"a":null} becomes
        // {"id":1}. The match was tested before this, so the patch may change the key field
        // itself.
        r.merge_patch(patch);
        if (indexed) {
            for (auto& [_, index] : indexes->second)
                index.changed(i, r);
        }
        ++n;
    }
    if (n > 0) ++changes_;
    return n;
}

std::size_t State::remove(std::string_view table, std::string_view key, const json& value) {
    const std::scoped_lock lock(mu_);
    const auto it = model_.find(table);
    if (it == model_.end() || !it->is_array()) return 0;
    const auto before = it->size();
    auto& arr = it->get_ref<json::array_t&>();
    std::erase_if(arr, [&](const json& r) {
        if (!r.is_object()) return false;
        const auto f = r.find(key);
        return f != r.end() && *f == value;
    });
    // The rows after a removed one moved up.
    if (it->size() != before) {
        ++changes_;
        // Dropping the indexes is enough, since read_table() hands out the emptied set again.
        if (const auto indexes = indexes_.find(table); indexes != indexes_.end()) {
            indexes->second.clear();
        }
    }
    return before - it->size();
}

std::chrono::system_clock::time_point State::now() const {
    const std::scoped_lock lock(mu_);
    return std::chrono::system_clock::now() + skew_;
}

std::int64_t State::now_unix() const {
    return std::chrono::duration_cast<std::chrono::seconds>(now().time_since_epoch()).count();
}

void State::advance(std::chrono::seconds by) {
    const std::scoped_lock lock(mu_);
    skew_ += by;
    ++changes_;
}

std::string State::issue_token(std::string_view user_id, std::chrono::seconds ttl) {
    auto token = "at_" + random_token();
    add_token(token, std::string(user_id), ttl);
    return token;
}

void State::add_token(std::string token, std::string user_id, std::chrono::seconds ttl) {
    const auto expires = now() + ttl;
    const std::scoped_lock lock(mu_);
    tokens_.push_back({std::move(token), std::move(user_id), expires});
    ++changes_;
}

std::optional<std::string> State::user_of(std::string_view token) const {
    const auto t = now();
    const std::scoped_lock lock(mu_);
    for (const auto& k : tokens_) {
        // A token is dead at the very instant it expires. When the same string was added twice, an
        // expired entry does not hide a live one further on.
        if (k.token == token && t < k.expires) return k.user_id;
    }
    return std::nullopt;
}

void State::revoke(std::string_view token) {
    const std::scoped_lock lock(mu_);
    if (std::erase_if(tokens_, [&](const Token& k) { return k.token == token; }) > 0) ++changes_;
}

json State::kept() const {
    const auto now = this->now();
    const std::scoped_lock lock(mu_);
    json tokens = json::array();
    for (const auto& k : tokens_) {
        if (k.expires <= now) continue;
        // The expiry is an absolute time on the moved clock, cut to whole seconds, so it keeps its
        // meaning only together with "skew".
        tokens.push_back({{"token", k.token},
                          {"user_id", k.user_id},
                          {"expires", std::chrono::duration_cast<std::chrono::seconds>(
                                          k.expires.time_since_epoch())
                                          .count()}});
    }
    return {{"model", model_}, {"tokens", std::move(tokens)}, {"skew", skew_.count()}};
}

// Has to run after seed(), which would replace the tokens set here. It leaves model_ as it is.
void State::restore(const json& kept) {
    std::vector<Token> tokens;
    for (const auto& t : kept.value("tokens", json::array())) {
        if (!t.is_object() || !t.value("token", json()).is_string() ||
            !t.value("expires", json()).is_number_integer())
            continue;
        tokens.push_back({t["token"].get<std::string>(), t.value("user_id", ""),
                          std::chrono::system_clock::time_point(
                              std::chrono::seconds(t["expires"].get<std::int64_t>()))});
    }
    const std::scoped_lock lock(mu_);
    tokens_ = std::move(tokens);
    skew_ = std::chrono::seconds(kept.value("skew", std::int64_t{0}));
    ++changes_;
}

}  // namespace testkit
