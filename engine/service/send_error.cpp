/*
 * Classifies failed answers from the service into SendError kinds and gives each kind its display
 * sentence. from_response looks at the body first, through small readers that tolerate missing or
 * mistyped members, and falls back to the HTTP status when no text in the body is recognised.
 * Because the checks run in sequence and the first match wins, their order is part of the
 * behaviour. The monthly-limit sentences are shared constants, so the text message() produces is
 * the text is_cap_text compares against.
 */
#include "engine/service/send_error.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "base/overload.h"

namespace tundro {

namespace {

using json = nlohmann::json;

// The leading space belongs to the suffix, so "Ann is editing this file." gives "Ann" without a
// trailing blank.
constexpr std::string_view kEditingSuffix = " is editing this file.";
constexpr std::string_view kCapText = "This workspace reached this month's Tundro limit.";
constexpr std::string_view kOverRemainingText =
    "That's more than this month's Tundro limit has left.";
constexpr std::string_view kOverAllowanceText =
    "This send is more than this workspace's Tundro can take this month.";

// The pointer refers into body and is valid only while body lives. A member that is present but
// JSON null gives a non-null pointer, so callers still check the type.
const json* member(const json& body, const char* name) {
    if (!body.is_object()) return nullptr;
    const auto it = body.find(name);
    return it == body.end() ? nullptr : &*it;
}

// A missing member, a member of another type and an empty string all come back as the empty
// string.
std::string string_member(const json& body, const char* name) {
    const json* m = member(body, name);
    return m && m->is_string() ? m->get<std::string>() : std::string();
}

// The name before " is editing this file.", or empty when the message does not end so.
std::string name_from_message(std::string_view message) {
    if (!message.ends_with(kEditingSuffix)) return {};
    return std::string(message.substr(0, message.size() - kEditingSuffix.size()));
}

// Here "details" is a string that itself holds JSON, for example "{\"user_name\":\"Ann\"}", so it
// needs a second parse.
std::string name_from_details(const json& body) {
    const json* details = member(body, "details");
    if (!details || !details->is_string()) return {};
    // The false argument turns parse exceptions off. Bad text gives a discarded value, which is
    // not an object, so string_member returns an empty name.
    const json parsed = json::parse(details->get_ref<const std::string&>(), nullptr, false);
    return string_member(parsed, "user_name");
}

// Keeps the usable elements in their order and drops the others: [3, -1, "x", 2.5, 7] gives 3 and
// 7. Duplicates stay.
std::vector<std::uint64_t> missing_parts(const json& body) {
    std::vector<std::uint64_t> parts;
    const json* missing = member(body, "missing");
    if (!missing || !missing->is_array()) return parts;
    for (const auto& e : *missing) {
        // The parser stores non-negative integers as unsigned. The signed branch below serves
        // values that were built in code from signed integers, and its check keeps a negative one
        // from wrapping to a huge part number.
        if (e.is_number_unsigned()) {
            parts.push_back(e.get<std::uint64_t>());
        } else if (e.is_number_integer() && e.get<std::int64_t>() >= 0) {
            parts.push_back(static_cast<std::uint64_t>(e.get<std::int64_t>()));
        }
    }
    return parts;
}

// The camel-case member takes precedence whenever it is present, even with a value that is not a
// string; "opens_at" is consulted only when "opensAt" is absent.
std::optional<std::string> opens_at(const json& body) {
    const json* m = member(body, "opensAt");
    if (!m) m = member(body, "opens_at");
    if (m && m->is_string()) return m->get<std::string>();
    return std::nullopt;
}

// Matches are exact and case-sensitive. An unknown or empty code gives nullopt, which lets
// from_response go on to the status. The status argument does not affect the choice; it is only
// stored in ServiceTrouble.
std::optional<SendError> from_code(std::string_view code, std::uint16_t status,
                                   std::string_view message, const json& body) {
    using E = SendError;
    if (code == "transfer_cap_reached") return E::CapReached{opens_at(body)};
    if (code == "transfer_off") return E::TransferOff{};
    if (code == "over_allowance" || code == "not_configured") return E::OverAllowance{};
    if (code == "storage_quota_exceeded") return E::StorageFull{};
    if (code == "link_revoked") return E::LinkRevoked{};
    if (code == "link_expired") return E::LinkExpired{};
    if (code == "link_not_found") return E::LinkNotFound{};
    // 42501 is PostgreSQL's SQLSTATE for insufficient privilege, so a database denial and the
    // functions' own "forbidden" end up as the same kind.
    if (code == "42501" || code == "forbidden") return E::Forbidden{};
    // PGRST202 is PostgREST's code for a procedure it cannot find, the counterpart of a function
    // that does not know the action.
    if (code == "PGRST202" || code == "unknown_action" || code == "Unknown action") {
        return E::NotOnServer{};
    }
    if (code == "type_not_allowed" || code == "unsupported_type") return E::TypeNotAllowed{};
    if (code == "file_too_large") return E::FileTooLarge{};
    if (code == "too_many_folders") return E::TooManyFolders{};
    if (code == "bad_folder_name") return E::BadFolderName{};
    if (code == "already_emailed") return E::AlreadyEmailed{};
    if (code == "too_many_uploads") return E::Busy{};
    if (code == "upload_closed") return E::UploadClosed{};
    if (code == "upload_expired") return E::UploadExpired{};
    if (code == "upload_incomplete") return E::UploadIncomplete{missing_parts(body)};
    if (code == "size_mismatch" || code == "upload_mismatch") return E::SizeMismatch{};
    if (code == "asset_not_found" || code == "not_found") return E::AssetNotFound{};
    // Being ServiceTrouble makes these two retryable whatever the status, even a 4xx.
    if (code == "media_not_configured" || code == "media_upstream_failed") {
        return E::ServiceTrouble{status, std::string(code)};
    }
    if (code == "locked") {
        const json::json_pointer at("/lock/user_name");
        // The contains test must come first, because at() throws when the path does not exist.
        if (body.is_object() && body.contains(at) && body.at(at).is_string()) {
            return E::Locked{body.at(at).get<std::string>()};
        }
        return E::Locked{name_from_message(message)};
    }
    return std::nullopt;
}

}  // namespace

// A string in "error" is taken as the code; otherwise "code" is used. So
// {"error":"forbidden","code":"x"} reads as "forbidden", while {"error":{},"code":"locked"} reads
// as "locked".
SendError SendError::from_response(std::uint16_t status, const json& body) {
    std::string code;
    if (const json* e = member(body, "error"); e && e->is_string()) {
        code = e->get<std::string>();
    } else {
        code = string_member(body, "code");
    }
    const std::string message = string_member(body, "message");

    // Runs before the code lookup, so this hint wins over any code in the same body. The name
    // comes from "details" if possible, then from the message, and may end up empty.
    if (const json* hint = member(body, "hint"); hint && hint->is_string() && *hint == "locked") {
        std::string name = name_from_details(body);
        if (name.empty()) name = name_from_message(message);
        return Locked{std::move(name)};
    }
    // Keeps the whole message as the detail, prefix included, and does so before the code is
    // considered.
    if (message.starts_with("live:")) return Refused{status, message};
    // The same word is accepted as a code or as the message, so either place gives the same kind.
    if (code == "outside_sharing_off" || message == "outside_sharing_off") {
        return OutsideSharingOff{};
    }
    if (auto known = from_code(code, status, message, body)) return std::move(*known);

    // From here on the status decides, since no code was recognised. SendApi::call_text depends on
    // this kind to trigger its repeat with a new token.
    if (status == 401) return SignInNeeded{};
    if (status >= 500 || status == 408) return ServiceTrouble{status, code};
    if (status == 429) return Busy{};
    // Reached only when the status checks above did not match, so a 500 with this message is still
    // ServiceTrouble.
    if (message == "Unknown action") return NotOnServer{};
    return Refused{status, code};
}

bool SendError::is_cap_text(std::string_view text) {
    return text == kCapText || text == kOverRemainingText || text == kOverAllowanceText;
}

bool SendError::retryable() const {
    return is<Busy>() || is<NoConnection>() || is<ServiceTrouble>();
}

std::string SendError::message() const {
    // Every lambda must return std::string, because std::visit requires one common return type.
    const auto text = [](std::string_view s) { return std::string(s); };
    // There is no catch-all lambda, so a new kind in the variant does not compile until it gets a
    // sentence here.
    return std::visit(
        base::Overload{
            [&](const CapReached&) { return text(kCapText); },
            [&](const OverRemaining&) { return text(kOverRemainingText); },
            [&](const TransferOff&) {
                return text("Tundro is off on this link. Turn it on in the share sheet in ORVEL.");
            },
            [&](const OverAllowance&) { return text(kOverAllowanceText); },
            [&](const StorageFull&) { return text("This workspace is out of storage."); },
            [&](const LinkRevoked&) { return text("This link is turned off."); },
            [&](const LinkExpired&) { return text("This link has expired."); },
            [&](const LinkNotFound&) { return text("This link is no longer on ORVEL."); },
            [&](const Forbidden&) {
                return text("Only a manager of this project can send to it.");
            },
            [&](const NotOnServer&) {
                return text("Sending from ORVEL Tundro isn't on this server yet.");
            },
            [&](const SignInNeeded&) { return text("Sign in to keep going."); },
            [&](const TypeNotAllowed&) { return text("ORVEL doesn't take this kind of file."); },
            [&](const FileTooLarge&) { return text("This file is larger than ORVEL takes."); },
            [&](const TooManyFolders&) {
                return text("That's too many folders at once. Add fewer at a time.");
            },
            [&](const BadFolderName&) { return text("A folder name here doesn't work on ORVEL."); },
            [&](const NothingToUpload&) { return text("There's nothing to upload."); },
            [&](const TooManyRecipients&) { return text("Up to 10 people."); },
            [&](const BadEmail&) { return text("Enter a valid email address."); },
            [&](const OutsideSharingOff&) {
                return text("This workspace doesn't send outside the team.");
            },
            [&](const AlreadyEmailed&) { return text("Already emailed."); },
            [&](const Busy&) { return text("Waiting for another upload to finish."); },
            [&](const UploadClosed&) { return text("The upload was closed on ORVEL."); },
            [&](const UploadExpired&) { return text("ORVEL no longer has this upload."); },
            [&](const UploadIncomplete&) { return text("ORVEL is missing parts of this file."); },
            [&](const SizeMismatch&) { return text("This file arrived at a different size."); },
            [&](const AssetNotFound&) { return text("ORVEL no longer has this upload."); },
            [&](const NoConnection&) { return text("No connection."); },
            [&](const ServiceTrouble&) {
                return text("ORVEL is having trouble right now. Try again in a few minutes.");
            },
            [](const Refused& e) {
                // The detail wins over the status: {422, "bad_row"} shows "(bad_row)", {422, ""}
                // shows "(HTTP 422)", and {0, ""} shows neither.
                if (!e.detail.empty())
                    return fmt::format("ORVEL refused the upload ({}).", e.detail);
                if (e.status != 0)
                    return fmt::format("ORVEL refused the upload (HTTP {}).", e.status);
                return std::string("ORVEL refused the upload.");
            },
            [](const Locked& e) { return fmt::format("{} is editing this file.", e.user_name); },
            [](const Unexpected& e) {
                return fmt::format("Unexpected answer from ORVEL: {}", e.text);
            },
        },
        kind());
}

}  // namespace tundro
