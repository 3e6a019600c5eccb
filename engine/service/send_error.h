// Refusals of the media service client and of everything built on it: every non-2xx answer,
// every transport failure and the few refusals the send engine raises itself. Each display
// text is the sentence the user sees.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/variant_error.h"

namespace tundro {

// Holds the payload types and the variant over them that SendError is built on. Each kind compares
// by value, so two errors of one kind with different details are unequal. A new kind must be added
// to Kind and given a sentence in SendError::message().
struct SendErrorKinds {
    struct CapReached {
        // The text exactly as the answer gave it, unparsed; empty optional when the answer had no
        // such string. message() does not show it.
        std::optional<std::string> opens_at;
        bool operator==(const CapReached&) const = default;
    };
    // from_response does not produce this kind; it has to be raised by the code that detects it.
    struct OverRemaining {
        bool operator==(const OverRemaining&) const = default;
    };
    struct TransferOff {
        bool operator==(const TransferOff&) const = default;
    };
    // Stands for two codes, "over_allowance" and "not_configured", which can't be told apart
    // afterwards.
    struct OverAllowance {
        bool operator==(const OverAllowance&) const = default;
    };
    struct StorageFull {
        bool operator==(const StorageFull&) const = default;
    };
    struct LinkRevoked {
        bool operator==(const LinkRevoked&) const = default;
    };
    struct LinkExpired {
        bool operator==(const LinkExpired&) const = default;
    };
    struct LinkNotFound {
        bool operator==(const LinkNotFound&) const = default;
    };
    struct Forbidden {
        bool operator==(const Forbidden&) const = default;
    };
    struct NotOnServer {
        bool operator==(const NotOnServer&) const = default;
    };
    // Comes from a 401 without a recognised code. SendApi returns it only after a second token was
    // refused too, or when the token source itself reports it.
    struct SignInNeeded {
        bool operator==(const SignInNeeded&) const = default;
    };
    struct TypeNotAllowed {
        bool operator==(const TypeNotAllowed&) const = default;
    };
    struct FileTooLarge {
        bool operator==(const FileTooLarge&) const = default;
    };
    struct TooManyFolders {
        bool operator==(const TooManyFolders&) const = default;
    };
    struct BadFolderName {
        bool operator==(const BadFolderName&) const = default;
    };
    // This kind and the next two, TooManyRecipients and BadEmail, are not made by from_response
    // either.
    struct NothingToUpload {
        bool operator==(const NothingToUpload&) const = default;
    };
    struct TooManyRecipients {
        bool operator==(const TooManyRecipients&) const = default;
    };
    struct BadEmail {
        bool operator==(const BadEmail&) const = default;
    };
    struct OutsideSharingOff {
        bool operator==(const OutsideSharingOff&) const = default;
    };
    struct AlreadyEmailed {
        bool operator==(const AlreadyEmailed&) const = default;
    };
    // Covers both a plain 429 and the code "too_many_uploads" at any status.
    struct Busy {
        bool operator==(const Busy&) const = default;
    };
    struct UploadClosed {
        bool operator==(const UploadClosed&) const = default;
    };
    struct UploadExpired {
        bool operator==(const UploadExpired&) const = default;
    };
    struct UploadIncomplete {
        // Part numbers in the order the answer listed them; empty when it listed no usable ones,
        // so empty does not mean that nothing is missing.
        std::vector<std::uint64_t> missing;
        bool operator==(const UploadIncomplete&) const = default;
    };
    struct SizeMismatch {
        bool operator==(const SizeMismatch&) const = default;
    };
    struct AssetNotFound {
        bool operator==(const AssetNotFound&) const = default;
    };
    struct NoConnection {
        // Tells the transport failures apart for callers; the display sentence is the same for all
        // of them.
        std::string detail;
        bool operator==(const NoConnection&) const = default;
    };
    struct ServiceTrouble {
        // Usually 408 or 5xx, but the two media codes bring whatever status they arrived with.
        std::uint16_t status = 0;
        // The service's code, or empty when the answer had none.
        std::string detail;
        bool operator==(const ServiceTrouble&) const = default;
    };
    struct Refused {
        // Zero means that no HTTP status is known, and message() then leaves it out.
        std::uint16_t status = 0;
        // Either the unrecognised code or a whole "live:" message. It is shown to the user in
        // parentheses.
        std::string detail;
        bool operator==(const Refused&) const = default;
    };
    struct Locked {
        // Empty when the answer named nobody.
        std::string user_name;
        bool operator==(const Locked&) const = default;
    };
    struct Unexpected {
        // Free text that is shown to the user; SendApi fills it with the reason a request could
        // not be built.
        std::string text;
        bool operator==(const Unexpected&) const = default;
    };

    using Kind =
        std::variant<CapReached, OverRemaining, TransferOff, OverAllowance, StorageFull,
                     LinkRevoked, LinkExpired, LinkNotFound, Forbidden, NotOnServer, SignInNeeded,
                     TypeNotAllowed, FileTooLarge, TooManyFolders, BadFolderName, NothingToUpload,
                     TooManyRecipients, BadEmail, OutsideSharingOff, AlreadyEmailed, Busy,
                     UploadClosed, UploadExpired, UploadIncomplete, SizeMismatch, AssetNotFound,
                     NoConnection, ServiceTrouble, Refused, Locked, Unexpected>;
};

// Carries one kind at a time. Callers branch on the kind with is and get, and use message() only
// for display.
class SendError : public base::VariantError<SendErrorKinds> {
  public:
    using VariantError::VariantError;

    // The refusal for a non-2xx answer: status and the body as JSON (null when empty or not
    // JSON). Never fails.
    static SendError from_response(std::uint16_t status, const nlohmann::json& body);

    // True when text is exactly one of the three monthly-limit sentences.
    static bool is_cap_text(std::string_view text);

    // The sentence the user sees.
    std::string message() const;
    std::string to_string() const { return message(); }

    // Busy, NoConnection and ServiceTrouble are worth another try; nothing else is.
    bool retryable() const;
};

}  // namespace tundro
