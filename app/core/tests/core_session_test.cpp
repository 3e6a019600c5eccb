// The session at launch (restored, retried each minute while WorkOS is out of reach, or given
// up) and signing out (locks given back within its time, the keychain item deleted).
#include <gtest/gtest.h>

#include "app/core/tests/core_fixture.h"
#include "engine/ledger/ledger.h"
#include "engine/watch/inner.h"

namespace tundro::core::testing {
namespace {

class SessionTest : public CoreTest {
  protected:
    json tables() const override {
        return {{"review_links",
                 {link_seed("Wait_memb_00001",
                            {{"members_only", true}, {"members", {testkit::kUser}}})}}};
    }
    void SetUp() override {
        CoreTest::SetUp();
        standin().state().write([&](json& m) {
            m["free"]["workos"] = {{"user", user()}, {"refresh_tokens", json::array()}};
        });
    }
    static json user() {
        return {{"id", testkit::kUser},
                {"email", "ana@example.com"},
                {"first_name", "Ana"},
                {"last_name", "Lind"}};
    }
    // Saves a session whose refresh token WorkOS knows; each rotation spends one.
    void save_session() {
        const std::string token = fmt::format("rt_saved_{}", ++saved_);
        standin().state().write([&](json& m) {
            m["free"]["workos"]["refresh_tokens"].push_back({{"token", token}, {"user", user()}});
        });
        ASSERT_TRUE(
            session::save(
                config().session,
                Stored{
                    token, {testkit::kUser, "ana@example.com", "Ana", "Lind"}, Flow::Browser, 1, 0})
                .has_value());
    }
    int saved_ = 0;
    bool has_session() {
        const std::scoped_lock held(core_->session()->lock);
        return core_->session()->session.has_value();
    }
    static testkit::Fault refresh_fault(testkit::FaultKind kind, int status = 500) {
        auto f = fault(kind, "POST", "/user_management/authenticate");
        f.status = status;
        f.body = R"({"error":"invalid_grant","error_description":"no"})";
        return f;
    }
};

TEST_F(SessionTest, RestoreTellsPassingFromFinalFailures) {
    using K = testkit::FaultKind;
    struct Case {
        const char* name;
        std::optional<testkit::Fault> fault;
        bool keychain_fails;
        bool answer;
        const char* logged;
        bool retried;
    };
    const std::vector<Case> cases{
        {"restored", std::nullopt, false, true, "restored the session from the Keychain", false},
        {"no network", refresh_fault(K::CloseBeforeHeaders), false, true,
         "can't reach WorkOS; trying the session again in a minute", true},
        {"408", refresh_fault(K::Status, 408), false, true, "can't reach WorkOS", true},
        {"429", refresh_fault(K::Status, 429), false, true, "can't reach WorkOS", true},
        {"503", refresh_fault(K::Status, 503), false, true, "can't reach WorkOS", true},
        {"400", refresh_fault(K::Status, 400), false, false,
         "the session didn't come back: ", false},
        {"401", refresh_fault(K::Status, 401), false, false,
         "the session didn't come back: ", false},
        {"keychain unreadable", std::nullopt, true, false, "the session didn't come back: Keychain",
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        shut_down(core_);
        clock_ = std::make_shared<FakeClock>();
        keychain_ = std::make_shared<MemoryKeychain>();
        save_session();
        standin().clear_faults();
        if (c.fault) {
            auto f = *c.fault;
            f.times = 0;  // out of reach until the test brings WorkOS back
            standin().add_fault(f);
        }
        keychain_->fail_reads(c.keychain_fails);
        core_ = make_core();

        ::testing::internal::CaptureStderr();
        EXPECT_EQ(core_->restore_session(), c.answer);
        standin().clear_faults();
        // WorkOS is back: a retry, each a minute after the last, brings the session back.
        const bool back =
            !c.retried || eventually([&] { return core_->st()->account.has_value(); });
        const std::string log = ::testing::internal::GetCapturedStderr();
        ASSERT_TRUE(back) << log;
        if (c.retried) {
            const auto slept = clock_->sleeps();
            EXPECT_FALSE(slept.empty());
            EXPECT_TRUE(std::ranges::all_of(slept, [](auto d) { return d == 60s; }));
        }
        EXPECT_NE(log.find(c.logged), std::string::npos) << log;
        EXPECT_EQ(has_session(), c.answer);
        if (c.retried) {
            // The retry task logs nothing.
            EXPECT_EQ(log.find("restored the session"), std::string::npos) << log;
        }
        if (c.name == std::string("restored")) {
            EXPECT_EQ(core_->st()->account->name, "Ana Lind");
        }
    }

    // Nothing saved: no, without a line.
    shut_down(core_);
    keychain_ = std::make_shared<MemoryKeychain>();
    core_ = make_core();
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(core_->restore_session());
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

TEST_F(SessionTest, RetryKeepsGoingWhileWorkOsIsDown) {
    save_session();
    auto down = refresh_fault(testkit::FaultKind::Status, 503);
    down.times = 3;
    standin().add_fault(down);
    shut_down(core_);
    core_ = make_core();
    EXPECT_TRUE(core_->restore_session());
    ASSERT_TRUE(eventually([&] { return has_session(); }));
    EXPECT_EQ(clock_->sleeps(), (std::vector<std::chrono::milliseconds>{60s, 60s, 60s}));
}

TEST_F(SessionTest, WorkWaitingForSignInResumesOnce) {
    // A link that needs a signed-in member is settled again once the session is back.
    const std::string link = open("Wait_memb_00001");
    ASSERT_EQ(link_view(link)->state, LinkState::needs_sign_in);
    const auto opens_before = portal_calls("link-open");
    save_session();
    EXPECT_TRUE(core_->restore_session());
    ASSERT_TRUE(eventually([&] { return link_view(link)->state == LinkState::ready; }));
    EXPECT_EQ(portal_calls("link-open"), opens_before + 1);
}

TEST_F(SessionTest, BootStartsSavedWorkOnceTheRestoreHoldsTheSession) {
    // An upload the last run left unfinished; it asks the core's own token source.
    const auto api = core_->send_api();
    ASSERT_TRUE(api.has_value());
    const std::string id = list_upload(false, *api);
    relaunch();
    save_session();

    // As the upload starts, the restore holds the session lock or has put the session back.
    struct Seen {
        int starts = 0;
        int without_session = 0;
    };
    auto seen = std::make_shared<base::Guarded<Seen>>();
    rows_->lock()->on_unpause = [seen, slot = core_->session(), id](const std::string& started) {
        if (started != id) return;
        auto s = seen->lock();
        ++s->starts;
        if (slot->lock.try_lock()) {
            if (!slot->session) ++s->without_session;
            slot->lock.unlock();
        }
    };
    core_->boot();
    EXPECT_TRUE(eventually([&] { return has_session(); }));
    EXPECT_TRUE(eventually([&] {
        return !running(id) &&
               core_->transfer(id)->progress().state == transfer::TransferState::done;
    })) << core_->transfer(id)->progress().error.value_or("");
    rows_->lock()->on_unpause = nullptr;
    EXPECT_EQ(seen->lock()->without_session, 0);
    // Started once: it never stopped to wait for a sign-in.
    EXPECT_EQ(seen->lock()->starts, 1);
}

constexpr const char* kTargetLink = "a1a1a1a1-8d3a-4e7f-a9b0-1c2d3e4f5a6b";

// A workspace to send to: a project with an open link, and an outside address allowed.
class WakeUpsTest : public SessionTest {
  protected:
    json tables() const override {
        auto t = SessionTest::tables();
        t["projects"] = {{{"id", kProject},
                          {"title", "Feature"},
                          {"organization_id", testkit::kOrg},
                          {"is_archived", false},
                          {"updated_at", "2026-12-01T00:00:00Z"}}};
        t["review_links"].push_back(
            {{"id", kTargetLink}, {"project_id", kProject}, {"name", "Cut 1"}});
        t["organizations"] = {
            {{"id", testkit::kOrg}, {"name", "Studio"}, {"outside_allowed", true}}};
        t["organization_members"] = {
            {{"organization_id", testkit::kOrg}, {"user_id", testkit::kUser}, {"is_active", true}}};
        // Room to send: the workspace's cap is far away.
        t["send_status"] = {{{"organization_id", testkit::kOrg}, {"remaining_bytes", 1ull << 40}}};
        t["users"] = {{{"id", testkit::kUser},
                       {"email", "ana@example.com"},
                       {"first_name", "Ana"},
                       {"last_name", "Lind"}}};
        return t;
    }
    std::filesystem::path file(const std::string& name) {
        const auto path = dir_.path() / "out" / name;
        std::filesystem::create_directories(path.parent_path());
        std::ofstream(path) << "frames of " << name;
        return path;
    }
    std::size_t email_rpcs() {
        return standin().log().find("POST", "/rest/v1/rpc/send_review_link").size();
    }
    std::size_t starts(const std::string& id) {
        return static_cast<std::size_t>(std::ranges::count(rows_->lock()->unpaused, id));
    }
    transfer::Transfer progress(const std::string& id) {
        return core_->transfer(id).value().progress();
    }
};

TEST_F(WakeUpsTest, EachHappensOnceWhenTheSessionComesBack) {
    // Signed in: a send with a recipient ends done, and a watch folder is added.
    sign_in();
    ASSERT_TRUE(core_->send_targets(testkit::kOrg).has_value());
    ASSERT_TRUE(core_
                    ->send({file("clip.mov").string()}, kTargetLink, std::nullopt, std::nullopt,
                           {To{std::nullopt, "eve@else.org"}})
                    .has_value());
    const std::string sent = core_->transfer_views().at(0).transfer.id;
    ASSERT_TRUE(eventually([&] {
        return !running(sent) && progress(sent).state == transfer::TransferState::done;
    })) << progress(sent).error.value_or("")
        << " " << (progress(sent).files.empty() ? "" : progress(sent).files[0].error.value_or(""));
    ASSERT_TRUE(eventually([&] { return email_rpcs() == 1; }));
    const auto sent_starts = starts(sent);
    std::filesystem::create_directories(dir_.path() / "shots");
    ASSERT_TRUE(core_->add_watch_folder((dir_.path() / "shots").string(), kTargetLink));

    // Next launch, before the session is back: the recipient is still owed (the last run
    // ended before its e-mail went out), a members-only link waits, and the folder is held
    // back as after a refusal.
    shut_down(core_);
    {
        auto ledger = Ledger::open(dir_.path() / "data");
        ASSERT_TRUE(ledger.has_value());
        ASSERT_TRUE(ledger->set_send_recipient(sent, "eve@else.org", "pending", std::nullopt));
    }
    core_ = make_core();
    core_->load_saved();
    ASSERT_EQ(core_->watches().size(), 1u);
    const auto folder = core_->watches()[0];
    const std::string link = open("Wait_memb_00001");
    ASSERT_EQ(link_view(link)->state, LinkState::needs_sign_in);

    folder.inner()->mem.lock()->held_until = std::chrono::steady_clock::now() + 1h;

    const auto opens = portal_calls("link-open");
    save_session();
    EXPECT_TRUE(core_->restore_session());

    // The folder looks again at once, the owed e-mail goes out and the link settles: each once.
    EXPECT_TRUE(eventually([&] { return !folder.inner()->mem.lock()->held_until; }));
    EXPECT_TRUE(eventually([&] { return link_view(link)->state == LinkState::ready; }));
    EXPECT_TRUE(eventually([&] { return email_rpcs() == 2; }));
    EXPECT_EQ(portal_calls("link-open"), opens + 1);
    // The finished send is not started again.
    EXPECT_EQ(starts(sent), sent_starts);
    EXPECT_EQ(email_rpcs(), 2u);
}

TEST_F(WakeUpsTest, ASendStartedSignedOutWaitsAndGoesOnOnceTheSessionIsBack) {
    // The upload talks to the service with the core's own token source; nobody is signed in.
    const auto api = core_->send_api();
    ASSERT_TRUE(api.has_value());
    const std::string id = list_upload(false, *api);
    core_->spawn_run(id);
    ASSERT_TRUE(eventually([&] { return !running(id); }));
    const auto waiting = progress(id);
    EXPECT_EQ(waiting.state, transfer::TransferState::waiting)
        << (waiting.files.empty() ? "" : waiting.files[0].error.value_or(""));
    EXPECT_EQ(waiting.waiting_reason, transfer::WaitingReason::sign_in);
    EXPECT_EQ(waiting.error, std::nullopt);
    EXPECT_EQ(waiting.finished_at, std::nullopt);
    const auto first_starts = starts(id);

    save_session();
    EXPECT_TRUE(core_->restore_session());
    EXPECT_TRUE(eventually([&] {
        return !running(id) && progress(id).state == transfer::TransferState::done;
    })) << progress(id).error.value_or("");
    EXPECT_EQ(starts(id), first_starts + 1);

    // A second session coming back finds nothing waiting.
    core_->resume_sends_waiting_for_sign_in();
    EXPECT_EQ(starts(id), first_starts + 1);
}

struct BlockingRelease final : LockRelease {
    Locks take_locks() override {
        ++taken;
        return Locks{{kProject, {"e1", "e2"}}};
    }
    void release_all(const SendApi&, const Locks& locks, std::stop_token stop) override {
        released = locks;
        if (hang) {
            std::mutex m;
            std::condition_variable_any cv;
            std::unique_lock lock(m);
            cv.wait(lock, stop, [] { return false; });
            gave_up = stop.stop_requested();
        }
    }
    bool hang = false;
    std::atomic<int> taken{0};
    std::atomic<bool> gave_up{false};
    Locks released;
};

TEST_F(SessionTest, SignOut) {
    auto release = std::make_shared<BlockingRelease>();
    release->hang = true;
    shut_down(core_);
    auto c = config();
    c.lock_release = release;
    core_ = Core::create(std::move(c));
    sign_in();
    save_session();

    // The keychain refuses: nothing changes, the text is the keychain's.
    keychain_->fail_removes(true);
    auto refused = core_->sign_out();
    ASSERT_FALSE(refused.has_value());
    EXPECT_TRUE(refused.error().starts_with("Keychain: ")) << refused.error();
    EXPECT_TRUE(core_->st()->account.has_value());
    EXPECT_TRUE(has_session());
    // The release on an unreachable service was abandoned.
    EXPECT_TRUE(eventually([&] { return release->gave_up.load(); }));

    // A device sign-in in flight stops with the sign-out.
    keychain_->fail_removes(false);
    release->hang = false;
    core_->start_device_sign_in(auth::DeviceStart{"dc", "ABCD", "https://x", "https://x", 600, 1});
    ASSERT_TRUE(core_->sign_out().has_value());
    EXPECT_FALSE(has_session());
    EXPECT_FALSE(core_->st()->account.has_value());
    EXPECT_FALSE(core_->st()->signing_in.has_value());
    EXPECT_FALSE(core_->st()->sign_in_task.has_value());
    EXPECT_FALSE(keychain_->contains(session::kAccount));
    EXPECT_EQ(release->released, (LockRelease::Locks{{kProject, {"e1", "e2"}}}));
    EXPECT_EQ(release->taken, 2);
}

TEST_F(SessionTest, ASignOutDuringASlowRenewalStaysSignedOut) {
    save_session();
    ASSERT_TRUE(core_->restore_session());
    ASSERT_TRUE(has_session());
    // The next renewal takes WorkOS a while; the sign-out comes while it is in flight.
    auto slow = fault(testkit::FaultKind::Latency, "POST", "/user_management/authenticate");
    slow.ms = 1500;
    standin().add_fault(slow);
    const auto renewals = [&] {
        return standin().log().find("POST", "/user_management/authenticate").size();
    };
    const auto before = renewals();
    std::string access;
    {
        const std::scoped_lock held(core_->session()->lock);
        access = core_->session()->session->access();
    }
    std::jthread renewal([&] {
        core_->link_token()->refused(access);
        EXPECT_TRUE(core_->link_token()->token().has_value());
    });
    ASSERT_TRUE(eventually([&] { return renewals() > before; }));

    ASSERT_TRUE(core_->sign_out().has_value());
    renewal.join();
    EXPECT_FALSE(has_session());
    EXPECT_FALSE(keychain_->contains(session::kAccount));

    relaunch();
    EXPECT_FALSE(core_->restore_session());
    EXPECT_FALSE(has_session());
}

TEST_F(SessionTest, QuitSavesARenewedSessionTheKeychainRefused) {
    save_session();
    ASSERT_TRUE(core_->restore_session());
    std::string access;
    {
        const std::scoped_lock held(core_->session()->lock);
        access = core_->session()->session->access();
    }
    // Renewed with WorkOS, but the keychain said no: the rotated record lives in memory only.
    keychain_->fail_writes(true);
    core_->link_token()->refused(access);
    EXPECT_FALSE(core_->link_token()->token().has_value());
    std::string rotated;
    {
        const std::scoped_lock held(core_->session()->lock);
        ASSERT_TRUE(core_->session()->session->unsaved());
        rotated = core_->session()->session->stored().refresh_token;
    }
    EXPECT_NE(session::load(config().session).value()->refresh_token, rotated);

    keychain_->fail_writes(false);
    ASSERT_TRUE(core_->quit(0));
    ASSERT_TRUE(shell_->exited.wait({}));
    EXPECT_EQ(session::load(config().session).value()->refresh_token, rotated);
}

}  // namespace
}  // namespace tundro::core::testing
