// The embedded bundle: every file served byte for byte, the lookup rules, and the policy
// header whose script hash is that of the embedded main.js.
#include <gtest/gtest.h>

#include "app/shell/assets.h"
#include "app/shell/context.h"
#include "base/build_settings.h"
#include "base/hash.h"

namespace tundro::shell {
namespace {

// The lookup rules build on one another: an exact path wins, percent escapes are decoded, a
// trailing slash is dropped, ".html" is tried for a bare name, and whatever is left gets the index
// page. So "/ma%69n.js" becomes "/main.js", while "/no/such/file.png" is answered with
// "/index.html" and not with a null.
TEST(Bundle, LookupRules) {
    const auto table = bundle_assets();
    ASSERT_NE(find_asset(table, "/index.html"), nullptr);
    const std::pair<std::string, std::string> cases[] = {
        {"/", "/index.html"},
        {"", "/index.html"},
        {"/index.html", "/index.html"},
        {"/index", "/index.html"},
        {"/main.js", "/main.js"},
        {"/ma%69n.js", "/main.js"},
        {"/main.js/", "/main.js"},
        {"/no/such/file.png", "/index.html"},
        {"/../../etc/passwd", "/index.html"},
    };
    for (const auto& [request, served] : cases) {
        const auto* a = find_asset(table, request);
        ASSERT_NE(a, nullptr) << request;
        EXPECT_EQ(a->path, served) << request;
    }
}

TEST(Bundle, PolicyCarriesTheScriptHash) {
    const auto* js = find_asset(bundle_assets(), "/main.js");
    ASSERT_NE(js, nullptr);
    const auto bytes = decode_asset(*js);
    ASSERT_TRUE(bytes);
    // The size recorded in the table must be that of the decoded bytes, not of the stored form.
    EXPECT_EQ(bytes->size(), js->size);
    const auto digest = base::sha256(*bytes);
    const std::string source = "'sha256-" + base::base64(digest) + "'";
    const auto ctx = build_context();
    // The whole header is compared, so the order of the sources and the separators count as well
    // as the hash.
    EXPECT_EQ(ctx.csp_header, std::string(content_policy) + "; script-src 'self' " + source);
    EXPECT_EQ(content_policy.size(), 118u);
}

TEST(Bundle, ThePageAgreesWithTheAppOnTransferScreens) {
    const auto* js = find_asset(bundle_assets(), "/main.js");
    ASSERT_NE(js, nullptr);
    const auto bytes = decode_asset(*js);
    ASSERT_TRUE(bytes);
    const bool on = bytes->find("const TRANSFER_UI = true;") != std::string::npos;
    const bool off = bytes->find("const TRANSFER_UI = false;") != std::string::npos;
    // Exactly one spelling must be found. Without this check, a script that had lost the line
    // would give false for both, and the next check would pass whenever the setting is off.
    EXPECT_NE(on, off);
    EXPECT_EQ(on, base::settings::transfer_ui);
}

TEST(Bundle, PolicyHeaderForms) {
    const std::string_view hashes[] = {"'sha256-AAA='"};
    // A policy without script-src gains one that starts with 'self'. One that has it gets the
    // sources added at its end, even after 'none'. With no hashes the policy comes back unchanged.
    EXPECT_EQ(csp_header("default-src 'self'", hashes),
              "default-src 'self'; script-src 'self' 'sha256-AAA='");
    EXPECT_EQ(csp_header("default-src 'self'; script-src 'none'", hashes),
              "default-src 'self'; script-src 'none' 'self' 'sha256-AAA='");
    EXPECT_EQ(csp_header("script-src 'self'", {}), "script-src 'self'");
}

TEST(Context, BuiltOnItsOwnThread) {
    const auto ok = build_context_on_thread(
        [] { return std::expected<Context, std::string>(build_context()); });
    ASSERT_TRUE(ok);
    // The two windows are indexed below, so a wrong count has to end the test here.
    ASSERT_EQ(ok->windows.size(), 2u);
    EXPECT_EQ(ok->windows[0].label, "main");
    EXPECT_EQ(ok->windows[1].address, "index.html?surface=popover");
    const auto failed = build_context_on_thread(
        [] { return std::expected<Context, std::string>(std::unexpected("broken")); });
    ASSERT_FALSE(failed);
    EXPECT_NE(failed.error().find("failed during its creation"), std::string::npos);
}

}  // namespace
}  // namespace tundro::shell
