// One review link shared by several tasks: calls, kept sessions and forgetting at once.
#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "engine/reviewlink/client.h"
#include "testkit/support.h"

namespace tundro {
namespace {

using json = nlohmann::json;

const std::string kToken = "SharedLink_0001";

// A member source whose token() fails with SignInNeeded on every call, so attaching it changes the
// link's state without ever supplying a token.
class NoMember : public AccessToken {
  public:
    std::expected<std::string, SendError> token() override {
        return std::unexpected(SendError::SignInNeeded{});
    }
    void refused(std::string_view) override {}
};

TEST(ReviewLinkShared, TasksCallKeepAndForgetAtOnce) {
    // The link asks for a passphrase, so the outcome of assets() depends on whether another task
    // entered or forgot last.
    const auto standin = testkit::start_standin(json{{"review_links",
                                                      {{{"token", kToken},
                                                        {"requires_passphrase", true},
                                                        {"passphrase", "pw"},
                                                        {"requires_identity", false}}}}});
    ASSERT_NE(standin, nullptr);
    const auto keychain = std::make_shared<MemoryKeychain>();
    const auto link =
        std::make_shared<ReviewLink>(Endpoints{standin->base_url(), "sb_publishable_standin", true},
                                     PastedLink{kToken, "https://share.orvel.io/" + kToken},
                                     std::make_shared<KeychainSessions>(keychain));

    constexpr int kTasks = 6;
    constexpr int kRounds = 15;
    std::vector<std::jthread> tasks;
    for (int t = 0; t < kTasks; ++t) {
        // t is captured by value because the loop changes it while earlier tasks are already
        // running. The rest is captured by reference and outlives the tasks, which are declared
        // last and so joined first.
        tasks.emplace_back([&, t] {
            for (int i = 0; i < kRounds; ++i) {
                // Shifting by t keeps the tasks out of step: in round 0 tasks 0 to 5 take cases 0,
                // 1, 2, 3, 0, 1. Over 15 rounds each task runs every case three or four times.
                switch ((t + i) % 4) {
                    case 0: {
                        // Entering must succeed even while other tasks forget the session. The
                        // message is only built on failure, so error() is not read from a
                        // successful result.
                        const auto entered = link->enter("pw");
                        EXPECT_TRUE(entered.has_value()) << entered.error().message();
                        break;
                    }
                    case 1: {
                        const auto assets = link->assets();
                        // Either through, or refused for want of a session: never anything else.
                        if (!assets) {
                            EXPECT_TRUE(assets.error().is<LinkError::PassphraseRequired>() ||
                                        assets.error().is<LinkError::SessionExpired>())
                                << assets.error().message();
                        }
                        break;
                    }
                    case 2:
                        // This can land between another task's enter() and assets(), which is why
                        // case 1 accepts two refusals.
                        link->forget();
                        break;
                    default:
                        link->with_member(std::make_shared<NoMember>());
                        (void)link->has_session();
                        break;
                }
            }
        });
    }
    // Destroying the jthreads joins them. The bodies ignore the stop request and finish all
    // rounds, so the checks below run alone.
    tasks.clear();
    // Whatever the order, a link entered once more works as before.
    ASSERT_TRUE(link->enter("pw").has_value());
    EXPECT_TRUE(link->has_session());
    // Looks in the keychain itself, so a session held only in memory would not pass.
    EXPECT_TRUE(keychain->contains(KeychainSessions::account(link->link_id())));
    EXPECT_TRUE(link->assets().has_value());
}

}  // namespace
}  // namespace tundro
