// The people of a workspace a send can be addressed to, a send's recipient rows, and the calls
// that register a review link's recipients and e-mail them.
#pragma once

#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "engine/service/send_api.h"
#include "engine/service/send_error.h"

namespace tundro::send {

// {"id", "name", "email", "role"}; email is normalised.
struct Person {
    std::string id;
    std::string name;
    std::string email;
    std::string role;

    nlohmann::ordered_json to_json() const;
    bool operator==(const Person&) const = default;
};

// {"people", "outside_allowed", "org_name"}
struct People {
    std::vector<Person> people;
    bool outside_allowed = true;  // sends may go to addresses outside the workspace
    std::string org_name;

    // Reads the answer of "send_people": rows through `person`, "outside_allowed" true unless
    // it is false, "org_name" when it holds more than white space, else "This workspace".
    static People from_answer(const nlohmann::json& answer);

    // The first person with exactly this id.
    const Person* by_id(std::string_view id) const;
    // The first person whose email is the normalised address.
    const Person* by_email(std::string_view address) const;

    nlohmann::ordered_json to_json() const;
    bool operator==(const People&) const = default;
};

// One row of "send_people", or none without a string id and a usable address.
std::optional<Person> person(const nlohmann::json& row);

// {"name", "email", "emailed", "error"}: one recipient of a send as the UI shows it.
struct RecipientView {
    std::string name;
    std::string email;
    bool emailed = false;
    std::optional<std::string> error;  // the refusal text of the last attempt

    nlohmann::ordered_json to_json() const;
    bool operator==(const RecipientView&) const = default;
};

// Registers the addresses (as given) as recipients of a review link; answers the normalised
// addresses the service registered, in its order.
std::expected<std::vector<std::string>, SendError> send_review_link(
    const SendApi& api, std::string_view link_id, const std::vector<std::string>& addresses,
    std::stop_token stop = {});

// Asks the service to e-mail one recipient about the link. Any 2xx answer counts as sent.
std::expected<void, SendError> email_link(const SendApi& api, std::string_view link_id,
                                          std::string_view project_id, std::string_view address,
                                          std::stop_token stop = {});

}  // namespace tundro::send
