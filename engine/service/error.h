// The engine's general error: sign-in, session, keychain, workspace and ledger failures that
// are neither a send refusal (SendError) nor a review-link refusal (LinkError).
#pragma once

#include <cstdint>
#include <exception>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <variant>

#include "base/variant_error.h"

namespace tundro {

struct ErrorKinds {
    // The HTTP client could not deliver a request or read its answer.
    struct Network {
        std::string description;
        bool operator==(const Network&) const = default;
    };
    // WorkOS answered outside 2xx.
    struct WorkOs {
        std::uint16_t status = 0;
        std::string body;
        bool operator==(const WorkOs&) const = default;
    };
    struct Callback {
        std::string text;
        bool operator==(const Callback&) const = default;
    };
    // WorkOS declared the refresh token dead; text is its answer.
    struct SessionEnded {
        std::string text;
        bool operator==(const SessionEnded&) const = default;
    };
    struct Keychain {
        std::string text;
        bool operator==(const Keychain&) const = default;
    };
    // The service's PostgREST interface answered outside 2xx.
    struct Service {
        std::uint16_t status = 0;
        std::string code;
        std::string message;
        bool operator==(const Service&) const = default;
    };
    // An answer that does not read as expected; never quotes the answer itself.
    struct Json {
        std::string description;
        bool operator==(const Json&) const = default;
    };
    struct Message {
        std::string text;
        bool operator==(const Message&) const = default;
    };
    // Which records of the ledger file were being opened or read.
    enum class LedgerOf { downloads, sends };
    struct Ledger {
        std::string text;
        LedgerOf of = LedgerOf::downloads;
        bool operator==(const Ledger&) const = default;
    };

    using Kind = std::variant<Network, WorkOs, Callback, SessionEnded, Keychain, Service, Json,
                              Message, Ledger>;
};

class Error : public base::VariantError<ErrorKinds> {
  public:
    using VariantError::VariantError;

    // Error::Service for a non-2xx answer of the service, from its status and its JSON body
    // (null when the body was not JSON): the body's "code" and "message" when they are texts.
    static Error from_response(std::uint16_t status, const nlohmann::json& body);

    // Error::Json from a JSON library exception, without the input text the reader quotes.
    static Error json(const std::exception& e);

    // The display text.
    std::string message() const;
};

// A JSON library exception's description with any quoted input removed: nlohmann's parse
// errors end with "last read: '...'", which may be part of a token or a signed address.
std::string json_error_description(const std::exception& e);

}  // namespace tundro
