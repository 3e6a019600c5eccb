/*
 * Turns failures into Error values and Error values into display text. Service answers and JSON
 * exceptions come in through the two factories, which extract or trim their text at once;
 * message() later only formats what was stored. Missing or mistyped members of an answer become
 * empty strings instead of a second failure.
 */
#include "engine/service/error.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "base/overload.h"

namespace tundro {

std::string json_error_description(const std::exception& e) {
    // A parse error's own text is dropped whole and only its position kept, giving for example
    // "the answer is not valid JSON (at byte 5)".
    if (const auto* parse = dynamic_cast<const nlohmann::json::parse_error*>(&e)) {
        return fmt::format("the answer is not valid JSON (at byte {})", parse->byte);
    }
    std::string text = e.what();
    // Any other reader message may still carry a "last read" excerpt; cut it off.
    if (const auto at = text.find("; last read:"); at != std::string::npos) text.resize(at);
    return text;
}

namespace {

std::string text_member(const nlohmann::json& body, std::string_view key) {
    // The body may be null, an array or a plain value; these yield an empty text, as does a member
    // that is not a string.
    if (!body.is_object()) return {};
    const auto it = body.find(key);
    return it != body.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

Error Error::from_response(std::uint16_t status, const nlohmann::json& body) {
    return Service{.status = status,
                   .code = text_member(body, "code"),
                   .message = text_member(body, "message")};
}

Error Error::json(const std::exception& e) {
    return Json{json_error_description(e)};
}

std::string Error::message() const {
    // Every kind needs its own lambda here: a kind added to the variant without one stops the
    // build.
    return std::visit(
        base::Overload{
            [](const Network& e) { return fmt::format("network: {}", e.description); },
            [](const WorkOs& e) {
                return fmt::format("WorkOS refused ({}): {}", e.status, e.body);
            },
            [](const Callback& e) { return fmt::format("sign-in callback: {}", e.text); },
            [](const SessionEnded& e) {
                return fmt::format("the session ended; sign in again ({})", e.text);
            },
            [](const Keychain& e) { return fmt::format("Keychain: {}", e.text); },
            [](const Service& e) {
                return fmt::format("ORVEL refused ({} {}): {}", e.status, e.code, e.message);
            },
            [](const Json& e) { return fmt::format("unexpected response: {}", e.description); },
            [](const Message& e) { return e.text; },
            [](const Ledger& e) {
                // A Ledger error made without naming its records reads as "download", the default
                // of the field.
                return fmt::format("the {} ledger: {}",
                                   e.of == LedgerOf::sends ? "send" : "download", e.text);
            },
        },
        kind());
}

}  // namespace tundro
