/*
 * Fixes the exact texts that Error::message() gives, and checks that an Error made from a
 * nlohmann::json exception explains the failure without quoting the input. The first test is a
 * table of errors and texts; the second provokes a real parse error and a real type error and
 * passes each through Error::json.
 */
#include "engine/service/error.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace tundro {
namespace {

TEST(Error, DisplayTexts) {
    // Empty parts are not smoothed over: an empty code leaves the space in "(400 )", and an empty
    // body leaves the text ending in ": ". A Ledger error without a second argument means the
    // download ledger.
    const std::vector<std::pair<Error, std::string>> cases = {
        {Error::Network{"could not connect"}, "network: could not connect"},
        {Error::WorkOs{401, R"({"error":"invalid_grant"})"},
         R"(WorkOS refused (401): {"error":"invalid_grant"})"},
        {Error::WorkOs{500, ""}, "WorkOS refused (500): "},
        {Error::Callback{"no code"}, "sign-in callback: no code"},
        {Error::SessionEnded{"x"}, "the session ended; sign in again (x)"},
        {Error::Keychain{"locked"}, "Keychain: locked"},
        {Error::Service{403, "42501", "denied"}, "ORVEL refused (403 42501): denied"},
        {Error::Service{400, "", "bad"}, "ORVEL refused (400 ): bad"},
        {Error::Json{"oops"}, "unexpected response: oops"},
        {Error::Message{"auth_user_uuid returned no user"}, "auth_user_uuid returned no user"},
        {Error::Ledger{"disk full"}, "the download ledger: disk full"},
        {Error::Ledger{"disk full", Error::LedgerOf::sends}, "the send ledger: disk full"},
    };
    for (const auto& [error, text] : cases)
        EXPECT_EQ(error.message(), text);
}

TEST(Error, JsonErrorsNeverQuoteTheInput) {
    const std::string secret = "eyJhbGciOi.secret-token";
    try {
        // The token stands without quotes, so parsing fails right on it. The library's own message
        // quotes the last characters it read, which is what the checks below guard against.
        const auto parsed = nlohmann::json::parse("{\"access_token\": " + secret);
        (void)parsed;
        FAIL() << "parse should fail";
    } catch (const nlohmann::json::exception& e) {
        const auto text = Error::json(e).message();
        EXPECT_TRUE(text.starts_with("unexpected response: ")) << text;
        EXPECT_EQ(text.find("secret"), std::string::npos) << text;
        EXPECT_EQ(text.find("eyJ"), std::string::npos) << text;
    }
    try {
        (void)nlohmann::json::parse("[1]").at(0).get<std::string>();
        FAIL() << "get should fail";
    } catch (const nlohmann::json::exception& e) {
        // A type error names only the types involved, so this part of the library's text may be
        // shown.
        EXPECT_NE(Error::json(e).message().find("type must be string"), std::string::npos);
    }
}

}  // namespace
}  // namespace tundro
