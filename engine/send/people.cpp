/*
 * Reads the service's JSON answers into people and recipient addresses, writes records back as
 * JSON in a fixed key order, and makes the two requests about a review link. Answers are read
 * leniently: a value of the wrong JSON type is skipped or gives way to a default, and only a
 * failed request becomes an error. Addresses taken from answers are normalised on reading, which
 * the lookup by address relies on.
 */
#include "engine/send/people.h"

#include "engine/send/email.h"
#include "engine/send/status.h"
#include "engine/text/unicode_text.h"

namespace tundro::send {

using nlohmann::json;
using ordered = nlohmann::ordered_json;

std::optional<Person> person(const json& row) {
    if (!row.is_object()) return std::nullopt;
    const auto id = row.find("id");
    const auto email = row.find("email");
    // Each end() test comes before the type test, so a missing key is never dereferenced. A
    // numeric id such as 7 drops the row.
    if (id == row.end() || !id->is_string() || email == row.end() || !email->is_string()) {
        return std::nullopt;
    }
    Person out{.id = id->get<std::string>(),
               .name = {},
               .email = normalize_email(email->get_ref<const std::string&>()),
               .role = "member"};
    if (out.email.empty()) return std::nullopt;
    if (const auto name = row.find("name"); name != row.end() && name->is_string()) {
        out.name = std::string(unicode::trim_white_space(name->get_ref<const std::string&>()));
    }
    // Covers a missing name, one that isn't a string and one trimmed to nothing. The address was
    // found non-empty above, so the name is never empty.
    if (out.name.empty()) out.name = out.email;
    if (const auto role = row.find("role"); role != row.end() && role->is_string()) {
        out.role = role->get<std::string>();
    }
    return out;
}

People People::from_answer(const json& answer) {
    const auto& record = single_record(answer);
    People out{.people = {}, .outside_allowed = true, .org_name = "This workspace"};
    if (!record.is_object()) return out;
    if (const auto rows = record.find("people"); rows != record.end() && rows->is_array()) {
        for (const auto& row : *rows) {
            // A bad row drops out alone and the rest keep the answer's order, which decides who is
            // found first when ids or addresses repeat.
            if (auto p = person(row)) out.people.push_back(std::move(*p));
        }
    }
    if (const auto outside = record.find("outside_allowed");
        outside != record.end() && outside->is_boolean()) {
        out.outside_allowed = outside->get<bool>();
    }
    if (const auto name = record.find("org_name"); name != record.end() && name->is_string()) {
        // Trimming only decides whether the name counts; the text is stored as received, outer
        // spaces included.
        if (const auto& text = name->get_ref<const std::string&>();
            !unicode::trim_white_space(text).empty()) {
            out.org_name = text;
        }
    }
    return out;
}

// The pointer leads into people, so it holds only until that vector changes or this object goes
// away. Null means no match.
const Person* People::by_id(std::string_view id) const {
    for (const auto& p : people) {
        if (p.id == id) return &p;
    }
    return nullptr;
}

const Person* People::by_email(std::string_view address) const {
    const auto wanted = normalize_email(address);
    for (const auto& p : people) {
        if (p.email == wanted) return &p;
    }
    return nullptr;
}

ordered Person::to_json() const {
    ordered out;
    out["id"] = id;
    out["name"] = name;
    out["email"] = email;
    out["role"] = role;
    return out;
}

ordered People::to_json() const {
    ordered out;
    // The reference points into out, whose ordered object keeps its entries in a vector. Adding a
    // key can move them, so the list is filled before the next keys are set.
    auto& list = out["people"] = ordered::array();
    for (const auto& p : people)
        list.push_back(p.to_json());
    out["outside_allowed"] = outside_allowed;
    out["org_name"] = org_name;
    return out;
}

ordered RecipientView::to_json() const {
    ordered out;
    out["name"] = name;
    out["email"] = email;
    out["emailed"] = emailed;
    out["error"] = error ? ordered(*error) : ordered(nullptr);
    return out;
}

std::expected<std::vector<std::string>, SendError> send_review_link(
    const SendApi& api, std::string_view link_id, const std::vector<std::string>& addresses,
    std::stop_token stop) {
    auto answer =
        api.rpc("send_review_link", {{"p_link_id", link_id}, {"p_emails", addresses}}, stop);
    if (!answer) return std::unexpected(std::move(answer.error()));
    std::vector<std::string> registered;
    const auto& record = single_record(*answer);
    // An answer without a recipients list is still a success and gives an empty vector, so a
    // returned value alone doesn't mean that an address was registered.
    if (!record.is_object()) return registered;
    const auto recipients = record.find("recipients");
    if (recipients == record.end() || !recipients->is_array()) return registered;
    for (const auto& element : *recipients) {
        if (!element.is_string()) continue;
        auto address = normalize_email(element.get_ref<const std::string&>());
        if (!address.empty()) registered.push_back(std::move(address));
    }
    return registered;
}

std::expected<void, SendError> email_link(const SendApi& api, std::string_view link_id,
                                          std::string_view project_id, std::string_view address,
                                          std::stop_token stop) {
    json body = json::object();
    body["recipientEmail"] = address;
    body["type"] = "review_link_shared";
    body["title"] = "Review link";
    body["message"] = "Shared for review";
    body["relatedProjectId"] = project_id;
    body["relatedId"] = link_id;
    body["link"] = "";
    auto answer =
        api.call_with("POST", api.endpoints().base_url + "/functions/v1/process-notification", body,
                      std::nullopt, stop);
    if (!answer) return std::unexpected(std::move(answer.error()));
    return {};
}

}  // namespace tundro::send
