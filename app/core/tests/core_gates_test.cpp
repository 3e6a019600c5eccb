// A review link's gates through the core: passphrase, who is reviewing, and the e-mailed code,
// against the stand-in's client portal.
#include <gtest/gtest.h>

#include "app/core/tests/core_fixture.h"

namespace tundro::core::testing {
namespace {

class GatesTest : public CoreTest {
  protected:
    // The first passphrase is seeded with a space on each side, so a test can tell a value sent as
    // typed from a trimmed one.
    json tables() const override {
        return {{"review_links",
                 {link_seed("Gate_pass_only01",
                            {{"requires_passphrase", true},
                             {"passphrase", " pw "},
                             {"requires_identity", false}},
                            {10}),
                  link_seed("Gate_pass_ident1",
                            {{"requires_passphrase", true},
                             {"passphrase", "pw"},
                             {"requires_identity", true}},
                            {10}),
                  link_seed("Gate_code_000001",
                            {{"requires_identity", true}, {"requires_email_proof", true}}, {10}),
                  link_seed("Gate_gone_000001", {{"requires_identity", true}}, {10})}},
                {"files", objects_of("Gate_pass_only01", {10})}};
    }
    // Overwrites out on each match while walking the log, so the match left at the end is the last
    // one that find returned. With no match the result is a null json, and calling value() on that
    // throws instead of giving the default.
    json last_body(const std::string& action) {
        json out;
        for (const auto& e : standin().log().find("POST", "/functions/v1/client-portal")) {
            // With exceptions off, a body that isn't JSON becomes a discarded value, and value()
            // on the next line throws for it, so a malformed request still ends the test.
            const auto body = json::parse(e.body, nullptr, false);
            if (body.value("action", "") == action) out = body;
        }
        return out;
    }
    // Dereferences the view without a check, so the id must belong to a link the core has an entry
    // for.
    LinkState state(const std::string& id) { return link_view(id)->state; }
};

TEST_F(GatesTest, Passphrase) {
    const auto id = open("Gate_pass_only01");
    ASSERT_EQ(state(id), LinkState::needs_passphrase);
    // Counted once the link is open, so only the attempts below can change the number.
    const auto calls = portal_calls("link-enter");
    EXPECT_EQ(core_->link_passphrase(id, "").error(), "Enter the link's passphrase.");
    // The empty passphrase is turned down before any request goes out.
    EXPECT_EQ(portal_calls("link-enter"), calls);
    // This differs from the seeded " pw " only by its spaces, so it is wrong, and the link stays
    // at the same gate for another try.
    EXPECT_EQ(core_->link_passphrase(id, "pw").error(), "That passphrase isn't right.");
    EXPECT_EQ(state(id), LinkState::needs_passphrase);
    // Sent as typed, spaces and all.
    ASSERT_TRUE(core_->link_passphrase(id, " pw ").has_value());
    EXPECT_EQ(last_body("link-enter").value("passphrase", ""), " pw ");
    EXPECT_EQ(state(id), LinkState::ready);
    EXPECT_EQ(core_->link_passphrase("0000000000000000", "x").error(), "Open the link again.");
}

TEST_F(GatesTest, PassphraseThenIdentity) {
    const auto id = open("Gate_pass_ident1");
    ASSERT_EQ(state(id), LinkState::needs_passphrase);
    ASSERT_TRUE(core_->link_passphrase(id, "pw").has_value());
    EXPECT_EQ(state(id), LinkState::needs_identity);
    // The assets are not asked for while the identity gate is still closed.
    EXPECT_EQ(portal_calls("link-assets"), 0u);
    // A one-word name goes as the first name alone; the service asks for both.
    EXPECT_EQ(core_->link_identify(id, "  Ana  ", " Ana@Example.COM ").error(),
              "Enter your first and last name.");
    const auto body = last_body("link-identify");
    EXPECT_EQ(body.value("firstName", ""), "Ana");
    // The default "x" differs from the expected empty string, so a body without lastName fails
    // here instead of passing by way of the default.
    EXPECT_EQ(body.value("lastName", "x"), "");
    EXPECT_EQ(body.value("email", ""), "ana@example.com");
    // The passphrase from the gate before goes along with the identity, so the core has to keep it
    // between the two steps.
    EXPECT_EQ(body.value("passphrase", ""), "pw");
    EXPECT_EQ(state(id), LinkState::needs_identity);
    // A no-break space parts the names as a plain one does.
    const auto identified = core_->link_identify(id, "Ana\u00a0Lind", "ana@example.com");
    ASSERT_TRUE(identified.has_value()) << identified.error();
    EXPECT_EQ(last_body("link-identify").value("firstName", ""), "Ana");
    EXPECT_EQ(last_body("link-identify").value("lastName", ""), "Lind");
    EXPECT_EQ(state(id), LinkState::ready);
}

TEST_F(GatesTest, IdentityThenCode) {
    const auto id = open("Gate_code_000001");
    ASSERT_EQ(state(id), LinkState::needs_identity);
    // No address known yet: back to who is reviewing.
    EXPECT_EQ(core_->link_verify_code(id, "123456").error(), "Enter your name and email again.");
    EXPECT_EQ(state(id), LinkState::needs_identity);

    ASSERT_TRUE(core_->link_identify(id, "Ana Maria Lind", "ANA@example.com").has_value());
    // The name is split at the first space only: "Ana" is the first name and all the rest is the
    // last name.
    EXPECT_EQ(last_body("link-identify").value("lastName", ""), "Maria Lind");
    EXPECT_EQ(state(id), LinkState::needs_code);
    EXPECT_EQ(link_view(id)->code_sent_to, "ana@example.com");
    // The stored row needs the address as well, because the code is entered after a relaunch
    // further down.
    EXPECT_EQ(stored_link(id)->view.code_sent_to, "ana@example.com");

    const auto verifies = portal_calls("link-verify-code");
    // Five digits, seven digits, a letter in sixth place and nothing at all: each gets the same
    // answer as a wrong code, and the unchanged count after the loop shows that none was sent.
    for (const char* bad : {"12345", "1234567", "12345a", ""}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(core_->link_verify_code(id, bad).error(),
                  "That code isn't right, or it has expired.");
    }
    EXPECT_EQ(portal_calls("link-verify-code"), verifies);

    // After a restart only the stored address is left, and it is enough.
    relaunch();
    core_->load_saved();
    // Spaces around the code are dropped before it is checked and sent, so these eight characters
    // pass as six digits.
    ASSERT_TRUE(core_->link_verify_code(id, " 123456 ").has_value());
    const auto body = last_body("link-verify-code");
    EXPECT_EQ(body.value("code", ""), "123456");
    EXPECT_EQ(body.value("email", ""), "ana@example.com");
    EXPECT_EQ(state(id), LinkState::ready);
}

TEST_F(GatesTest, AGoneLinkAnswersWithTheView) {
    const auto id = open("Gate_gone_000001");
    ASSERT_EQ(state(id), LinkState::needs_identity);
    // The link expires at the service after it was opened, so the core still holds needs_identity
    // and learns of the change only from its next request.
    standin().state().write([](json& m) {
        for (auto& l : m["review_links"]) {
            if (l.value("token", "") == "Gate_gone_000001") l["state"] = "expired";
        }
    });
    // The call succeeds although the link is gone: what has become of the link is told by its
    // state, not by an error.
    EXPECT_TRUE(core_->link_identify(id, "Ana Lind", "ana@example.com").has_value());
    EXPECT_EQ(state(id), LinkState::gone);
}

}  // namespace
}  // namespace tundro::core::testing
