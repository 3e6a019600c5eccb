/*
 * Checks how the sending side turns an answer from the service into a SendError, which sentence
 * each error reads as, and what callers can ask of it afterwards. Two tables feed from_response a
 * status and a body and compare the variant with its payload as well as the text; the second deals
 * only with files locked by someone else. The remaining tests build errors directly and look at
 * retryable, equality, is_cap_text and the texts of variants that the tables don't contain. No
 * state passes between tests.
 */
#include "engine/service/send_error.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace tundro {
namespace {

using json = nlohmann::json;
using E = SendError;

constexpr const char* kTrouble = "ORVEL is having trouble right now. Try again in a few minutes.";

// Both tables use this layout. The variant and the text are checked separately, since one text can
// belong to several variants: UploadExpired and AssetNotFound read the same.
struct Case {
    const char* name;
    std::uint16_t status;
    json body;
    SendError expected;
    std::string text;
};

// A string in "error" comes before one in "code": link_expired beats forbidden, and an error of 5
// is passed over. A message starting with "live:" beats a known code, so a 401 with "forbidden"
// becomes Refused with that message as its code. Without a known code or message the status
// decides: 401 gives SignInNeeded, 429 Busy, 408 and the 5xx rows ServiceTrouble, and the 302 and
// 400 rows Refused.
TEST(SendErrorFromResponse, Table) {
    // Two exact messages also count. "outside_sharing_off" works there as it does in "code".
    // "Unknown action" as a message gives NotOnServer on a 400, but 401, 429 and 503 keep their
    // own meaning, and the message isn't copied into the ServiceTrouble payload. As a code,
    // "Unknown action" wins even on a 401.
    const std::vector<Case> cases = {
        // Codes come before statuses.
        {"401 forbidden",
         401,
         {{"code", "forbidden"}},
         E::Forbidden{},
         "Only a manager of this project can send to it."},
        {"401 plain", 401, nullptr, E::SignInNeeded{}, "Sign in to keep going."},
        {"503 no body", 503, nullptr, E::ServiceTrouble{503, ""}, kTrouble},
        {"500 with code", 500, {{"code", "boom"}}, E::ServiceTrouble{500, "boom"}, kTrouble},
        {"408", 408, nullptr, E::ServiceTrouble{408, ""}, kTrouble},
        {"429", 429, nullptr, E::Busy{}, "Waiting for another upload to finish."},
        {"400 unknown code",
         400,
         {{"code", "abc"}},
         E::Refused{400, "abc"},
         "ORVEL refused the upload (abc)."},
        {"400 no body", 400, nullptr, E::Refused{400, ""}, "ORVEL refused the upload (HTTP 400)."},
        // The media client follows no redirect: a 3xx is its answer.
        {"302 without body", 302, nullptr, E::Refused{302, ""},
         "ORVEL refused the upload (HTTP 302)."},
        {"302 keeps code",
         302,
         {{"error", "moved"}},
         E::Refused{302, "moved"},
         "ORVEL refused the upload (moved)."},
        {"error wins over code",
         403,
         {{"error", "link_expired"}, {"code", "forbidden"}},
         E::LinkExpired{},
         "This link has expired."},
        {"non-string error falls to code",
         403,
         {{"error", 5}, {"code", "forbidden"}},
         E::Forbidden{},
         "Only a manager of this project can send to it."},
        {"body not an object", 400, json::array({"forbidden"}), E::Refused{400, ""},
         "ORVEL refused the upload (HTTP 400)."},
        {"live prefix wins",
         401,
         {{"code", "forbidden"}, {"message", "live: drive is off"}},
         E::Refused{401, "live: drive is off"},
         "ORVEL refused the upload (live: drive is off)."},
        {"outside sharing as message",
         403,
         {{"message", "outside_sharing_off"}},
         E::OutsideSharingOff{},
         "This workspace doesn't send outside the team."},
        {"outside sharing as code",
         403,
         {{"code", "outside_sharing_off"}},
         E::OutsideSharingOff{},
         "This workspace doesn't send outside the team."},
        {"Unknown action code",
         401,
         {{"code", "Unknown action"}},
         E::NotOnServer{},
         "Sending from ORVEL Tundro isn't on this server yet."},
        {"Unknown action message on 400",
         400,
         {{"message", "Unknown action"}},
         E::NotOnServer{},
         "Sending from ORVEL Tundro isn't on this server yet."},
        {"Unknown action message on 401",
         401,
         {{"message", "Unknown action"}},
         E::SignInNeeded{},
         "Sign in to keep going."},
        {"Unknown action message on 503",
         503,
         {{"message", "Unknown action"}},
         E::ServiceTrouble{503, ""},
         kTrouble},
        {"Unknown action message on 429",
         429,
         {{"message", "Unknown action"}},
         E::Busy{},
         "Waiting for another upload to finish."},
        {"cap with opensAt",
         403,
         {{"error", "transfer_cap_reached"}, {"opensAt", "2025-02-01"}},
         E::CapReached{"2025-02-01"},
         "This workspace reached this month's Tundro limit."},
        {"cap with opens_at",
         403,
         {{"error", "transfer_cap_reached"}, {"opens_at", "2025-03-01"}},
         E::CapReached{"2025-03-01"},
         "This workspace reached this month's Tundro limit."},
        {"cap with non-string opensAt hides opens_at",
         403,
         {{"error", "transfer_cap_reached"}, {"opensAt", 5}, {"opens_at", "2025-03-01"}},
         E::CapReached{std::nullopt},
         "This workspace reached this month's Tundro limit."},
        {"missing parts",
         409,
         {{"error", "upload_incomplete"}, {"missing", json::array({3, "x", -1, 7, 2.5})}},
         E::UploadIncomplete{{3, 7}},
         "ORVEL is missing parts of this file."},
        {"missing not an array",
         409,
         {{"error", "upload_incomplete"}, {"missing", 3}},
         E::UploadIncomplete{{}},
         "ORVEL is missing parts of this file."},
        {"media upstream",
         502,
         {{"error", "media_upstream_failed"}},
         E::ServiceTrouble{502, "media_upstream_failed"},
         kTrouble},
        {"media not configured on 400",
         400,
         {{"error", "media_not_configured"}},
         E::ServiceTrouble{400, "media_not_configured"},
         kTrouble},
        {"42501",
         403,
         {{"code", "42501"}},
         E::Forbidden{},
         "Only a manager of this project can send to it."},
        {"PGRST202",
         404,
         {{"code", "PGRST202"}},
         E::NotOnServer{},
         "Sending from ORVEL Tundro isn't on this server yet."},
        {"too many uploads",
         409,
         {{"error", "too_many_uploads"}},
         E::Busy{},
         "Waiting for another upload to finish."},
        {"transfer off",
         403,
         {{"error", "transfer_off"}},
         E::TransferOff{},
         "Tundro is off on this link. Turn it on in the share sheet in ORVEL."},
        {"not configured",
         403,
         {{"error", "not_configured"}},
         E::OverAllowance{},
         "This send is more than this workspace's Tundro can take this month."},
        {"storage",
         403,
         {{"error", "storage_quota_exceeded"}},
         E::StorageFull{},
         "This workspace is out of storage."},
        {"revoked", 403, {{"error", "link_revoked"}}, E::LinkRevoked{}, "This link is turned off."},
        {"link not found",
         404,
         {{"error", "link_not_found"}},
         E::LinkNotFound{},
         "This link is no longer on ORVEL."},
        {"unsupported type",
         415,
         {{"error", "unsupported_type"}},
         E::TypeNotAllowed{},
         "ORVEL doesn't take this kind of file."},
        {"too large",
         413,
         {{"error", "file_too_large"}},
         E::FileTooLarge{},
         "This file is larger than ORVEL takes."},
        {"folders",
         400,
         {{"error", "too_many_folders"}},
         E::TooManyFolders{},
         "That's too many folders at once. Add fewer at a time."},
        {"folder name",
         400,
         {{"error", "bad_folder_name"}},
         E::BadFolderName{},
         "A folder name here doesn't work on ORVEL."},
        {"emailed", 409, {{"error", "already_emailed"}}, E::AlreadyEmailed{}, "Already emailed."},
        {"closed",
         409,
         {{"error", "upload_closed"}},
         E::UploadClosed{},
         "The upload was closed on ORVEL."},
        {"upload expired",
         410,
         {{"error", "upload_expired"}},
         E::UploadExpired{},
         "ORVEL no longer has this upload."},
        {"upload mismatch",
         409,
         {{"error", "upload_mismatch"}},
         E::SizeMismatch{},
         "This file arrived at a different size."},
        {"asset gone",
         404,
         {{"error", "not_found"}},
         E::AssetNotFound{},
         "ORVEL no longer has this upload."},
    };
    // Odd payload values are dropped without losing the error itself. From missing [3, "x", -1, 7,
    // 2.5] only the non-negative whole numbers 3 and 7 remain, and a missing that isn't an array
    // gives an empty list. For the cap date opensAt is looked up first, and its presence alone
    // rules out opens_at: with opensAt 5 and a usable opens_at the date is still nullopt.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto got = SendError::from_response(c.status, c.body);
        EXPECT_EQ(got, c.expected);
        EXPECT_EQ(got.message(), c.text);
        EXPECT_EQ(got.to_string(), c.text);
    }
}

// A lock is recognised by the hint "locked" or the code "locked", and the two look for the name in
// different places. With the hint, "details" is JSON text inside a string; a non-empty user_name
// there wins, otherwise the name is what stands before " is editing this file." in the message.
// With the code, a user_name in the "lock" object wins even when empty, and the message serves
// when there is no lock object.
TEST(SendErrorFromResponse, LockedNames) {
    // With the hint, details naming Bo Li beat a message about Ana Ruiz, while details of "{oops"
    // don't parse and are ignored, leaving Ana from the message. An empty user_name gives Ana by
    // the hint but an empty name by the code. A hint with no name anywhere still gives Locked,
    // even when the message starts with "live:".
    const std::vector<Case> cases = {
        {"hint from message",
         423,
         {{"hint", "locked"}, {"message", "Ana Ruiz is editing this file."}},
         E::Locked{"Ana Ruiz"},
         "Ana Ruiz is editing this file."},
        {"hint: details wins",
         423,
         {{"hint", "locked"},
          {"message", "Ana Ruiz is editing this file."},
          {"details", R"({"user_name":"Bo Li"})"}},
         E::Locked{"Bo Li"},
         "Bo Li is editing this file."},
        {"hint: empty details name falls back",
         423,
         {{"hint", "locked"},
          {"message", "Ana is editing this file."},
          {"details", R"({"user_name":""})"}},
         E::Locked{"Ana"},
         "Ana is editing this file."},
        {"hint: details not JSON",
         423,
         {{"hint", "locked"}, {"message", "Ana is editing this file."}, {"details", "{oops"}},
         E::Locked{"Ana"},
         "Ana is editing this file."},
        {"hint with nothing", 423, {{"hint", "locked"}}, E::Locked{""}, " is editing this file."},
        {"hint beats live prefix",
         400,
         {{"hint", "locked"}, {"message", "live: x"}},
         E::Locked{""},
         " is editing this file."},
        {"code with lock object",
         423,
         {{"code", "locked"},
          {"lock", {{"user_name", "Cy"}}},
          {"message", "Ana is editing this file."}},
         E::Locked{"Cy"},
         "Cy is editing this file."},
        {"code keeps empty lock name",
         423,
         {{"code", "locked"},
          {"lock", {{"user_name", ""}}},
          {"message", "Ana is editing this file."}},
         E::Locked{""},
         " is editing this file."},
        {"code from message",
         423,
         {{"code", "locked"}, {"message", "Ana is editing this file."}},
         E::Locked{"Ana"},
         "Ana is editing this file."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto got = SendError::from_response(c.status, c.body);
        EXPECT_EQ(got, c.expected);
        EXPECT_EQ(got.message(), c.text);
    }
}

// These three can pass by themselves when the same request is sent again later. The refusals below
// need something to change first, such as a sign-in, a new month or the missing parts.
TEST(SendError, RetryableOnlyForTransientRefusals) {
    EXPECT_TRUE(SendError(E::Busy{}).retryable());
    EXPECT_TRUE(SendError(E::NoConnection{"timed out"}).retryable());
    EXPECT_TRUE(SendError(E::ServiceTrouble{503, ""}).retryable());
    // This list is written by hand, so a new variant isn't covered until it is added here.
    for (const SendError& e :
         {SendError(E::SignInNeeded{}), SendError(E::Refused{400, ""}), SendError(E::Forbidden{}),
          SendError(E::CapReached{}), SendError(E::Locked{"a"}), SendError(E::Unexpected{"x"}),
          SendError(E::UploadIncomplete{{1}})}) {
        EXPECT_FALSE(e.retryable()) << e.message();
    }
}

TEST(SendError, EqualityComparesPayloads) {
    EXPECT_NE(SendError(E::CapReached{}), SendError(E::CapReached{"2025-02-01"}));
    EXPECT_EQ(SendError(E::CapReached{"a"}), SendError(E::CapReached{"a"}));
    EXPECT_NE(SendError(E::NoConnection{"timed out"}), SendError(E::NoConnection{"x"}));
    EXPECT_NE(SendError(E::ServiceTrouble{500, ""}), SendError(E::ServiceTrouble{503, ""}));
    // The parts are compared in order, so {1, 2} and {2, 1} differ although they name the same
    // parts.
    EXPECT_NE(SendError(E::UploadIncomplete{{1, 2}}), SendError(E::UploadIncomplete{{2, 1}}));
    // These two share the text "ORVEL no longer has this upload.", so only the variant tells them
    // apart.
    EXPECT_NE(SendError(E::UploadExpired{}), SendError(E::AssetNotFound{}));
}

TEST(SendError, CapTexts) {
    EXPECT_TRUE(SendError::is_cap_text("This workspace reached this month's Tundro limit."));
    // The whole text has to match, final full stop included: an exclamation mark in its place is
    // enough to fail.
    EXPECT_FALSE(SendError::is_cap_text("This workspace reached this month's Tundro limit!"));
    // Going through message() ties the two together: a reworded limit sentence that is_cap_text
    // doesn't know fails here. StorageFull is a limit as well, but its text isn't one of the cap
    // texts.
    EXPECT_TRUE(SendError::is_cap_text(SendError(E::OverRemaining{}).message()));
    EXPECT_TRUE(SendError::is_cap_text(SendError(E::OverAllowance{}).message()));
    EXPECT_FALSE(SendError::is_cap_text(SendError(E::StorageFull{}).message()));
}

// The tables above expect none of these variants, so their texts are checked here. The limit of 10
// people is part of the expected sentence and has to change with it.
TEST(SendError, TextsOfEngineMadeVariants) {
    EXPECT_EQ(SendError(E::NothingToUpload{}).message(), "There's nothing to upload.");
    EXPECT_EQ(SendError(E::TooManyRecipients{}).message(), "Up to 10 people.");
    EXPECT_EQ(SendError(E::BadEmail{}).message(), "Enter a valid email address.");
    EXPECT_EQ(SendError(E::Unexpected{"no id"}).message(), "Unexpected answer from ORVEL: no id");
}

}  // namespace
}  // namespace tundro
