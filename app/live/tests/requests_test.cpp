// Answers to the helper's requests against the stand-in: tree pages, read grants and their
// reuse, url answers, locks and their release, and Live on and off.
#include "app/live/tests/live_fixture.h"
#include "testkit/service.h"
#include "testkit/support.h"

namespace tundro::live::testing {
namespace {

// Has the form of a UUID because set_live refuses other ids, as a test further down shows.
constexpr const char* kProject = "5b0c6a9e-1d2f-4a3b-8c4d-5e6f7a8b9c0d";

class RequestsTest : public DriveTest {
  protected:
    void SetUp() override {
        DriveTest::SetUp();
        standin_ = testkit::start_standin(testkit::seed_with());
        ASSERT_NE(standin_, nullptr);
    }
    std::expected<SendApi, std::string> api() override { return testkit::api_of(*standin_); }

    void script(const std::string& action, int status, json body) {
        // The answer is tied to the action and not used up: it serves each later call with that
        // action until another script replaces it.
        standin_->state().write([&](json& model) {
            model["free"]["media_answers"][action] = {{"status", status},
                                                      {"body", std::move(body)}};
        });
    }
    void unscript(const std::string& action) {
        standin_->state().write([&](json& model) { model["free"]["media_answers"].erase(action); });
    }
    // Bodies of the media calls with this action, in order.
    std::vector<json> calls(std::string_view action) {
        std::vector<json> out;
        for (const auto& e : standin_->log().find("POST", "/functions/v1/media")) {
            // Parsing without exceptions turns a body that is not JSON into a value that is no
            // object, and such a body is skipped.
            auto body = json::parse(e.body, nullptr, false);
            // The log also holds the calls of earlier steps. Tests that call this twice compare
            // totals or subtract the count from before.
            if (body.is_object() && body.value("action", "") == action) out.push_back(body);
        }
        return out;
    }
    // Ids run from d0 and f0. File i is i bytes long, so f0 is empty, and its path is m/, the
    // project and its id; the answers about urls are built from that path.
    void entries(int folders, int files, const std::string& project = kProject) {
        for (int i = 0; i < folders; ++i) {
            standin_->state().insert("live_drive_entries", {{"project_id", project},
                                                            {"id", fmt::format("d{}", i)},
                                                            {"name", fmt::format("Folder {}", i)},
                                                            {"kind", "folder"}});
        }
        for (int i = 0; i < files; ++i) {
            standin_->state().insert("live_drive_entries",
                                     {{"project_id", project},
                                      {"id", fmt::format("f{}", i)},
                                      {"name", fmt::format("clip {}.mov", i)},
                                      {"kind", "file"},
                                      {"path", fmt::format("m/{}/f{}", project, i)},
                                      {"size_bytes", i}});
        }
    }
    void fail_media(std::uint64_t nth, int status = 500) {
        testkit::Fault f;
        f.kind = testkit::FaultKind::Status;
        f.method = "POST";
        f.path = "/functions/v1/media";
        // Counted from the moment the fault is added, not from the start of the test: after three
        // calls, a value of 2 hits the fifth. It strikes once.
        f.nth = nth;
        f.times = 1;
        f.status = status;
        standin_->add_fault(f);
    }

    // Outlives the drive: TearDown has stopped the tasks, which may still be calling the service,
    // before this is destroyed.
    std::unique_ptr<testkit::Standin> standin_;
};

TEST_F(RequestsTest, ATreeOf4500FilesGoesOutInThreeOperations) {
    entries(10, 4500);
    // The tree is fetched in full and then cut for the helper into operations of at most 2000
    // files. All ten folders travel in the first, and only the last one is marked done, which is
    // how the helper knows the listing is complete.
    drive().send_tree(7, kProject);
    const auto trees = helper->ops_named("tree");
    ASSERT_EQ(trees.size(), 3u);
    const std::size_t sizes[] = {2000, 2000, 500};
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(trees[i]["req"], 7);
        EXPECT_EQ(trees[i]["files"].size(), sizes[i]);
        EXPECT_EQ(trees[i]["folders"].size(), i == 0 ? 10u : 0u);
        EXPECT_EQ(trees[i]["done"], i == 2);
        EXPECT_FALSE(trees[i].contains("error"));
    }
    const auto pages = calls("live-drive-list");
    // The service is read in pages of 1000 entries: 10 folders and 4500 files make four full pages
    // and one of 510. The first call has no cursor, and each next one passes on the cursor it was
    // given.
    ASSERT_EQ(pages.size(), 5u);
    EXPECT_FALSE(pages[0].contains("cursor"));
    EXPECT_EQ(pages[0]["limit"], 1000);
    EXPECT_EQ(pages[1]["cursor"], "1000");
    // The tree is also kept in the main state, where later answers about single files find their
    // paths.
    EXPECT_EQ(main.lock()->drive.trees.at(kProject)->files.size(), 4500u);
}

TEST_F(RequestsTest, EntriesBecomeFoldersAndFilesByTheirFields) {
    // Six entries that differ in their fields. The file a is marked not ready, n has neither a
    // kind nor a path, and the last one has a number for its id; these three are left out without
    // failing the listing. An entry that says nothing about being ready, like b, counts as ready.
    script("live-drive-list", 200,
           {{"entries",
             {{{"id", "d"}, {"name", "D"}, {"kind", "folder"}, {"parent_id", nullptr}},
              {{"id", "a"}, {"name", "A"}, {"path", "m/a"}, {"ready", false}},
              {{"id", "b"},
               {"name", "B"},
               {"path", "x"},
               {"sha256", ""},
               {"etag", "e1"},
               {"parent_id", "d"},
               {"modified_at", "2026-01-01T00:00:00Z"}},
              {{"id", "c"},
               {"name", "C"},
               {"path", "m/c"},
               {"sha256", "s"},
               {"etag", "e"},
               {"ready", true},
               {"size_bytes", -1}},
              {{"id", "n"}, {"name", "N"}},
              {{"id", 5}, {"name", "bad"}, {"path", "m/x"}}}}});
    const auto tree = drive().list_tree(kProject);
    ASSERT_TRUE(tree) << tree.error().message();
    ASSERT_EQ((*tree)->folders.size(), 1u);
    ASSERT_EQ((*tree)->files.size(), 2u);
    // With the path x, b comes out as a document, while c with the path m/c is media. The empty
    // sha256 of b does not count as a version, so the etag e1 is used; c has both, and its sha256
    // wins.
    const auto& b = (*tree)->files[0];
    EXPECT_EQ(b.kind, "document");
    EXPECT_EQ(b.version, "e1");
    EXPECT_EQ(b.folder_id, "d");
    EXPECT_EQ(b.modified_at, 1767225600);
    const auto& c = (*tree)->files[1];
    EXPECT_EQ(c.kind, "media");
    EXPECT_EQ(c.version, "s");
    // The service said -1, which is no size, so the field stays empty.
    EXPECT_FALSE(c.size);
    EXPECT_EQ((*tree)->paths.at("c"), "m/c");
}

TEST_F(RequestsTest, AnEmptyProjectIsOneDoneOperation) {
    // The helper waits for an answer to request 3, so an empty project must still produce one
    // operation, with empty lists and marked done.
    drive().send_tree(3, kProject);
    const auto trees = helper->ops_named("tree");
    ASSERT_EQ(trees.size(), 1u);
    EXPECT_EQ(trees[0]["done"], true);
    EXPECT_TRUE(trees[0]["files"].empty());
    EXPECT_TRUE(trees[0]["folders"].empty());
}

TEST_F(RequestsTest, ACursorThatGoesNowhereFailsTheListingAndKeepsTheOldTree) {
    entries(0, 3);
    // A good listing first, so there is an old tree to keep.
    ASSERT_TRUE(drive().list_tree(kProject));
    // An empty cursor leads nowhere at once. With "again", the first page looks normal and the
    // second returns the cursor it was asked with. Without a check the listing would ask for that
    // page for ever.
    for (const char* cursor : {"", "again"}) {
        SCOPED_TRACE(cursor);
        script("live-drive-list", 200, {{"entries", json::array()}, {"next_cursor", cursor}});
        helper->clear();
        drive().send_tree(9, kProject);
        const auto trees = helper->ops_named("tree");
        ASSERT_EQ(trees.size(), 1u);
        // A failed listing is one operation that is done and has an error. The helper gets no
        // partial tree, and its request is closed.
        EXPECT_EQ(trees[0]["done"], true);
        EXPECT_EQ(trees[0]["error"], "Unexpected answer from ORVEL: live-drive-list: next_cursor");
        // The failed attempt must not replace the tree that was listed before.
        EXPECT_EQ(main.lock()->drive.trees.at(kProject)->files.size(), 3u);
    }
    EXPECT_EQ(
        state->logged("drive tree: Unexpected answer from ORVEL: live-drive-list: next_cursor"),
        2u);
}

TEST_F(RequestsTest, AGrantIsReusedOnlyWithMoreThanAMinuteLeft) {
    entries(0, 1);
    // The fake clock stands still between the two calls, so the time left is exactly the lifetime.
    // With 61 seconds the second call uses the stored grant, one fetch in all; with 60 it is too
    // short and is fetched again.
    for (const auto& [ttl, fetches] : std::vector<std::pair<int, std::size_t>>{{61, 1}, {60, 2}}) {
        SCOPED_TRACE(ttl);
        main.lock()->drive.grants.clear();
        // The log keeps the calls of the round before, so each round counts from here.
        const auto before = calls("live-drive-grant").size();
        script("live-drive-grant", 200,
               {{"base_url", "https://files.example/"}, {"ttl_seconds", ttl}});
        ASSERT_TRUE(drive().grant(kProject, false));
        ASSERT_TRUE(drive().grant(kProject, false));
        EXPECT_EQ(calls("live-drive-grant").size() - before, fetches);
    }
    // A refresh always fetches.
    const auto before = calls("live-drive-grant").size();
    ASSERT_TRUE(drive().grant(kProject, true));
    EXPECT_EQ(calls("live-drive-grant").size() - before, 1u);
}

TEST_F(RequestsTest, GrantAddressesMustBeHttpsFolders) {
    // The lifetime comes from ttl_seconds, or from expires_at, here 30 seconds after the fake
    // clock's start, or is 900 seconds when neither is given. An address is refused when it is not
    // https, does not end in a slash, is not text or is missing.
    const struct {
        json body;
        std::optional<std::int64_t> expires_in;  // none: refused
    } cases[] = {
        {{{"base_url", "https://files.example/p/"}, {"ttl_seconds", 300}}, 300},
        {{{"base_url", "https://files.example/p/"}}, 900},
        {{{"base_url", "https://files.example/p/"}, {"expires_at", "2027-01-15T08:00:30Z"}}, 30},
        {{{"base_url", "http://files.example/p/"}}, std::nullopt},
        {{{"base_url", "https://files.example/p"}}, std::nullopt},
        {{{"base_url", 5}}, std::nullopt},
        {json::object(), std::nullopt},
    };
    entries(0, 1);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body.dump());
        // A grant left from the case before would be reused, and the new answer never read.
        main.lock()->drive.grants.clear();
        script("live-drive-grant", 200, c.body);
        helper->clear();
        drive().send_url(4, kProject, "f0", false);
        const auto urls = helper->ops_named("url");
        ASSERT_EQ(urls.size(), 1u);
        if (c.expires_in) {
            // The file's path is put straight after the address, which is why the address has to
            // end in a slash.
            EXPECT_EQ(urls[0]["url"],
                      c.body["base_url"].get<std::string>() + "m/" + kProject + "/f0");
            EXPECT_EQ(urls[0]["expires_in"], *c.expires_in);
            EXPECT_FALSE(urls[0].contains("size"));
        } else {
            EXPECT_EQ(urls[0]["error"], "Unexpected answer from ORVEL: live-drive-grant: base_url");
            // A bad grant says nothing about the file itself, so the code is the one for passing
            // trouble and not "gone".
            EXPECT_EQ(urls[0]["code"], "transient");
            EXPECT_FALSE(urls[0].contains("url"));
        }
    }
}

TEST_F(RequestsTest, AFileInNoListingIsGone) {
    entries(0, 1);
    // The grant is good, so the failure can only come from looking up the file.
    script("live-drive-grant", 200, {{"base_url", "https://files.example/"}});
    drive().send_url(4, kProject, "nope", false);
    const auto urls = helper->ops_named("url");
    ASSERT_EQ(urls.size(), 1u);
    EXPECT_EQ(urls[0]["error"], "ORVEL no longer has this upload.");
    EXPECT_EQ(urls[0]["code"], "gone");
    EXPECT_EQ(calls("live-drive-list").size(), 1u);  // listed once more before giving up
}

TEST(UrlCodes, EachRefusalHasItsCode) {
    using K = SendErrorKinds;
    // The same error is named differently for the two requests. Trouble at the service is
    // "transient" for a url but "offline" for a lock. A refusal with 403, 404 or 409 means the
    // file is gone when a url was asked for, and other refusals are transient, while for a lock
    // the status makes no difference.
    const struct {
        SendError error;
        const char* url;
        const char* lock;
    } cases[] = {
        {SendError(K::Forbidden{}), "gone", "error"},
        {SendError(K::SignInNeeded{}), "signed_out", "signed_out"},
        {SendError(K::AssetNotFound{}), "gone", "not_found"},
        {SendError(K::NoConnection{}), "offline", "offline"},
        {SendError(K::ServiceTrouble{503, ""}), "transient", "offline"},
        {SendError(K::Refused{403, "x"}), "gone", "error"},
        {SendError(K::Refused{404, "x"}), "gone", "error"},
        {SendError(K::Refused{409, "x"}), "gone", "error"},
        {SendError(K::Refused{405, "x"}), "transient", "error"},
        {SendError(K::Refused{408, "x"}), "transient", "error"},
        {SendError(K::Refused{400, "x"}), "transient", "error"},
        {SendError(K::Unexpected{"x"}), "transient", "error"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(url_code(c.error), c.url) << c.error.message();
        EXPECT_EQ(lock_code(c.error), c.lock) << c.error.message();
    }
}

TEST_F(RequestsTest, LocksAreTakenRecordedOrNamedWhenSomeoneElseHasThem) {
    // The service names another entry on purpose of the check below: the answer to the helper must
    // carry f1, the entry it asked about.
    script(
        "live-drive-lock", 200,
        {{"lock", {{"entry_id", "other"}, {"user_id", "u"}, {"user_name", "Me"}, {"since", 5}}}});
    drive().answer_lock(1, kProject, "f1");
    auto answer = helper->ops_named("lock").back();
    EXPECT_EQ(answer["ok"], true);
    EXPECT_EQ(answer["lock"]["entry_id"], "f1");
    // The lock was granted to this device, so it is marked as its own even though the service's
    // answer has no such field.
    EXPECT_EQ(answer["lock"]["mine"], true);
    EXPECT_EQ(answer["lock"]["user_name"], "Me");
    // Held locks are remembered so that they can be given back later, at sign-out for example.
    EXPECT_TRUE(main.lock()->drive.held_locks.at(kProject).contains("f1"));
    const auto sent = calls("live-drive-lock").back();
    EXPECT_EQ(sent["entryId"], "f1");
    EXPECT_EQ(sent["deviceId"], drive().device_id());

    // The refusal names the holder but gives no times.
    script("live-drive-lock", 409, {{"error", "locked"}, {"lock", {{"user_name", "Bo"}}}});
    drive().answer_lock(2, kProject, "f2");
    answer = helper->ops_named("lock").back();
    EXPECT_EQ(answer["ok"], false);
    EXPECT_EQ(answer["code"], "locked");
    EXPECT_EQ(answer["lock"]["user_name"], "Bo");
    // Missing times are filled in, so the helper always sees a lock that ends: 120 seconds after
    // it began.
    EXPECT_EQ(answer["lock"]["expires_at"].get<std::int64_t>() -
                  answer["lock"]["since"].get<std::int64_t>(),
              120);
    // The project's set exists because f1 is in it; the refused f2 must not join it, or it would
    // later be released as if held.
    EXPECT_FALSE(main.lock()->drive.held_locks.at(kProject).contains("f2"));

    script("live-drive-locks", 200, {{"locks", {{{"entry_id", "f1"}, {"user_name", "Bo"}}}}});
    drive().answer_locks(3, kProject);
    answer = helper->ops_named("locks").back();
    EXPECT_EQ(answer["locks"].size(), 1u);
    EXPECT_FALSE(answer.contains("error"));
    // A field of the wrong type still gets the helper an answer: an empty list together with the
    // error.
    script("live-drive-locks", 200, {{"locks", "nope"}});
    drive().answer_locks(4, kProject);
    answer = helper->ops_named("locks").back();
    EXPECT_TRUE(answer["locks"].empty());
    EXPECT_EQ(answer["error"], "Unexpected answer from ORVEL: live-drive-locks: locks");
}

TEST_F(RequestsTest, UnlockGoesIn200sAndStopsAtAFailedBatch) {
    // Three digits keep the ids easy to follow: index 400 is f400, the first id of the third
    // batch.
    std::vector<std::string> ids;
    for (int i = 0; i < 450; ++i)
        ids.push_back(fmt::format("f{:03}", i));
    const auto api_client = testkit::api_of(*standin_);
    auto released = release_locks(api_client, kProject, ids, "dev");
    ASSERT_TRUE(released);
    // The result is the sum over the batches, 200 + 200 + 50.
    EXPECT_EQ(*released, 450u);
    auto sent = calls("live-drive-unlock");
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[0]["entryIds"].size(), 200u);
    EXPECT_EQ(sent[1]["entryIds"].size(), 200u);
    EXPECT_EQ(sent[2]["entryIds"].size(), 50u);
    EXPECT_EQ(sent[2]["entryIds"][0], "f400");

    fail_media(2);  // the second call of the next round
    EXPECT_FALSE(release_locks(api_client, kProject, ids, "dev"));
    // Three calls from the first round and two from this one. The failed batch is not repeated and
    // the third is never sent.
    EXPECT_EQ(calls("live-drive-unlock").size(), 5u);
    // An empty list is a success with 0 released and makes no call, so the total stays at 5.
    EXPECT_EQ(release_locks(api_client, kProject, {}, "dev").value(), 0u);
    EXPECT_EQ(calls("live-drive-unlock").size(), 5u);
}

TEST_F(RequestsTest, SignOutReleasesEveryHeldLockAndEmptiesTheSet) {
    {
        auto m = main.lock();
        for (int i = 0; i < 450; ++i)
            m->drive.held_locks["p1"].insert(fmt::format("f{}", i));
        // The index alone creates an empty set for p2. It needs no call to the service, but it has
        // to be gone afterwards as well.
        m->drive.held_locks["p2"];
    }
    drive().release_all_locks();
    EXPECT_TRUE(main.lock()->drive.held_locks.empty());
    const auto sent = calls("live-drive-unlock");
    // 450 locks in batches of 200 give three calls, all for p1.
    ASSERT_EQ(sent.size(), 3u);
    for (const auto& s : sent)
        EXPECT_EQ(s["projectId"], "p1");
}

TEST_F(RequestsTest, SignOutGivesUpOnAStuckServiceWithinItsLimit) {
    main.lock()->drive.held_locks["p1"] = {"f1"};
    testkit::Fault f;
    f.kind = testkit::FaultKind::Latency;
    f.method = "POST";
    f.path = "/functions/v1/media";
    // Each call would hang for a minute, far over the limit of 300 ms given below.
    f.ms = 60000;
    f.times = 5;
    standin_->add_fault(f);
    // Measured in real time, because the fake clock would not show a call that hangs.
    const auto started = std::chrono::steady_clock::now();
    drive().release_all_locks(300ms);
    // Generous bound: the call stalls for far longer than this.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
    // The locks are forgotten although the service did not confirm them, so a stuck service cannot
    // hold up signing out.
    EXPECT_TRUE(main.lock()->drive.held_locks.empty());
}

TEST_F(RequestsTest, ReleaseLocksForgetsThemAndTellsTheService) {
    main.lock()->drive.held_locks["p1"] = {"a", "b"};
    drive().release_locks("p1", {"a"});
    // Only the named lock is dropped; b is still held and must stay in the set.
    EXPECT_EQ(main.lock()->drive.held_locks.at("p1"), (std::set<std::string>{"b"}));
    EXPECT_EQ(calls("live-drive-unlock").back()["entryIds"], json({"a"}));
}

class LiveSwitchTest : public RequestsTest {
  protected:
    void SetUp() override {
        RequestsTest::SetUp();
        // The service needs the project to switch it, and the list in the main state gives the
        // title that the error sentences use.
        standin_->state().insert(
            "projects",
            {{"id", kProject}, {"organization_id", testkit::kOrg}, {"title", "Feature"}});
        main.lock()->projects = std::vector<library::ProjectRow>{{kProject, "Feature", 0}};
    }
    std::size_t rpcs() {
        // The calls that switch Live on or off at the service. A count of 0 shows that a refusal
        // was made before the service was asked.
        return standin_->log().find("POST", "/rest/v1/rpc/set_project_live_storage").size();
    }
};

TEST_F(LiveSwitchTest, TurningOffWithPendingChangesIsRefused) {
    drive::ProjectStatus status;
    status.project_id = kProject;
    // A status with changes still to go up is enough to refuse: no unmount is tried and the
    // service is not asked.
    status.pending_changes = 3;
    main.lock()->drive.statuses[kProject] = status;
    EXPECT_EQ(drive().set_live(kProject, false).error(),
              "Feature has changes still going up. Turn Live off once they're up.");
    EXPECT_EQ(rpcs(), 0u);
    EXPECT_TRUE(helper->ops().empty());
}

TEST_F(LiveSwitchTest, TurningOffAMountedProjectUnmountsAndUnpinsFirst) {
    // set_live waits for the helper's answer to the unmount, so the helper has to give one.
    helper->unmounts = FakeHelper::Unmounts::unmounted;
    main.lock()->drive.mounts[kProject] = "/m/Feature";
    main.lock()->drive.wanted[kProject] = "Feature";
    ASSERT_TRUE(drive().set_live(kProject, false));
    const auto ops = helper->ops();
    // The unmount comes first and is not forced, so files in use can still stop the switch. The
    // pin with no ids and "on" false then ends keeping the project offline. No cache removal
    // follows, since the drive does not count the helper as started here.
    ASSERT_EQ(ops.size(), 2u);
    EXPECT_EQ(ops[0]["op"], "unmount");
    EXPECT_EQ(ops[0]["force"], false);
    EXPECT_EQ(ops[1]["op"], "pin");
    EXPECT_TRUE(ops[1]["ids"].empty());
    EXPECT_EQ(ops[1]["on"], false);
    EXPECT_EQ(rpcs(), 1u);
    // The project list is loaded again after the switch, so the new state shows.
    EXPECT_EQ(state->refreshes, 1);
    const auto m = main.lock();
    EXPECT_FALSE(m->drive.wanted.contains(kProject));
    EXPECT_TRUE(m->live_states.empty());
}

// Once it is off and unmounted, the helper removes what it cached of the project; a switch the
// service refused leaves the cache, as the project stays Live.
TEST_F(LiveSwitchTest, TurningOffRemovesTheProjectsCacheOnceItIsOff) {
    helper->unmounts = FakeHelper::Unmounts::unmounted;
    // Marks the helper as started without sending a start, so the operations counted below are
    // just those of the switch.
    main.lock()->drive.started = "org";
    main.lock()->drive.mounts[kProject] = "/m/Feature";
    testkit::Fault f;
    f.kind = testkit::FaultKind::CloseBeforeHeaders;
    f.method = "POST";
    f.path = "/rest/v1/rpc/set_project_live_storage";
    // The connection for the switch keeps being closed until the faults are cleared below.
    f.times = 0;
    standin_->add_fault(f);
    ASSERT_FALSE(drive().set_live(kProject, false));
    // The unmount had already gone through when the service failed and is not undone. That is why
    // the second attempt finds nothing mounted.
    EXPECT_EQ(helper->count("unmount"), 1u);
    EXPECT_EQ(helper->count("clear_cache"), 0u);

    standin_->clear_faults();
    helper->clear();
    ASSERT_TRUE(drive().set_live(kProject, false));
    const auto ops = helper->ops();
    ASSERT_EQ(ops.size(), 1u);  // not mounted any more: no unmount, no pin
    EXPECT_EQ(ops[0]["op"], "clear_cache");
    EXPECT_EQ(ops[0]["project_id"], kProject);
}

TEST_F(LiveSwitchTest, TurningOffAProjectInUseIsRefusedAndLeavesItLiveAndMounted) {
    helper->unmounts = FakeHelper::Unmounts::busy;
    main.lock()->drive.mounts[kProject] = "/m/Feature";
    main.lock()->drive.wanted[kProject] = "Feature";
    // The helper's refusal ends the switch at its first step, and its own sentence is returned
    // unchanged.
    const auto off = drive().set_live(kProject, false);
    ASSERT_FALSE(off.has_value());
    EXPECT_EQ(off.error(), FakeHelper::kBusy);
    // The service is asked after the unmount, so a refused unmount leaves the project Live there.
    EXPECT_EQ(rpcs(), 0u);
    EXPECT_EQ(helper->count("unmount"), 1u);
    EXPECT_EQ(helper->count("pin"), 0u);  // still kept offline as it was
    const auto m = main.lock();
    EXPECT_TRUE(m->drive.mounts.contains(kProject));
    EXPECT_EQ(m->drive.wanted.at(kProject), "Feature");  // a restart mounts it again
    EXPECT_TRUE(m->live_states.empty());
}

TEST_F(LiveSwitchTest, PendingChangesOutliveAHelpersExitUntilItReportsAgain) {
    // A real start gives the helper a process number, which the exit event below has to match.
    ASSERT_TRUE(drive().ensure_started());
    drive::ProjectStatus status;
    status.project_id = kProject;
    status.pending_changes = 2;
    status.open_by_others.push_back({"a.mov", kProject, "Feature", "Bo", 1, "f1"});
    helper->emit(drive::DriveEvent::Status{status});
    // The channel keeps its order, so the status has been applied by the time the exit is handled.
    helper->emit(drive::DriveEvent::Exited{helper->process_});
    // Polls for at most 30 seconds, as the events are handled on the drive's own task.
    for (int i = 0; i < 3000 && state->logged("drive: the helper exited") == 0; ++i)
        std::this_thread::sleep_for(10ms);
    ASSERT_EQ(state->logged("drive: the helper exited"), 1u);

    // The saves are still in the helper's hands while it restarts.
    EXPECT_FALSE(drive().idle_for_restart());
    // The count of 2 from the old process still holds, so turning Live off is refused as if the
    // helper were running.
    const auto off = drive().set_live(kProject, false);
    ASSERT_FALSE(off.has_value());
    EXPECT_EQ(off.error(), "Feature has changes still going up. Turn Live off once they're up.");
    // Unlike the pending changes, the files others have open are dropped at the exit: they are
    // only known while a helper reports them.
    EXPECT_TRUE(main.lock()->drive.statuses.at(kProject).open_by_others.empty());

    // The new helper's report replaces it.
    status.pending_changes = 0;
    // The report is for the same project with 0 changes, so it lifts both refusals.
    helper->emit(drive::DriveEvent::Status{status});
    for (int i = 0; i < 3000 && !drive().idle_for_restart(); ++i)
        std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(drive().idle_for_restart());
    EXPECT_TRUE(drive().set_live(kProject, false));
}

TEST_F(LiveSwitchTest, TurningOffAnUnmountedProjectOnlyAsksTheService) {
    ASSERT_TRUE(drive().set_live(kProject, false));
    // Nothing is mounted and no helper was started, so it is not started just to clear a cache.
    EXPECT_TRUE(helper->ops().empty());
    EXPECT_EQ(rpcs(), 1u);
}

TEST_F(LiveSwitchTest, TurningOnMountsWhenAHelperIsInstalled) {
    // The refresh would load the summary; here it is in place already.
    live({{kProject, "Feature"}});
    // Switching on ends with a mount, which finds the project in the summary put in place above.
    ASSERT_TRUE(drive().set_live(kProject, true));
    EXPECT_EQ(helper->count("mount"), 1u);
    EXPECT_EQ(main.lock()->drive.wanted.at(kProject), "Feature");

    // Without a helper the switch still succeeds at the service; the mount is left out and is no
    // error.
    helper->installed_ = false;
    helper->clear();
    main.lock()->drive.wanted.clear();
    ASSERT_TRUE(drive().set_live(kProject, true));
    EXPECT_TRUE(helper->ops().empty());
}

TEST_F(LiveSwitchTest, FailuresGiveTheirSentenceAndClearTheTransition) {
    testkit::Fault f;
    // A connection closed before any answer counts as no connection, not as trouble at the
    // service.
    f.kind = testkit::FaultKind::CloseBeforeHeaders;
    f.method = "POST";
    f.path = "/rest/v1/rpc/set_project_live_storage";
    f.times = 5;
    standin_->add_fault(f);
    EXPECT_EQ(drive().set_live(kProject, true).error(),
              "No connection. Try again once you're back online.");
    // The mark that a switch is under way must go after a failure too, or the project would seem
    // to be switching for ever.
    EXPECT_TRUE(main.lock()->live_states.empty());
    EXPECT_EQ(state->refreshes, 0);

    // The person gets the general sentence, while the log line has the detail that the id was the
    // cause.
    EXPECT_EQ(drive().set_live("not-a-uuid", true).error(),
              "ORVEL is having trouble right now. Try again in a few minutes.");
    EXPECT_EQ(state->logged("set live: Unexpected answer from ORVEL: an id"), 1u);
}

TEST_F(LiveSwitchTest, RetryMountsALiveProjectOrTurnsLiveOn) {
    live({{kProject, "Feature"}});
    main.lock()->drive.mounts[kProject] = "/m/Feature";
    main.lock()->live_errors[kProject] = "old";
    // The project is Live and mounted already, so a retry only clears its old error: no mount is
    // sent and the service is not asked.
    ASSERT_TRUE(drive().retry_live(kProject));
    EXPECT_FALSE(main.lock()->live_errors.contains(kProject));
    EXPECT_EQ(helper->count("mount"), 0u);
    EXPECT_EQ(rpcs(), 0u);

    // With no summary loaded the project is not known to be Live, so the same call goes through
    // the switch at the service.
    main.lock()->live.reset();
    ASSERT_TRUE(drive().retry_live(kProject));
    EXPECT_EQ(rpcs(), 1u);
}

}  // namespace
}  // namespace tundro::live::testing
