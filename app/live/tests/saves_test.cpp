// Files saved in the drive against the stand-in: which branch a save takes, what it answers the
// helper, the folders it makes, the lock it takes, what a video's transfer answers and how a
// document's row is written.
#include "app/live/tests/saves_fixture.h"

namespace tundro::live::testing {
namespace {

// 256 × 1024³ bytes. The cases below sit one byte under it, on it and one byte over it: a video of
// exactly this size still goes to a library upload, and one byte more makes it a document.
constexpr std::uint64_t kGiB256 = 274'877'906'944;
// The placeholder takes the package folder's own name and not the whole saved path, so
// "a/Trip.PhotosLibrary/x/y.jpg" is answered with "Trip.PhotosLibrary".
constexpr std::string_view kPackage =
    "{} is a folder of files (a library or package). ORVEL keeps single files: export from it, "
    "or zip it and save the zip to the drive.";

// All cases run against one core and one call log, so each compares counts from before and after
// its own save. That is also why the second video is answered with asset-2.
TEST_F(SavesTest, EachSaveTakesTheBranchItsPathAndSizeGive) {
    keep_tree();
    // Documents are refused at the storage, so a large one costs no bytes.
    script("file-upload", 403, {{"error", "forbidden"}});
    struct Case {
        std::string rel_path;
        std::uint64_t size;
        std::string answer;
        bool video;     // handed to a library upload
        // Counts the attempt, not a success: the storage refuses with 403, yet the "file-upload"
        // call is still in the log and shows which branch was taken.
        bool document;  // stored as a document
    };
    const std::string refused = "Failed: Only a manager of this project can send to it.";
    // A package folder is found at the top or deeper in the path, and it wins over the ending of
    // the file inside it, so a .mov in an .fcpbundle is not uploaded. "CLIP.MOV" shows that the
    // video ending matches in capitals too, and "no extension" that a name without an ending is
    // stored as a document.
    const std::vector<Case> cases = {
        {"Edit.fcpbundle/Media/clip.mov", 10,
         "Failed: " + fmt::format(fmt::runtime(kPackage), "Edit.fcpbundle"), false, false},
        {"a/Trip.PhotosLibrary/x/y.jpg", 10,
         "Failed: " + fmt::format(fmt::runtime(kPackage), "Trip.PhotosLibrary"), false, false},
        {"clip.mov", kGiB256 - 1, "Uploaded asset-1 version-1", true, false},
        {"CLIP.MOV", kGiB256, "Uploaded asset-2 version-2", true, false},
        {"big.mov", kGiB256 + 1, refused, false, true},
        {"notes.txt", 5, refused, false, true},
        {"no extension", 5, refused, false, true},
    };
    for (const auto& c : cases) {
        const auto uploads = core->uploads();
        const auto stored = media_calls("file-upload").size();
        // The local file is made from "f" in every case, so the branch can come only from the
        // saved path and the size, never from a local ending.
        const auto path = local("f", c.size);
        auto answer = saves().drive_upload(saved(c.rel_path, path));
        EXPECT_EQ(outcome(answer), c.answer) << c.rel_path;
        EXPECT_EQ(core->uploads(), uploads + (c.video ? 1 : 0)) << c.rel_path;
        EXPECT_EQ(media_calls("file-upload").size(), stored + (c.document ? 1 : 0)) << c.rel_path;
        if (c.video) {
            // Uploads are indexed from zero, so the count taken before the save is the index of
            // the upload it added.
            const auto up = core->upload(uploads);
            // Stops the test here if the list is empty, because the lines below read files[0].
            ASSERT_EQ(up.files.size(), 1u);
            EXPECT_EQ(up.files[0].size, c.size);
            EXPECT_EQ(up.files[0].rel_path, c.rel_path);
            EXPECT_EQ(up.files[0].name, c.rel_path);
            EXPECT_EQ(up.files[0].folder_path, "");
            EXPECT_FALSE(up.files[0].growing);
            EXPECT_EQ(up.files[0].local_path, path);
            EXPECT_EQ(up.upload.workspace_id, testkit::kOrg);
            EXPECT_EQ(up.upload.project_name, "Dailies");
            // A file at the top level has no folder to be named after, so the display name is the
            // project's and the base folder stays empty. A save into "a/b" shows that folder path
            // instead, as the folder chain test checks.
            EXPECT_EQ(up.upload.display_name, "Dailies");
            EXPECT_EQ(up.upload.base_folder_id, std::nullopt);
            EXPECT_EQ(up.upload.asset_id, std::nullopt);
            EXPECT_EQ(up.upload.device_id, drive().device_id());
        }
    }
}

// The three obstacles get different kinds of answer: a file that is gone is a failure, while a
// missing sign-in and a quitting app are retries, since the same save can still succeed later.
TEST_F(SavesTest, WithoutAClientOrAFileOrACoreTheSaveSaysSoAndCallsNothing) {
    keep_tree();
    // Taken once and compared after both saves, so neither the missing file nor the missing client
    // may cost a single service call.
    const auto before = service_calls();
    EXPECT_EQ(outcome(saves().drive_upload(saved("x.mov", (files_ / "missing").string()))),
              "Failed: The saved file is gone.");
    // The file exists this time, so the answer can come only from the missing client.
    service_ = false;
    EXPECT_EQ(outcome(saves().drive_upload(saved("x.mov", local("x")))),
              "Retry: Sign in to ORVEL Tundro to keep going.");
    EXPECT_EQ(service_calls(), before);
    EXPECT_EQ(core->uploads(), 0u);

    // The core is gone: the uploader answers at once.
    service_ = true;
    // The uploader is handed this token beside the saves object. Dropping the test's reference
    // further down is what makes it answer that the app is quitting, although the saves object and
    // the core are both still there.
    auto life = std::make_shared<int>(0);
    CoreUploader uploader(std::make_shared<Saves>(drive_, main, core->host(core)), life);
    EXPECT_EQ(outcome(uploader.upload(saved("x.mov", local("x")), {})),
              "Uploaded asset-1 version-1");
    life.reset();
    EXPECT_EQ(outcome(uploader.upload(saved("y.mov", local("y")), {})),
              "Retry: ORVEL Tundro is quitting.");
    // The one upload is x.mov from before the token went; y.mov never reached the core.
    EXPECT_EQ(core->uploads(), 1u);
}

// The kept tree already knows "a" as kFolderA but not "b", so a save to a/b/c.mov has to make
// exactly one folder, with "a" as its parent.
TEST_F(SavesTest, APartlyKnownFolderChainMakesOnlyTheMissingFoldersOnce) {
    keep_tree();
    ASSERT_EQ(outcome(saves().drive_upload(saved("a/b/c.mov", local("c")))),
              "Uploaded asset-1 version-1");
    auto folders = standin_->state().rows("project_folders");
    ASSERT_EQ(folders.size(), 1u);
    EXPECT_EQ(folders[0]["name"], "b");
    EXPECT_EQ(folders[0]["parent_folder_id"], kFolderA);
    EXPECT_EQ(folders[0]["created_by"], testkit::kUser);
    // The id is given by the service when the row is made, so the test reads it back and then
    // expects the same id in the upload and in the kept tree.
    const std::string b = folders[0]["id"];
    auto up = core->upload(0);
    EXPECT_EQ(up.upload.base_folder_id, b);
    EXPECT_EQ(up.upload.display_name, "a/b");
    // The folders are already expressed by the base folder id, so the path within the upload
    // shrinks from "a/b/c.mov" to "c.mov".
    EXPECT_EQ(up.files[0].rel_path, "c.mov");
    // The kept tree knows b now, so the next save into it makes nothing.
    EXPECT_EQ(main.lock()->drive.trees.at(kSaveProject)->folder_ids().at("a/b"), b);
    ASSERT_EQ(outcome(saves().drive_upload(saved("a/b/d.mov", local("d")))),
              "Uploaded asset-2 version-2");
    // Still the one row from the first save: the second found "b" in the kept tree and did not
    // post it again.
    EXPECT_EQ(standin_->state().rows("project_folders").size(), 1u);
    EXPECT_EQ(core->upload(1).upload.base_folder_id, b);

    // A folder the service refuses to make fails the save through its refusal.
    testkit::Fault f;
    f.method = "POST";
    f.path = "/rest/v1/project_folders";
    f.status = 503;
    standin_->add_fault(f);
    EXPECT_EQ(outcome(saves().drive_upload(saved("z/e.mov", local("e")))),
              "Retry: ORVEL is having trouble right now. Try again in a few minutes.");
    EXPECT_EQ(core->uploads(), 2u);
}

// Two saves into the same project cost one listing: the first fetches the tree and keeps it, the
// second resolves its folder from what was kept.
TEST_F(SavesTest, WithoutAKeptTreeTheTreeIsListedAndKept) {
    // The folder exists only in the drive's listing and not in project_folders. That the table is
    // still empty afterwards shows the base folder id came from the listing and that no folder was
    // made.
    standin_->state().insert(
        "live_drive_entries",
        {{"project_id", kSaveProject}, {"id", kFolderA}, {"name", "a"}, {"kind", "folder"}});
    ASSERT_EQ(outcome(saves().drive_upload(saved("a/x.mov", local("x")))),
              "Uploaded asset-1 version-1");
    EXPECT_EQ(core->upload(0).upload.base_folder_id, kFolderA);
    EXPECT_TRUE(main.lock()->drive.trees.contains(kSaveProject));
    EXPECT_TRUE(standin_->state().rows("project_folders").empty());
    ASSERT_EQ(outcome(saves().drive_upload(saved("a/y.mov", local("y")))),
              "Uploaded asset-2 version-2");
    EXPECT_EQ(media_calls("live-drive-list").size(), 1u);
}

// A save that replaces a file asks for the lock on it first. A lock held by someone else or a
// passing trouble stops the save before the upload, while a plain refusal of the lock is logged
// and the save goes on without it.
TEST_F(SavesTest, TheLockOnTheReplacedFileDecidesWhetherTheSaveGoesOn) {
    keep_tree();
    struct Case {
        int status;
        json body;
        // Compared as a prefix, since the asset and version numbers after "Uploaded" depend on how
        // many cases have uploaded before.
        std::string answer;
        bool uploads;
        bool held;
        std::string logged;
    };
    // The holder's name comes from the lock's user_name when the answer has one, and otherwise
    // from the message: "Bo is editing this file." gives "Bo". A 403 means the user may not lock,
    // which does not have to mean that the upload is refused, so that case uploads with nothing
    // held.
    const std::vector<Case> cases = {
        {200, {{"lock", {{"user_name", "Me"}}}}, "Uploaded", true, true, ""},
        {409,
         {{"error", "locked"}, {"message", "Bo is editing this file."}},
         "Locked: Bo",
         false,
         false,
         ""},
        {409,
         {{"error", "locked"}, {"lock", {{"user_name", "Ana Lu"}}}},
         "Locked: Ana Lu",
         false,
         false,
         ""},
        {503,
         {{"error", "x"}},
         "Retry: ORVEL is having trouble right now. Try again in a few minutes.",
         false,
         false,
         ""},
        {429,
         {{"error", "too_many_uploads"}},
         "Retry: Waiting for another upload to finish.",
         false,
         false,
         ""},
        {403,
         {{"error", "forbidden"}},
         "Uploaded",
         true,
         false,
         "drive lock before a save: Only a manager of this project can send to it."},
    };
    for (const auto& c : cases) {
        // The first case leaves kMediaFile held. Without this the later cases would find that old
        // lock and the check on held would say nothing about their own answer.
        main.lock()->drive.held_locks.clear();
        script("live-drive-lock", c.status, c.body);
        const auto uploads = core->uploads();
        const auto locks = media_calls("live-drive-lock").size();
        auto s = saved("a/take.mov", local("take"));
        // By their use in these tests the four values are the replaced path, its version, its
        // asset id and its file id. The lock is asked for by the file id, so it works here without
        // an asset id.
        s.replaces = drive::SavedReplaces{"a/take.mov", "v1", std::nullopt, kMediaFile};
        const auto answer = outcome(saves().drive_upload(s));
        EXPECT_TRUE(answer.starts_with(c.answer)) << answer << " for " << c.status;
        EXPECT_EQ(core->uploads(), uploads + (c.uploads ? 1 : 0)) << c.status;
        // Indexing the map adds an empty set when the project has no entry, so cases that hold
        // nothing can be checked the same way. The entry is cleared at the next round.
        EXPECT_EQ(main.lock()->drive.held_locks[kSaveProject].contains(kMediaFile), c.held);
        const auto sent = media_calls("live-drive-lock");
        // Exactly one more lock call per save: even after a 503 or 429 the save does not ask again
        // by itself but hands the retry back to the drive.
        ASSERT_EQ(sent.size(), locks + 1);
        EXPECT_EQ(sent.back()["entryId"], kMediaFile);
        EXPECT_EQ(sent.back()["projectId"], kSaveProject);
        EXPECT_EQ(sent.back()["deviceId"], drive().device_id());
        if (!c.logged.empty()) {
            // The line may land in the state's log or in the core's, so both are counted and the
            // sum must be one.
            EXPECT_EQ(std::ranges::count(state->log_lines(), c.logged) +
                          std::ranges::count(core->log_lines(), c.logged),
                      1)
                << c.logged;
        }
    }
    // Without a file id nothing is locked, even with an asset id.
    const auto locks = media_calls("live-drive-lock").size();
    auto s = saved("a/take.mov", local("take"));
    // The last value, the file id, is empty while the asset id is set. The save must upload
    // without a single lock call.
    s.replaces = drive::SavedReplaces{"a/take.mov", "v1", "some-asset", ""};
    EXPECT_TRUE(outcome(saves().drive_upload(s)).starts_with("Uploaded"));
    EXPECT_EQ(media_calls("live-drive-lock").size(), locks);
}

// Checks where the target asset comes from: an asset id that is not a "doc:" one is used as given,
// otherwise the replaced file id is looked up, and with neither the video becomes a new asset.
TEST_F(SavesTest, AVideoBecomesAVersionOfTheAssetItReplaces) {
    keep_tree();
    // Grants the lock in every case, so the lock step cannot stop a save and hide the choice of
    // the asset.
    script("live-drive-lock", 200, json::object());
    const std::string revision = "7e7e7e7e-1111-4222-8333-777777777777";
    const std::string asset = "a5a5a5a5-1111-4222-8333-888888888888";
    // These two rows are the chain the lookup follows: the file id finds the media asset, its
    // revision_id finds the revision, and that row's asset_id is the answer.
    standin_->state().insert("media_assets", {{"id", kMediaFile}, {"revision_id", revision}});
    standin_->state().insert("deliverable_revisions", {{"id", revision}, {"asset_id", asset}});
    struct Case {
        std::optional<std::string> asset_id;
        std::string file_id;
        std::optional<std::string> target;
    };
    // "given-asset" wins even though kMediaFile would lead to another asset, and it is passed on
    // as it stands.
    const std::vector<Case> cases = {
        {"given-asset", kMediaFile, "given-asset"},
        // A "doc:" id is no review asset: the replaced entry decides.
        {"doc:" + std::string(kDocFile), kMediaFile, asset},
        {std::nullopt, kMediaFile, asset},
        // A document entry is no review asset either.
        {std::nullopt, kDocFile, std::nullopt},
        {std::nullopt, "", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto n = core->uploads();
        auto s = saved("a/take.mov", local("take"));
        s.replaces = drive::SavedReplaces{"a/take.mov", "v1", c.asset_id, c.file_id};
        EXPECT_TRUE(outcome(saves().drive_upload(s)).starts_with("Uploaded"));
        ASSERT_EQ(core->uploads(), n + 1);
        EXPECT_EQ(core->upload(n).upload.asset_id, c.target) << c.file_id;
    }
    // A file id that is not a UUID asks nothing.
    const auto reads = standin_->log().find("GET", "/rest/v1/media_assets").size();
    EXPECT_EQ(review_asset_of(testkit::api_of(*standin_), "f1").value(), std::nullopt);
    EXPECT_EQ(standin_->log().find("GET", "/rest/v1/media_assets").size(), reads);
}

// Here wait_upload is called directly with a scripted transfer, so each way a transfer can end is
// checked without a save around it.
TEST_F(SavesTest, TheTransfersEndIsTheSavesAnswer) {
    keep_tree();
    const auto api = testkit::api_of(*standin_);
    using S = transfer::TransferState;
    struct Case {
        std::optional<TransferSeen> seen;
        std::string answer;
    };
    // Running is separate from the state, because a transfer can already be marked as failed while
    // its work has not stopped yet. The default describes one that has come to its end.
    const auto seen = [](S state, std::optional<std::string> error, bool running = false) {
        TransferSeen s;
        s.state = state;
        s.error = std::move(error);
        s.running = running;
        return std::optional<TransferSeen>(s);
    };
    // A failure is a retry that repeats the transfer's own words, or a general sentence when it
    // has none. A text of the form "Bo Li is editing this file." is recognised and becomes the
    // locked answer with the name cut out. A transfer that is no longer listed is a retry as well.
    const std::vector<Case> cases = {
        {seen(S::failed, "Cancelled."), "Retry: Cancelled."},
        {seen(S::failed, std::nullopt),
         "Retry: Something went wrong on ORVEL's side. Try again in a minute."},
        {seen(S::failed, "ORVEL refused the upload (bad_request)."),
         "Retry: ORVEL refused the upload (bad_request)."},
        {seen(S::failed, "Bo Li is editing this file."), "Locked: Bo Li"},
        {std::nullopt, "Retry: That is no longer on the list."},
    };
    int n = 0;
    for (const auto& c : cases) {
        // A fresh id per case, w0 to w4, keeps one script from answering for another.
        const std::string id = fmt::format("w{}", n++);
        core->script(id, c.seen);
        EXPECT_EQ(outcome(saves().wait_upload(api, id, id, std::nullopt)), c.answer);
    }

    // Still running, paused or failed but not yet stopped: the wait goes on until it ends.
    core->script("slow", seen(S::paused, std::nullopt));
    // After 300 ms the transfer is failed but still running, which must not end the wait; after
    // 600 ms running is cleared and it may. The jthread joins when the test ends, before the
    // locals it captures are destroyed.
    std::jthread ender([&] {
        std::this_thread::sleep_for(300ms);
        core->script("slow", seen(S::failed, "Cancelled.", true));
        std::this_thread::sleep_for(300ms);
        core->script("slow", seen(S::failed, "Cancelled.", false));
    });
    EXPECT_EQ(outcome(saves().wait_upload(api, "slow", "slow", std::nullopt)), "Retry: Cancelled.");
}

// A finished transfer normally names the asset and version it created. When it does not, the save
// looks them up through the transfer's media ids, and until they can be found it answers a retry
// while remembering the upload it already made.
TEST_F(SavesTest, ADoneUploadThatNamesNothingIsLookedUpNeverMadeUpAndNeverSentTwice) {
    keep_tree();
    const std::string media = "3c3c3c3c-1111-4222-8333-999999999999";
    const std::string revision = "7e7e7e7e-1111-4222-8333-777777777777";
    const std::string asset = "a5a5a5a5-1111-4222-8333-888888888888";
    // The created list stays empty on purpose: the state says done, but nothing names the result.
    TransferSeen done;
    done.state = transfer::TransferState::done;
    // The scripts are keyed by transfer id: "t1" belongs to the first upload of this test and "t2"
    // to the second.
    core->script("t1", done);
    // The media id is the one lead from the transfer to its asset. Its row is not in the service
    // yet, so the first lookup finds nothing.
    core->media["t1"] = {media};

    // The service does not know the media asset yet: try again later.
    auto s = saved("clip.mov", local("clip"));
    const auto first = outcome(saves().drive_upload(s));
    EXPECT_TRUE(first.starts_with("Retry: ")) << first;
    EXPECT_EQ(core->uploads(), 1u);

    // The next try of the same save looks again instead of uploading again.
    standin_->state().insert("media_assets", {{"id", media}, {"revision_id", revision}});
    standin_->state().insert("deliverable_revisions", {{"id", revision}, {"asset_id", asset}});
    // The same save object is sent again. The answer is built from the rows just inserted, asset
    // first and revision second, and the upload count stays at one.
    EXPECT_EQ(outcome(saves().drive_upload(s)), fmt::format("Uploaded {} {}", asset, revision));
    EXPECT_EQ(core->uploads(), 1u);

    // Once the transfer has left the list, a new try uploads afresh.
    auto other = saved("other.mov", local("other"));
    // No media ids are set for "t2", so this transfer offers nothing to look up and the first try
    // ends in a retry.
    TransferSeen unnamed;
    unnamed.state = transfer::TransferState::done;
    core->script("t2", unnamed);
    EXPECT_TRUE(outcome(saves().drive_upload(other)).starts_with("Retry: "));
    // An empty script means the transfer is no longer listed. With nothing left to wait on, the
    // save uploads again: clip.mov was the first upload and other.mov makes the second and third,
    // hence asset-3.
    core->script("t2", std::nullopt);
    EXPECT_EQ(outcome(saves().drive_upload(other)), "Uploaded asset-3 version-3");
    EXPECT_EQ(core->uploads(), 3u);

    // Every retry answer says why in the log.
    const auto lines = core->log_lines();
    // clip.mov was answered with a retry once and then succeeded, so exactly one such line is
    // expected. The test matches the start and the end and leaves the reason between them open.
    EXPECT_EQ(std::ranges::count_if(lines,
                                    [](const std::string& l) {
                                        return l.starts_with("drive save clip.mov: ") &&
                                               l.ends_with("; the drive tries it again later");
                                    }),
              1);
}

// The core is asked for uploads of the same local path before a new one starts. A done or running
// one is taken over, so the file is not sent twice; a failed one is passed over and the file is
// uploaded afresh.
TEST_F(SavesTest, AListedUploadOfTheSavedFileIsWaitedOnUnlessItFailed) {
    keep_tree();
    using S = transfer::TransferState;
    struct Case {
        const char* name;
        S state;
        bool running;
        std::string answer;
        // How many uploads the save itself adds: zero when the listed one is taken over, one when
        // it has failed.
        std::size_t new_uploads;
    };
    // A save reported again after a restart finds its upload still listed.
    const std::vector<Case> cases = {
        {"resumed and done", S::done, false, "Uploaded asset-old version-old", 0},
        {"failed", S::failed, false, "Uploaded asset-1 version-1", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto path = local("again.mov");
        TransferSeen seen;
        seen.state = c.state;
        seen.running = c.running;
        // Only a finished transfer names what it created, so the failed case leaves the list
        // empty.
        if (c.state == S::done) {
            seen.created.push_back(send::CreatedAsset{
                .path = "again.mov", .asset_id = "asset-old", .revision_id = "version-old"});
        }
        core->script("old", seen);
        // Ties the scripted transfer to the local path, which is how the save finds it again
        // without having started it.
        core->listed[path] = {"old"};
        const auto before = core->uploads();
        EXPECT_EQ(outcome(saves().drive_upload(saved("again.mov", path))), c.answer);
        EXPECT_EQ(core->uploads() - before, c.new_uploads);
    }

    // One still running keeps the save waiting until it ends.
    const auto path = local("running.mov");
    TransferSeen running;
    running.state = S::running;
    running.running = true;
    core->script("resumed", running);
    core->listed[path] = {"resumed"};
    // Ends the transfer from a second thread while the save below is waiting in the test's own
    // thread. It captures by reference, and the join at the end of the test keeps those locals
    // alive long enough.
    std::jthread ender([&] {
        std::this_thread::sleep_for(300ms);
        TransferSeen done;
        done.state = S::done;
        done.created.push_back(send::CreatedAsset{
            .path = "running.mov", .asset_id = "asset-r", .revision_id = "version-r"});
        core->script("resumed", done);
    });
    const auto uploads = core->uploads();
    EXPECT_EQ(outcome(saves().drive_upload(saved("running.mov", path))),
              "Uploaded asset-r version-r");
    // The answer came from the resumed transfer alone; waiting on it added no upload.
    EXPECT_EQ(core->uploads(), uploads);
}

// A refusal by the core is passed on in its own words as a failure. A missing workspace is noticed
// before the core is asked and is a retry, since one may be chosen later.
TEST_F(SavesTest, ARefusedUploadIsAFailureAndAMissingWorkspaceARetry) {
    keep_tree();
    core->refuse = "Sign in to ORVEL Tundro to upload.";
    EXPECT_EQ(outcome(saves().drive_upload(saved("x.mov", local("x")))),
              "Failed: Sign in to ORVEL Tundro to upload.");
    // Lifted before the second save, so that its answer can come only from the missing workspace.
    core->refuse.reset();
    main.lock()->workspace.reset();
    EXPECT_EQ(outcome(saves().drive_upload(saved("x.mov", local("x")))),
              "Retry: Sign in to ORVEL Tundro first.");
    EXPECT_EQ(core->uploads(), 0u);
}

// The file goes to the storage first and then its row is written: a known document is patched in
// place, and anything that cannot be patched gets a new row. Counting patches and rows tells the
// two apart.
TEST_F(SavesTest, DocumentsAreStoredThenTheirRowIsUpdatedOrInserted) {
    keep_tree();
    const std::string existing = "e1e1e1e1-1111-4222-8333-aaaaaaaaaaaa";
    // The uploader and the path hold values that a save would not write, so the checks after the
    // replacement can tell which fields were touched.
    standin_->state().insert("project_documents", {{"id", existing},
                                                   {"project_id", kSaveProject},
                                                   {"file_name", "Notes.txt"},
                                                   {"folder_id", kFolderA},
                                                   {"uploaded_by", "someone"},
                                                   {"file_path", "old"}});
    const auto patches = [&] {
        return standin_->log().find("PATCH", "/rest/v1/project_documents").size();
    };
    const auto rows = [&] { return standin_->state().rows("project_documents").size(); };

    // A new text file at the top level: a new row.
    auto answer = saves().drive_upload(saved("todo.txt", local("todo", 0, "buy film")));
    ASSERT_TRUE(answer) << outcome(answer);
    ASSERT_TRUE(answer->asset_id.starts_with("doc:"));
    // The answered asset id is the row's id behind "doc:", so dropping four characters gives the
    // key to look the row up by.
    const auto id = answer->asset_id.substr(4);
    const auto row = standin_->state().row("project_documents", "id", id);
    ASSERT_TRUE(row);
    // A file at the top level has no folder, and the row says so with null instead of leaving an
    // id in place.
    EXPECT_EQ((*row)["folder_id"], nullptr);
    EXPECT_EQ((*row)["document_type"], "other");
    EXPECT_EQ((*row)["file_name"], "todo.txt");
    // "buy film" is eight bytes.
    EXPECT_EQ((*row)["file_size"], 8);
    EXPECT_EQ((*row)["file_type"], "text/plain");
    EXPECT_EQ((*row)["uploaded_by"], testkit::kUser);
    EXPECT_TRUE(
        (*row)["file_path"].get<std::string>().starts_with(std::string(kSaveProject) + "/"));
    EXPECT_TRUE((*row)["file_path"].get<std::string>().ends_with("-todo.txt"));
    // The version id starts with the row's id and "@". The id alone would not do as a version,
    // since it stays the same when a document is replaced.
    EXPECT_TRUE(answer->version_id.starts_with(id + "@"));
    EXPECT_EQ(patches(), 0u);

    // Replacing an existing document updates three fields of its row only.
    auto s = saved("a/Notes.txt", local("n", 0, "new text!"));
    // The asset id alone names the row here. The file id is empty, so no lock is asked for and
    // none has to be scripted.
    s.replaces = drive::SavedReplaces{"a/Notes.txt", "v1", "doc:" + existing, ""};
    answer = saves().drive_upload(s);
    ASSERT_TRUE(answer) << outcome(answer);
    EXPECT_EQ(answer->asset_id, "doc:" + existing);
    const auto updated = *standin_->state().row("project_documents", "id", existing);
    // "new text!" is nine bytes. The path must have changed too, because the new content is stored
    // under a new name and the row is pointed at it.
    EXPECT_EQ(updated["file_size"], 9);
    EXPECT_NE(updated["file_path"], "old");
    // Name, uploader and folder keep their old values: replacing the content does not make the
    // saver the uploader.
    EXPECT_EQ(updated["file_name"], "Notes.txt");
    EXPECT_EQ(updated["uploaded_by"], "someone");
    EXPECT_EQ(updated["folder_id"], kFolderA);
    EXPECT_EQ(patches(), 1u);

    // The replaced document is gone (PATCH answers []), or the id is no UUID: a new row.
    const auto before = rows();
    // A well-formed id that no row has. The PATCH is sent and matches nothing, so patches rise to
    // two and the save falls back to inserting, under an id of its own.
    s.replaces =
        drive::SavedReplaces{"a/Notes.txt", "v1", "doc:0b0b0b0b-1111-4222-8333-bbbbbbbbbbbb", ""};
    answer = saves().drive_upload(s);
    ASSERT_TRUE(answer) << outcome(answer);
    EXPECT_NE(answer->asset_id, "doc:0b0b0b0b-1111-4222-8333-bbbbbbbbbbbb");
    EXPECT_EQ(patches(), 2u);
    EXPECT_EQ(rows(), before + 1);
    // An id that is no UUID is not even tried: patches stay at two while a second row is added.
    s.replaces = drive::SavedReplaces{"a/Notes.txt", "v1", "doc:not-a-uuid", ""};
    answer = saves().drive_upload(s);
    ASSERT_TRUE(answer) << outcome(answer);
    EXPECT_EQ(patches(), 2u);
    EXPECT_EQ(rows(), before + 2);
    // The new row still lands in folder "a", taken from the saved path, although the replaced
    // document could not be found.
    EXPECT_EQ((*standin_->state().row("project_documents", "id",
                                      answer->asset_id.substr(4)))["folder_id"],
              kFolderA);

    // A replaced entry of kind document names the row when the asset id does not.
    s.replaces = drive::SavedReplaces{"notes.txt", "v1", std::nullopt, kDocFile};
    standin_->state().insert("project_documents",
                             {{"id", kDocFile}, {"project_id", kSaveProject}, {"file_name", "n"}});
    // This replacement carries a file id, so unlike the ones above it asks for a lock, which has
    // to be granted for the save to go on.
    script("live-drive-lock", 200, json::object());
    answer = saves().drive_upload(s);
    ASSERT_TRUE(answer) << outcome(answer);
    // The answer names the existing row, so the entry's id was used as the document's id and no
    // new one was made.
    EXPECT_EQ(answer->asset_id, std::string("doc:") + kDocFile);
}

// Two odd answers with different results: a null user leaves the uploader empty and the document
// is still saved, while a new row without an id fails the save, because there is nothing to build
// the "doc:" asset id from.
TEST_F(SavesTest, ADocumentRowWithoutAnIdOrANullUserIsHandledAsTheServiceAnswers) {
    keep_tree();
    // "auth_user_uuid" answers null: the new row's uploader is empty.
    testkit::Fault user;
    user.method = "POST";
    user.path = "/rest/v1/rpc/auth_user_uuid";
    user.status = 200;
    // The body is the JSON value null, a valid answer with status 200, and not an empty body.
    user.body = "null";
    standin_->add_fault(user);
    auto answer = saves().drive_upload(saved("a.txt", local("a", 0, "x")));
    ASSERT_TRUE(answer) << outcome(answer);
    EXPECT_EQ((*standin_->state().row("project_documents", "id",
                                      answer->asset_id.substr(4)))["uploaded_by"],
              "");

    // The insert answers a row without an id.
    testkit::Fault odd;
    odd.method = "POST";
    odd.path = "/rest/v1/project_documents";
    odd.status = 201;
    // One row comes back as the insert would answer, but with no "id" in it. The failure names
    // both the table and the missing field.
    odd.body = R"([{"file_name":"b.txt"}])";
    standin_->add_fault(odd);
    EXPECT_EQ(outcome(saves().drive_upload(saved("b.txt", local("b", 0, "x")))),
              "Failed: Unexpected answer from ORVEL: project_documents: id");
}

// The number in a stored name is the millisecond followed by three digits of a running counter, so
// two saves of the same file in the same millisecond do not overwrite each other.
TEST_F(SavesTest, StoredNamesWithinOneMillisecondStayApart) {
    const auto a = stored_name("p", "Cut v2 (final).txt", 1'700'000'000'123);
    const auto b = stored_name("p", "Cut v2 (final).txt", 1'700'000'000'123);
    EXPECT_NE(a, b);
    // Skips the two characters of "p/" and reads the digits up to the first "-". It fits only a
    // project id of one letter.
    const auto stamp = [](const std::string& name) {
        return std::stoull(name.substr(2, name.find('-') - 2));
    };
    // Dividing by 1000 drops the counter digits and must give back the very millisecond passed in,
    // for both names.
    EXPECT_EQ(stamp(a) / 1000, 1'700'000'000'123u);
    EXPECT_EQ(stamp(b) / 1000, 1'700'000'000'123u);
    // Compared modulo 1000 because the counter may wrap: 999 is followed by 000, and the
    // millisecond part stays as it was.
    EXPECT_EQ((stamp(a) + 1) % 1000, stamp(b) % 1000);
    // The space, the opening and the closing bracket each become one underscore, hence two in a
    // row before "final"; letters, digits and the dot stay.
    EXPECT_TRUE(a.ends_with("-Cut_v2__final_.txt")) << a;
    // An empty name would leave nothing behind the "-", so "file" takes its place.
    EXPECT_TRUE(stored_name("p", "", 0).ends_with("-file"));
}

}  // namespace
}  // namespace tundro::live::testing
