// The View's rows as JSON: keys in declaration order, every key written, absent values as
// null. LinkView is also the app store's stored form, so it reads back strictly.
#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>
#include <vector>

#include "app/core/records.h"

namespace tundro::view {

nlohmann::ordered_json to_json(const core::TransferView& row);
nlohmann::ordered_json to_json(const core::LinkView& link);
nlohmann::ordered_json to_json(const core::Account& account);
nlohmann::ordered_json to_json(const core::SigningIn& signing_in);
nlohmann::ordered_json to_json(const core::Notice& notice);

struct Settings {
    bool launch_at_login = false;
    bool launch_at_login_asked = false;
    std::optional<std::string> default_folder;
};
nlohmann::ordered_json to_json(const Settings& settings);

// Reads a stored LinkView: keys in any order, unknown keys ignored; none when a required key
// is missing, a value has the wrong type, a word is unknown or text follows the JSON value.
std::optional<core::LinkView> parse_link(std::string_view text);

// Moving rows first, then newest `started_at`, then `id`.
void sort_transfers(std::vector<core::TransferView>& rows);

// Keeps at most `max` files: those in flight or failed from the first on, then the others
// counting back from the last, in their order. Counters stay as they are.
void cap_files(core::TransferView& row, std::size_t max);

}  // namespace tundro::view
