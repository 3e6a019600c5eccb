/*
 * Follows a saved file from the helper's report to the answer line it gets back. The hook refuses
 * unsuitable paths at once, answers from its memory when the save is already up, and otherwise
 * starts an upload that answers later from another thread. Successful uploads are kept in a JSON
 * file, so a second hook on the same file behaves like a restarted app. A recording helper
 * collects the answers, and an uploader with a gate and scripted failures controls when and how
 * uploads end.
 */
#include "engine/drive/upload_hook.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/guarded.h"
#include "base/sync.h"
#include "engine/drive/stored_upload.h"
#include "testkit/support.h"

namespace tundro::drive {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

// Keeps the lines the hook sends, as the helper would receive them.
class RecordingHelper final : public DriveHelper {
  public:
    bool installed() const override { return true; }
    std::expected<void, DriveError> send(Op op) override {
        // The line is stored before the notification, so a waiter that wakes up finds it. Answers
        // can come from an upload's thread, hence the guarded list.
        lines_.lock()->push_back(op_line(op));
        arrived_.notify();
        return {};
    }
    std::optional<EventReceiver> take_events() override { return std::nullopt; }
    void shutdown() override {}

    // Waits until `n` lines have arrived; all of them.
    std::vector<std::string> wait_lines(std::size_t n) {
        // The count decides, not the notification: a missed wake-up costs at most 50 ms, and 400
        // rounds cap the wait at about 20 s.
        for (int i = 0; i < 400 && lines_.lock()->size() < n; ++i)
            arrived_.wait_for({}, 50ms);
        return *lines_.lock();
    }
    std::vector<std::string> lines() { return *lines_.lock(); }

  private:
    base::Guarded<std::vector<std::string>> lines_;
    base::Notify arrived_;
};

struct FixedToken : AccessToken {
    std::expected<std::string, SendError> token() override { return "tok"; }
    void refused(std::string_view) override {}
};

// Uploads the save's bytes to the stand-in as a stored file, once the gate opens; or fails
// with a scripted failure.
class StandinUploader final : public DriveUploader {
  public:
    explicit StandinUploader(const testkit::Standin& s)
        : api_(Endpoints{s.base_url(), "sb_publishable_standin", true},
               std::make_shared<FixedToken>()) {}

    // Runs off the test's thread, which is why the gate and the counter are atomic and the failure
    // is guarded.
    std::expected<Uploaded, UploadFailure> upload(SavedFile file, std::stop_token stop) override {
        // Counted before the gate, so an upload that is being held already shows in calls().
        ++calls_;
        // A stop request also ends the wait, so a closed gate cannot hold an upload forever.
        while (!open_.load() && !stop.stop_requested())
            std::this_thread::sleep_for(1ms);
        // Checked after the gate, so a scripted failure can be set while the upload is held, and
        // it is returned without contacting the server.
        if (auto f = failure_.lock(); f->has_value()) return std::unexpected(**f);
        const livedrive::StoredFile stored{"doc", file.path, file.size, "application/pdf"};
        // Any error of the real upload is reported as one worth retrying; permanent failures come
        // from fail_with().
        if (const auto sent = livedrive::put_stored_file(api_, http_, stored, stop); !sent) {
            return std::unexpected(UploadFailure::Retry{sent.error().message()});
        }
        return Uploaded{"asset-" + file.id, "v1"};
    }

    void open() { open_ = true; }
    void close() { open_ = false; }
    void fail_with(std::optional<UploadFailure> f) { *failure_.lock() = std::move(f); }
    int calls() const { return calls_.load(); }

  private:
    SendApi api_;
    base::HttpClient http_{SendApi::http_options()};
    std::atomic<bool> open_{true};
    std::atomic<int> calls_{0};
    base::Guarded<std::optional<UploadFailure>> failure_;
};

class UploadHookTest : public ::testing::Test {
  protected:
    void SetUp() override {
        standin_ = testkit::start_standin(
            json{{"tokens", {{{"token", "tok"}, {"user_id", "u1"}, {"expires_in", 3600}}}}});
        ASSERT_NE(standin_, nullptr);
        uploader_ = std::make_shared<StandinUploader>(*standin_);
        std::ofstream(dir_ / "save.bin") << "saved bytes";
    }

    // All hooks of a test share the helper, the uploader and the memory file, so what one hook
    // remembered is there for the next to load.
    std::unique_ptr<UploadHook> hook() {
        return std::make_unique<UploadHook>(helper_, uploader_, memory_file());
    }
    std::filesystem::path memory_file() const { return dir_ / "drive-uploads.json"; }
    std::string memory_text() const {
        std::ifstream in(memory_file());
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    // 11 is the length of "saved bytes", which SetUp() writes; the upload reads by this size, so
    // the two must change together.
    SavedFile save(std::string id, std::string rel_path) const {
        return SavedFile{std::move(id), "p1", std::move(rel_path), (dir_ / "save.bin").string(), 11,
                         std::nullopt};
    }

    testkit::TempDir dir_;
    std::unique_ptr<testkit::Standin> standin_;
    std::shared_ptr<RecordingHelper> helper_ = std::make_shared<RecordingHelper>();
    std::shared_ptr<StandinUploader> uploader_;
};

// The list mixes temporary names, cache and hidden folders, and malformed paths: a leading or
// trailing slash, an empty segment and "..". All of them get the same final answer, with retry
// false.
TEST_F(UploadHookTest, TemporaryNamesAreRefusedAtOnce) {
    auto h = hook();
    for (const char* path :
         {"Renders/.DS_Store", "a/~$doc.docx", "x.crdownload", "y.part", "z.tmp",
          "Media Cache/a.mov", "/lead.mov", "trail/", "a//b.mov", "../x.mov", ".Trash/x.mov"}) {
        SCOPED_TRACE(path);
        EXPECT_EQ(h->on_saved(save("s1", path)), Saved::Skipped);
        // No wait is needed, because a refusal is sent before on_saved returns.
        EXPECT_EQ(
            helper_->lines().back(),
            R"({"op":"upload_done","id":"s1","ok":false,"retry":false,"error":"ORVEL doesn't keep temporary files."})"
            "\n");
    }
    EXPECT_EQ(uploader_->calls(), 0);
}

TEST_F(UploadHookTest, SaveWithoutIdIsRefusedUnderItsPathKey) {
    auto h = hook();
    EXPECT_EQ(h->on_saved(save("", "a/b.mov")), Saved::Skipped);
    const auto answer = json::parse(helper_->lines().at(0));
    // With no id, the answer is addressed by project and path joined with a colon, so the helper
    // can still tell which save was refused.
    EXPECT_EQ(answer["id"], "p1:a/b.mov");
    EXPECT_EQ(answer["ok"], false);
    EXPECT_EQ(answer["retry"], false);
    EXPECT_EQ(uploader_->calls(), 0);
    EXPECT_EQ(h->remembered_count(), 0u);
}

TEST_F(UploadHookTest, OneUploadPerKeyRememberedAcrossRestarts) {
    const std::string ok =
        R"({"op":"upload_done","id":"s1","ok":true,"asset_id":"asset-s1","version_id":"v1","retry":false})"
        "\n";
    {
        auto h = hook();
        // Held at the gate: the second report of the same save finds it in flight.
        uploader_->close();
        // The gate is closed, so this upload cannot finish before the next report, and InFlight is
        // certain.
        EXPECT_EQ(h->on_saved(save("s1", "a/b.mov")), Saved::Started);
        EXPECT_EQ(h->on_saved(save("s1", "a/b.mov")), Saved::InFlight);
        uploader_->open();
        // Exactly one line: the report that found the upload in flight sent no answer of its own.
        EXPECT_EQ(helper_->wait_lines(1), std::vector<std::string>{ok});
        // Reported right after the answer arrived, so the hook has to remember the upload before
        // it sends the line. In the other order this could start a second upload.
        EXPECT_EQ(h->on_saved(save("s1", "a/b.mov")), Saved::AlreadyUp);
        // A save that is already up is answered again with the same ids, for a helper that missed
        // the first answer.
        EXPECT_EQ(helper_->lines().back(), ok);
    }
    EXPECT_EQ(uploader_->calls(), 1);
    EXPECT_EQ(memory_text(), R"({"s1":{"asset_id":"asset-s1","version_id":"v1"}})");
    const auto rows = standin_->state().rows("stored_files");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0]["status"], "complete");

    // The new hook knows the save from the file alone, and the call count stays at 1.
    auto after_restart = hook();
    EXPECT_EQ(after_restart->on_saved(save("s1", "a/b.mov")), Saved::AlreadyUp);
    EXPECT_EQ(helper_->lines().back(), ok);
    EXPECT_EQ(uploader_->calls(), 1);
}

TEST_F(UploadHookTest, FailuresAreAnsweredAndNotRemembered) {
    struct Case {
        UploadFailure failure;
        std::string line;
    };
    const std::vector<Case> cases = {
        {UploadFailure::Retry{"No connection."},
         R"({"op":"upload_done","id":"s1","ok":false,"retry":true,"error":"No connection."})"},
        {UploadFailure::Failed{"Too big."},
         R"({"op":"upload_done","id":"s1","ok":false,"retry":false,"error":"Too big."})"},
        {UploadFailure::Locked{"Ann"},
         R"({"op":"upload_done","id":"s1","ok":false,"retry":false,"error":"Ann is editing this file.","code":"locked","by":"Ann"})"},
    };
    auto h = hook();
    std::size_t sent = 0;
    for (const auto& c : cases) {
        uploader_->fail_with(c.failure);
        // Started again for the same id: a failure must clear the in-flight mark before its answer
        // goes out, or this report could come back as InFlight.
        EXPECT_EQ(h->on_saved(save("s1", "a/b.mov")), Saved::Started);
        const auto lines = helper_->wait_lines(++sent);
        // Lines accumulate over the cases, so the expected count grows by one each time.
        ASSERT_EQ(lines.size(), sent);
        EXPECT_EQ(lines.back(), c.line + "\n");
    }
    EXPECT_EQ(uploader_->calls(), 3);
    EXPECT_EQ(h->remembered_count(), 0u);
    // No memory file is created by failures; it first appears with a success.
    EXPECT_FALSE(std::filesystem::exists(memory_file()));
}

TEST_F(UploadHookTest, MemoryIsCutToTheNewest4000) {
    {
        auto h = hook();
        // 5001 keys, k0 to k5000. Keeping the newest 4000 leaves k1001 to k5000, so the checks
        // below sit on both sides of the cut.
        for (int i = 0; i <= 5000; ++i) {
            h->remember("k" + std::to_string(i), Uploaded{"a" + std::to_string(i), "v"});
        }
        EXPECT_EQ(h->remembered_count(), 4000u);
        EXPECT_TRUE(h->remembered("k5000").has_value());
        EXPECT_TRUE(h->remembered("k1001").has_value());
        EXPECT_FALSE(h->remembered("k1000").has_value());
        EXPECT_FALSE(h->remembered("k0").has_value());
    }
    EXPECT_EQ(json::parse(memory_text()).size(), 4000u);
    auto reloaded = hook();
    EXPECT_EQ(reloaded->remembered_count(), 4000u);
    // Age survives the file: the next cut still drops the oldest first.
    for (int i = 5001; i <= 6001; ++i) {
        reloaded->remember("k" + std::to_string(i), Uploaded{"a", "v"});
    }
    // 1001 more keys on top of the 4000 loaded end at k6001, so k2002 is the oldest left. This
    // holds only if loading restored the order by age and not by name.
    EXPECT_EQ(reloaded->remembered_count(), 4000u);
    EXPECT_TRUE(reloaded->remembered("k6001").has_value());
    EXPECT_FALSE(reloaded->remembered("k2001").has_value());
    EXPECT_TRUE(reloaded->remembered("k2002").has_value());
}

TEST_F(UploadHookTest, KeysThatNeedEscapingSurviveTheFile) {
    // Ids become JSON member names in the file, so quotes, backslashes and control characters have
    // to be escaped on writing and restored on reading.
    const std::vector<std::string> keys{"quote\"d", "back\\slash", "new\nline", "tab\t", "\x01"};
    {
        auto h = hook();
        for (const auto& k : keys)
            h->remember(k, Uploaded{"a-" + k, "v"});
    }
    EXPECT_EQ(json::parse(memory_text()).size(), keys.size());
    auto reloaded = hook();
    for (const auto& k : keys) {
        SCOPED_TRACE(k);
        const auto found = reloaded->remembered(k);
        ASSERT_TRUE(found.has_value());
        EXPECT_EQ(found->asset_id, "a-" + k);
    }
}

// The memory names the user's project files: this user's alone, and one that an earlier
// version left readable by others is tightened when it is read.
TEST_F(UploadHookTest, TheMemoryFileIsThisUsersAlone) {
    // Under this umask a plainly created file would get mode 0644, so the 0600 below has to come
    // from the hook. The umask belongs to the whole process and is put back at the end.
    const mode_t before = ::umask(022);
    const auto mode = [&] {
        struct stat info {};
        // -1 stands for a missing file, which no real mode can equal.
        return ::stat(memory_file().c_str(), &info) == 0 ? int(info.st_mode & 07777) : -1;
    };
    hook()->remember("s1", Uploaded{"a", "v"});
    EXPECT_EQ(mode(), 0600);
    ASSERT_EQ(::chmod(memory_file().c_str(), 0644), 0);
    // Building the hook is enough to tighten the file; no new upload has to be remembered first.
    auto h = hook();
    EXPECT_EQ(mode(), 0600);
    EXPECT_TRUE(h->remembered("s1").has_value());
    ::umask(before);
}

TEST_F(UploadHookTest, UnreadableMemoryFilesCountAsEmpty) {
    // In turn: not an object, an entry without version_id, JSON that is cut off, and no text at
    // all.
    for (const char* text : {"[]", R"({"s1":{"asset_id":"a"}})", "{", ""}) {
        SCOPED_TRACE(text);
        std::ofstream(memory_file(), std::ios::trunc) << text;
        std::ofstream(dir_ / "drive-uploads.tmp", std::ios::trunc) << "stale";
        auto h = hook();
        EXPECT_EQ(h->remembered_count(), 0u);
        EXPECT_EQ(memory_text(), text);  // left as it is until the next success
        // The first success replaces the unusable text with a file holding just the new entry, and
        // the stale temporary file neither blocks the write nor stays behind.
        h->remember("s2", Uploaded{"a", "v"});
        EXPECT_EQ(memory_text(), R"({"s2":{"asset_id":"a","version_id":"v"}})");
        EXPECT_FALSE(std::filesystem::exists(dir_ / "drive-uploads.tmp"));
        std::filesystem::remove(memory_file());
    }
}

}  // namespace
}  // namespace tundro::drive
