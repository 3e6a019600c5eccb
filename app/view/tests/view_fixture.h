// A core against the stand-in (the core's own fixture) with the command dispatcher on top, a
// desktop that records what the commands ask of it, and a way to wait for one answer.
#pragma once

#include <future>

#include "app/core/tests/core_fixture.h"
#include "app/view/commands.h"
#include "app/view/tests/schema_check.h"

namespace tundro::view::testing {

using namespace std::chrono_literals;
using core::testing::CoreTest;
using nlohmann::json;

class RecordingDesktop final : public Desktop {
  public:
    void show_main(const std::optional<json>& payload) override {
        shown.lock()->push_back(payload);
    }
    void request_exit(int code) override { exits.lock()->push_back(code); }
    std::expected<void, std::string> open_uri(const std::string& uri) override {
        opened.lock()->push_back(uri);
        if (refuse_uris) return std::unexpected(std::string("no handler"));
        return {};
    }
    std::expected<void, std::string> open_assets() override { return {}; }
    std::optional<std::vector<std::string>> choose_files() override { return files; }
    std::optional<std::string> choose_folder(const std::string& title) override {
        *folder_title.lock() = title;
        return folder;
    }
    std::expected<void, std::string> copy_text(const std::string& text) override {
        if (!clipboard) return std::unexpected(std::string("no clipboard"));
        copied.lock()->push_back(text);
        return {};
    }

    base::Guarded<std::vector<std::optional<json>>> shown;
    base::Guarded<std::vector<int>> exits;
    base::Guarded<std::vector<std::string>> opened;
    base::Guarded<std::string> folder_title;
    base::Guarded<std::vector<std::string>> copied;
    bool refuse_uris = false;
    bool clipboard = true;
    std::optional<std::vector<std::string>> files;
    std::optional<std::string> folder;
};

class ViewTest : public CoreTest {
  protected:
    void SetUp() override {
        CoreTest::SetUp();
        rebuild();
    }

    // The dispatcher lets go of the core first: the core's end is what stops its progress
    // followers, and shut_down waits for them.
    void TearDown() override {
        commands_.reset();
        CoreTest::TearDown();
    }

    // A fresh dispatcher over the current core.
    void rebuild() {
        Handles h{core_, desktop_, {}};
        h.reveal = [this](const std::filesystem::path& p,
                          bool select) -> std::expected<void, std::string> {
            revealed_.lock()->emplace_back(p.string(), select);
            return {};
        };
        h.autostart = Autostart(dir_.path() / "config" / "autostart", "/opt/orvel/orvel-transfer");
        commands_ = std::make_unique<Commands>(std::move(h));
    }

    // Invokes the command as the window "main" and waits for its one answer.
    shell::Answer call(const std::string& name, json args = json::object()) {
        auto promise = std::make_shared<std::promise<shell::Answer>>();
        auto answered = promise->get_future();
        auto count = std::make_shared<std::atomic<int>>(0);
        commands_->dispatch({"main", name, std::move(args)}, [promise, count](shell::Answer a) {
            if (count->fetch_add(1) == 0) promise->set_value(std::move(a));
        });
        EXPECT_EQ(answered.wait_for(60s), std::future_status::ready) << name;
        return answered.get();
    }

    // Whether the view signal was woken since the last look (the permit is taken).
    bool woken() { return core_->view_dirty().wait_for(std::stop_token{}, 0ms); }

    SchemaCheck schema_;
    std::shared_ptr<RecordingDesktop> desktop_ = std::make_shared<RecordingDesktop>();
    base::Guarded<std::vector<std::pair<std::string, bool>>> revealed_;
    std::unique_ptr<Commands> commands_;
};

}  // namespace tundro::view::testing
