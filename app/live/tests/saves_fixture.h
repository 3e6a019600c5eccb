// Saves against the stand-in: a drive with a recording helper, the stand-in as the service, and
// a core double that records library uploads and answers how their transfers stand.
#pragma once

#include <fstream>

#include "app/live/saves.h"
#include "app/live/tests/live_fixture.h"
#include "testkit/service.h"
#include "testkit/support.h"

namespace tundro::live::testing {

inline constexpr const char* kSaveProject = "5b0c6a9e-1d2f-4a3b-8c4d-5e6f7a8b9c0d";
inline constexpr const char* kFolderA = "0a0a0a0a-1111-4222-8333-444444444444";
inline constexpr const char* kMediaFile = "fa11fa11-1111-4222-8333-555555555555";
inline constexpr const char* kDocFile = "d0c0d0c0-1111-4222-8333-666666666666";

// The core as the saves see it: uploads recorded, transfers answered as scripted (by default
// done, having made asset "asset-{n}" and version "version-{n}").
struct FakeCore {
    struct Started {
        core::AssetsUpload upload;
        std::vector<send::Planned> files;
    };
    // Guards the fields below. Saves may upload from several threads at once, so the callbacks and
    // the helpers here take it, and the readers return copies that stay valid when `started`
    // grows.
    mutable std::mutex mu;
    std::vector<Started> started;
    std::map<std::string, std::optional<TransferSeen>> seen;  // none: not listed
    // Keyed by transfer id, like `seen`; an id with no entry reads as an empty list.
    std::map<std::string, std::vector<std::string>> media;
    std::map<std::string, std::vector<std::string>> listed;  // local path → transfers sending it
    std::optional<std::string> refuse;
    std::vector<std::string> logs;

    std::size_t uploads() const {
        const std::scoped_lock lock(mu);
        return started.size();
    }
    Started upload(std::size_t i) const {
        const std::scoped_lock lock(mu);
        return started.at(i);
    }
    std::vector<std::string> log_lines() const {
        const std::scoped_lock lock(mu);
        return logs;
    }
    // Ids are predictable, so an answer can be set before its upload starts: script "t1" for the
    // first one. Passing nullopt is itself an answer, and keeps that transfer unlisted even after
    // it is uploaded.
    void script(const std::string& id, std::optional<TransferSeen> s) {
        const std::scoped_lock lock(mu);
        seen[id] = std::move(s);
    }

    // `self` must own this same object, since the callbacks reach the core through it. They hold
    // it weakly, so the host doesn't keep the core alive; the fixture's `core` member does, and
    // being declared before `saves_` it is destroyed after it.
    SaveHost host(const std::shared_ptr<FakeCore>& self) const {
        SaveHost h;
        const std::weak_ptr<FakeCore> weak = self;
        h.upload = [weak](const core::AssetsUpload& u, std::span<const send::Planned> files)
            -> std::expected<std::string, std::string> {
            const auto c = weak.lock();
            const std::scoped_lock lock(c->mu);
            // A refusal comes before the recording, so a refused upload is neither counted by
            // `uploads()` nor uses up a transfer number.
            if (c->refuse) return std::unexpected(*c->refuse);
            c->started.push_back({u, {files.begin(), files.end()}});
            // Counted after the push, so the first upload is "t1" and makes "asset-1" and
            // "version-1", while `upload(0)` returns its record.
            const auto n = c->started.size();
            const std::string id = fmt::format("t{}", n);
            // Tests for the key, not for a value, so a scripted nullopt is kept. The default lists
            // one created asset, named after the first file, however many files were planned;
            // `files` must therefore not be empty.
            if (!c->seen.contains(id)) {
                TransferSeen s;
                s.state = transfer::TransferState::done;
                s.created.push_back(
                    send::CreatedAsset{.path = files.front().rel_path,
                                       .asset_id = fmt::format("asset-{}", n),
                                       .revision_id = fmt::format("version-{}", n)});
                c->seen[id] = s;
            }
            return id;
        };
        h.seen = [weak](const std::string& id) -> std::optional<TransferSeen> {
            const auto c = weak.lock();
            const std::scoped_lock lock(c->mu);
            const auto it = c->seen.find(id);
            // An id never seen and one scripted as nullopt give the same answer here.
            return it == c->seen.end() ? std::nullopt : it->second;
        };
        h.uploaded_media = [weak](const std::string& id) {
            const auto c = weak.lock();
            const std::scoped_lock lock(c->mu);
            const auto it = c->media.find(id);
            return it == c->media.end() ? std::vector<std::string>() : it->second;
        };
        h.uploads_of = [weak](const std::filesystem::path& local) {
            const auto c = weak.lock();
            const std::scoped_lock lock(c->mu);
            const auto it = c->listed.find(local.string());
            return it == c->listed.end() ? std::vector<std::string>() : it->second;
        };
        h.log = [weak](std::string_view line) {
            const auto c = weak.lock();
            const std::scoped_lock lock(c->mu);
            c->logs.emplace_back(line);
        };
        return h;
    }
};

class SavesTest : public DriveTest {
  protected:
    void SetUp() override {
        DriveTest::SetUp();
        standin_ = testkit::start_standin(testkit::seed_with());
        ASSERT_NE(standin_, nullptr);
        // The project has to exist on both sides: as a row in the service and, below, in the app's
        // own list under the same workspace.
        standin_->state().insert(
            "projects",
            {{"id", kSaveProject}, {"organization_id", testkit::kOrg}, {"title", "Dailies"}});
        main.lock()->workspace = testkit::kOrg;
        main.lock()->projects = std::vector<library::ProjectRow>{{kSaveProject, "Dailies", 0}};
        files_ = data_ / "saved";
        std::filesystem::create_directories(files_);
    }
    std::expected<SendApi, std::string> api() override {
        // Read on every call, so a test can clear `service_` midway to act as signed out.
        if (!service_) return std::unexpected(std::string("Sign in to keep going."));
        return testkit::api_of(*standin_);
    }

    // The project's kept tree: folder "a", a video and a document.
    void keep_tree() {
        // Replaces any tree already kept for the project. Only the video sits in folder "a"; the
        // document has no parent folder, so it lies at the project's root.
        auto tree = std::make_shared<drive::DriveTree>();
        tree->folders.push_back({kFolderA, std::nullopt, "a"});
        tree->files.push_back({kMediaFile, kFolderA, "take.mov", 10, 0, "media", "v1"});
        tree->files.push_back({kDocFile, std::nullopt, "notes.txt", 5, 0, "document", "v1"});
        main.lock()->drive.trees[kSaveProject] = std::move(tree);
    }

    // Built on first use and then reused, so what one save leaves in `Saves` is there for the
    // next. The creation takes no lock: a test that saves from several threads must call this once
    // before starting them.
    Saves& saves() {
        if (!saves_) {
            drive();
            saves_ = std::make_shared<Saves>(drive_, main, core->host(core));
        }
        return *saves_;
    }

    // A local file of that size (sparse) holding `text` at its start.
    std::string local(const std::string& name, std::uint64_t size = 0, std::string text = "") {
        // The counter keeps two files of the same name apart.
        const auto path = files_ / fmt::format("{}-{}", counter()++, name);
        {
            // The inner scope closes the stream, so the text is on disk before the file is
            // resized.
            std::ofstream out(path, std::ios::binary);
            out << text;
        }
        // Only ever grows the file: "abc" with size 10 gives 3 bytes of text and 7 zero bytes,
        // while the default size 0 leaves the text whole.
        if (size > text.size()) std::filesystem::resize_file(path, size);
        return path.string();
    }

    // Each call makes a new save id, even for the same paths. To report the same save twice, pass
    // the returned value again.
    drive::SavedFile saved(const std::string& rel_path, const std::string& path) {
        drive::SavedFile s;
        s.id = fmt::format("save-{}", counter()++);
        s.project_id = kSaveProject;
        s.rel_path = rel_path;
        s.path = path;
        return s;
    }

    void script(const std::string& action, int status, json body) {
        standin_->state().write([&](json& model) {
            model["free"]["media_answers"][action] = {{"status", status},
                                                      {"body", std::move(body)}};
        });
    }
    std::vector<json> media_calls(std::string_view action) {
        std::vector<json> out;
        for (const auto& e : standin_->log().find("POST", "/functions/v1/media")) {
            // Parsed without exceptions: a body that isn't JSON comes back as a discarded value,
            // fails the object check and is skipped.
            auto body = json::parse(e.body, nullptr, false);
            if (body.is_object() && body.value("action", "") == action) out.push_back(body);
        }
        return out;
    }
    // Counts every logged request, whatever its path, so a test can compare the number before and
    // after a save to show that it asked nothing.
    std::size_t service_calls() { return standin_->log().entries().size(); }

    std::unique_ptr<testkit::Standin> standin_;
    std::shared_ptr<FakeCore> core = std::make_shared<FakeCore>();
    std::shared_ptr<Saves> saves_;
    std::filesystem::path files_;
    bool service_ = true;
};

// The failure's kind and text ("Retry: ...", "Failed: ...", "Locked: name"), or "Uploaded a v".
inline std::string outcome(const drive::UploadResult& r) {
    if (r) return fmt::format("Uploaded {} {}", r->asset_id, r->version_id);
    using F = drive::UploadFailure;
    if (const auto* f = r.error().get<F::Retry>()) return "Retry: " + f->message;
    if (const auto* f = r.error().get<F::Failed>()) return "Failed: " + f->message;
    // Locked is what remains once Retry and Failed are ruled out; a further failure kind would
    // need its own branch above this line.
    return "Locked: " + r.error().get<F::Locked>()->by;
}

}  // namespace tundro::live::testing
