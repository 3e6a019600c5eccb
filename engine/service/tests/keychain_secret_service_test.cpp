// Runs against a real Secret Service (engine/tests/with_secret_service.sh starts one).
#include <gtest/gtest.h>

#include "engine/service/keychain.h"
#include "engine/service/session.h"

namespace tundro {
namespace {

// The steps share one store and depend on their order. The first lookup must find nothing, so the
// two removals at the end also leave the store ready for the next run.
TEST(SecretServiceKeychain, WritesReadsReplacesAndDeletes) {
    SecretServiceKeychain keychain("io.orvel.tundro.test");
    const auto missing = keychain.get("workos-session");
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().not_found()) << missing.error().message();

    ASSERT_TRUE(keychain.set("workos-session", R"({"a":1})"));
    // A second account under the same service shows at the end that replacing and removing the
    // first item touches only that item.
    ASSERT_TRUE(keychain.set("link:0123456789abcdef", "other"));
    EXPECT_EQ(keychain.get("workos-session").value(), R"({"a":1})");
    ASSERT_TRUE(keychain.set("workos-session", "replaced"));
    EXPECT_EQ(keychain.get("workos-session").value(), "replaced");

    // Another service's item of the same account is a different item.
    SecretServiceKeychain other("io.orvel.other");
    EXPECT_TRUE(other.get("workos-session").error().not_found());

    ASSERT_TRUE(keychain.remove("workos-session"));
    EXPECT_TRUE(keychain.get("workos-session").error().not_found());
    EXPECT_TRUE(keychain.remove("workos-session").error().not_found());
    EXPECT_EQ(keychain.get("link:0123456789abcdef").value(), "other");
    ASSERT_TRUE(keychain.remove("link:0123456789abcdef"));
}

TEST(SecretServiceKeychain, HoldsTheSessionRecord) {
    const session::Context context{
        {}, std::make_shared<SecretServiceKeychain>("io.orvel.tundro.test"), {}};
    const Stored stored{"rt_x", {"u", "e@x.com", "Ana", std::nullopt}, Flow::Device, 9, 2};
    ASSERT_TRUE(session::save(context, stored));
    const auto back = session::load(context);
    // The result can hold an error, or succeed with no record, so both levels are tested before
    // the record is read.
    ASSERT_TRUE(back && *back);
    EXPECT_EQ((*back)->refresh_token, "rt_x");
    EXPECT_EQ((*back)->rotations, 2u);
    ASSERT_TRUE(session::sign_out(context));
    EXPECT_EQ(session::load(context).value(), std::nullopt);
    // Signing out twice succeeds, although the keychain's own remove reports not_found for an item
    // that is gone.
    EXPECT_TRUE(session::sign_out(context));
}

}  // namespace
}  // namespace tundro
