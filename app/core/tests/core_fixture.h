// Doubles of what the core reaches outside itself (a shell that records, an app store in
// memory that outlives a core, a clock moved by hand, a session store that can block), and a
// core against the stand-in with its data folder in a temporary directory.
#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "app/core/core.h"
#include "base/guarded.h"
#include "base/hash.h"
#include "testkit/service.h"
#include "testkit/support.h"

namespace tundro::core::testing {

using json = nlohmann::json;
using namespace std::chrono_literals;

class RecordingShell final : public Shell {
  public:
    void view_changed(const nlohmann::ordered_json&) override {}
    void notify(std::string_view title, std::string_view body) override {
        notes.lock()->emplace_back(title, body);
    }
    void show(const std::optional<json>&) override { ++shows; }
    void library_done(std::string_view id) override { library.lock()->emplace_back(id); }
    void awake(bool) override {}
    void exit(int code) override {
        exit_code = code;
        exited.notify();
    }

    std::expected<void, std::string> open_uri(std::string_view uri) override {
        opened.lock()->emplace_back(uri);
        if (refuse_uris) return std::unexpected(std::string("Operation not supported"));
        return {};
    }

    base::Guarded<std::vector<std::pair<std::string, std::string>>> notes;
    base::Guarded<std::vector<std::string>> opened;
    std::atomic<bool> refuse_uris{false};  // as a desktop with no browser to open
    std::atomic<int> shows{0};
    base::Guarded<std::vector<std::string>> library;
    std::atomic<int> exit_code{-1};
    base::Notify exited;
};

// The rows of an app store; shared by the stores of successive cores, as a file would be.
struct StoreRows {
    std::map<std::string, std::string, std::less<>> settings;
    std::set<std::string, std::less<>> paused;
    struct Link {
        LinkView view;
        std::int64_t opened_at = 0;
        bool forgotten = false;
    };
    std::vector<Link> links;  // in insertion order
    // Every removal from the paused list, in order: each start of a job makes one.
    std::vector<std::string> unpaused;
    // Called at each removal, just before the job's run starts (under the rows' lock).
    std::function<void(const std::string&)> on_unpause;
};

class MemoryStore final : public AppStore {
  public:
    explicit MemoryStore(std::shared_ptr<base::Guarded<StoreRows>> rows) : rows_(std::move(rows)) {}

    std::expected<std::optional<std::string>, std::string> setting(std::string_view key) override {
        const auto r = rows_->lock();
        const auto it = r->settings.find(key);
        if (it == r->settings.end()) return std::nullopt;
        return it->second;
    }
    std::expected<void, std::string> put_setting(std::string_view key,
                                                 std::string_view value) override {
        rows_->lock()->settings[std::string(key)] = std::string(value);
        return {};
    }
    std::expected<void, std::string> delete_setting(std::string_view key) override {
        auto r = rows_->lock();
        if (const auto it = r->settings.find(key); it != r->settings.end()) r->settings.erase(it);
        return {};
    }
    std::expected<std::vector<std::string>, std::string> paused() override {
        const auto r = rows_->lock();
        return std::vector<std::string>(r->paused.begin(), r->paused.end());
    }
    std::expected<void, std::string> add_paused(std::string_view id) override {
        rows_->lock()->paused.emplace(id);
        return {};
    }
    std::expected<void, std::string> remove_paused(std::string_view id) override {
        auto r = rows_->lock();
        r->unpaused.emplace_back(id);
        if (r->on_unpause) r->on_unpause(r->unpaused.back());
        if (const auto it = r->paused.find(id); it != r->paused.end()) r->paused.erase(it);
        return {};
    }
    std::expected<std::vector<StoredLink>, std::string> links() override {
        auto r = rows_->lock();
        auto sorted = r->links;
        std::stable_sort(sorted.begin(), sorted.end(),
                         [](const auto& a, const auto& b) { return a.opened_at > b.opened_at; });
        std::vector<StoredLink> out;
        for (const auto& l : sorted)
            out.push_back({l.view, l.forgotten});
        return out;
    }
    std::expected<void, std::string> put_link(const LinkView& view,
                                              std::optional<std::int64_t> opened_at,
                                              bool forgotten) override {
        auto r = rows_->lock();
        for (auto& l : r->links) {
            if (l.view.id == view.id) {
                l.view = view;
                l.forgotten = forgotten;
                if (opened_at) l.opened_at = *opened_at;
                return {};
            }
        }
        r->links.push_back({view, opened_at.value_or(0), forgotten});
        return {};
    }
    std::expected<void, std::string> forget_link(std::string_view id) override {
        for (auto& l : rows_->lock()->links) {
            if (l.view.id == id) l.forgotten = true;
        }
        return {};
    }

  private:
    std::shared_ptr<base::Guarded<StoreRows>> rows_;
};

// Time that moves only when slept on or moved by hand.
class FakeClock final : public Clock {
  public:
    Instant now() const override { return Instant{} + std::chrono::milliseconds(ms_.load()); }
    void sleep(std::chrono::milliseconds d) const override {
        if (d >= 1s) sleeps_.lock()->push_back(d);
        ms_ += d.count();
        std::this_thread::sleep_for(1ms);  // lets the jobs' own threads move
    }
    std::int64_t unix_now() const override { return 1'800'000'000 + ms_.load() / 1000; }
    void advance(std::chrono::milliseconds d) { ms_ += d.count(); }
    std::chrono::milliseconds elapsed() const { return std::chrono::milliseconds(ms_.load()); }
    // The waits of a second or more, in order (the short ones of jobs are left out).
    std::vector<std::chrono::milliseconds> sleeps() const { return *sleeps_.lock(); }

  private:
    mutable base::Guarded<std::vector<std::chrono::milliseconds>> sleeps_;
    mutable std::atomic<std::int64_t> ms_{0};
};

// A link-session store that can hold every load until released, as a slow keychain would.
class GatedSessions final : public SessionStore {
  public:
    std::optional<LinkSession> load(std::string_view id) override {
        std::unique_lock lock(mutex_);
        ++loads_;
        cv_.notify_all();
        cv_.wait(lock, [&] { return open_; });
        const auto it = items_.find(std::string(id));
        if (it == items_.end()) return std::nullopt;
        return it->second;
    }
    std::expected<void, Error> save(std::string_view id, const LinkSession& s) override {
        const std::scoped_lock lock(mutex_);
        items_[std::string(id)] = s;
        return {};
    }
    void remove(std::string_view id) override {
        const std::scoped_lock lock(mutex_);
        items_.erase(std::string(id));
    }
    void hold(bool on) {
        const std::scoped_lock lock(mutex_);
        open_ = !on;
        cv_.notify_all();
    }
    void wait_for_load() {
        std::unique_lock lock(mutex_);
        cv_.wait(lock, [&] { return loads_ > 0; });
    }
    bool holds(std::string_view id) {
        const std::scoped_lock lock(mutex_);
        return items_.contains(std::string(id));
    }

  private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::map<std::string, LinkSession> items_;
    bool open_ = true;
    int loads_ = 0;
};

// The bytes of a generated object.
inline std::string bytes_of(std::uint64_t seed, std::uint64_t size) {
    std::string out(size, '\0');
    testkit::generate(seed, 0, out);
    return out;
}

// A stand-in fault of one kind on one route.
inline testkit::Fault fault(testkit::FaultKind kind, std::string method, std::string path) {
    testkit::Fault f;
    f.kind = kind;
    f.method = std::move(method);
    f.path = std::move(path);
    return f;
}

inline download::Outcome ended(download::Outcome::Kind kind,
                               std::optional<BrowserOnlyReason> reason = std::nullopt) {
    download::Outcome o;
    o.kind = kind;
    o.reason = reason;
    return o;
}

inline constexpr const char* kStudio = "Northlight";
inline constexpr const char* kProject = "5a6b2c1e-8d3a-4e7f-a9b0-1c2d3e4f5a6b";

// A review link's seed on the stand-in: token, gates and generated files of `sizes` bytes.
inline json link_seed(const std::string& token, json extra = json::object(),
                      std::vector<std::uint64_t> sizes = {}) {
    json files = json::array();
    for (std::size_t i = 0; i < sizes.size(); ++i) {
        json f{{"revision_id", fmt::format("r{:03}", i)},
               {"path", fmt::format("clip{:03}.mov", i)},
               {"name", fmt::format("clip{:03}.mov", i)},
               {"size", sizes[i]},
               {"object", fmt::format("obj/{}/{}", token, i)},
               {"md5", testkit::md5_hex(bytes_of(i + 1, sizes[i]))}};
        files.push_back(std::move(f));
    }
    json link{{"token", token},
              {"organization_name", kStudio},
              {"name", "Dailies"},
              {"requires_identity", false},
              {"files", files}};
    if (extra.is_object()) link.update(extra);
    return link;
}

// The objects of a link seed's files: file i holds bytes_of(i + 1, its size).
inline json objects_of(const std::string& token, const std::vector<std::uint64_t>& sizes) {
    const std::uint64_t first_seed = 1;
    json objects = json::array();
    for (std::size_t i = 0; i < sizes.size(); ++i) {
        objects.push_back({{"key", fmt::format("obj/{}/{}", token, i)},
                           {"size", sizes[i]},
                           {"seed", first_seed + i}});
    }
    return objects;
}

// The stand-in's tables for one project in the test workspace, whose user is its member.
inline json one_project_tables(const std::string& id, const std::string& title) {
    return {
        {"projects",
         {{{"id", id},
           {"organization_id", testkit::kOrg},
           {"title", title},
           {"is_archived", false},
           {"updated_at", "2026-03-01T10:00:00Z"}}}},
        {"organization_members",
         {{{"organization_id", testkit::kOrg}, {"user_id", testkit::kUser}, {"is_active", true}}}}};
}

inline std::string read_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

inline std::string share_url(const std::string& token) {
    return "https://share.orvel.io/" + token;
}

class CoreTest : public ::testing::Test {
  protected:
    // The stand-in's tables; the user token and a workspace membership are always there.
    virtual json tables() const { return json::object(); }

    void SetUp() override {
        json seed = testkit::seed_with(tables());
        seed["tokens"].push_back(
            {{"token", session_token()}, {"user_id", testkit::kUser}, {"expires_in", 86400}});
        standin_ = testkit::start_standin(std::move(seed));
        ASSERT_NE(standin_, nullptr);
        core_ = make_core();
    }

    void TearDown() override {
        if (core_) shut_down(core_);
    }

    Config config() {
        Config c;
        c.shell = shell_;
        c.data_dir = dir_.path() / "data";
        std::filesystem::create_directories(c.data_dir);
        c.endpoints = testkit::endpoints_of(*standin_);
        c.link_sessions = sessions_;
        c.download_tuning.range_size = 65536;
        c.download_tuning.write_unit = 65536;
        c.session = {{standin_->base_url(), "client_standin", "io.orvel.tundro://auth/callback"},
                     keychain_,
                     {}};
        c.open_store = [rows = rows_](const std::filesystem::path&)
            -> std::expected<std::unique_ptr<AppStore>, std::string> {
            return std::make_unique<MemoryStore>(rows);
        };
        // Every finished row gets a note, so the notes count the calls.
        c.notification =
            [](const TransferView& row) -> std::optional<std::pair<std::string, std::string>> {
            return std::pair{row.transfer.id, std::string(transfer::word(row.transfer.state))};
        };
        c.clock = clock_;
        c.transfer_ui = true;
        return c;
    }

    std::shared_ptr<Core> make_core() { return Core::create(config()); }

    // Stops what runs and waits until every task of the core has ended.
    static void shut_down(std::shared_ptr<Core>& core) {
        core->stop_for_quit(5s);
        const auto tasks = core->tasks();
        core.reset();
        EXPECT_TRUE(tasks->wait_idle(60s)) << tasks->running() << " tasks still run";
    }

    // Signs a user in: an account in the state, and the user's token as the session.
    void sign_in() {
        auto session = Session::with_access(
            Stored{"rt", {testkit::kUser, "ana@example.com", "Ana", {}}, Flow::Browser, 1, 0},
            session_token());
        core_->session()->session = std::move(session);
        core_->st()->account = Account{"Ana", "ana@example.com", {{testkit::kOrg, "Studio"}}};
    }

    // A JWT-shaped access token that expires long after the test.
    static std::string session_token() {
        return "eyJhbGciOiJub25lIn0." + base::base64url(std::string_view(R"({"exp":4000000000})")) +
               ".sig";
    }

    void relaunch() {
        shut_down(core_);
        core_ = make_core();
    }

    // Waits until the predicate holds on the core's state; false after 60 s or more.
    template <typename Pred>
    bool eventually(Pred pred) {
        for (int i = 0; i < 6000; ++i) {
            if (pred()) return true;
            std::this_thread::sleep_for(10ms);
        }
        return pred();
    }

    std::optional<LinkView> link_view(const std::string& id) {
        const auto s = core_->st();
        if (const auto* e = s->link(id)) return e->view;
        return std::nullopt;
    }
    std::optional<StoreRows::Link> stored_link(const std::string& id) {
        for (const auto& l : rows_->lock()->links) {
            if (l.view.id == id) return l;
        }
        return std::nullopt;
    }
    std::size_t portal_calls(const std::string& action) {
        std::size_t n = 0;
        for (const auto& e : standin_->log().find("POST", "/functions/v1/client-portal")) {
            if (json::parse(e.body, nullptr, false).value("action", "") == action) ++n;
        }
        return n;
    }
    testkit::Standin& standin() { return *standin_; }

    // Opens the link of `token` through the core; its id.
    std::string open(const std::string& token) {
        const auto opened = core_->open_link(share_url(token));
        EXPECT_TRUE(opened.has_value()) << opened.error();
        return reviewlink::link_id(token);
    }

    // Lists a download of the link (not started, or marked running as a run task would).
    std::string list_download(const std::string& link_id, const std::string& token,
                              bool running = false, const std::string& folder = "dl") {
        auto client = core_->review_link(testkit::endpoints_of(*standin_),
                                         PastedLink{token, share_url(token)});
        download::DownloadOptions o;
        o.destination = dir_.path() / folder;
        o.data_dir = dir_.path() / "data";
        o.title = "Dailies";
        o.hostname = "host";
        auto made = download::Download::create(client, o);
        EXPECT_TRUE(made.has_value()) << made.error().message();
        const Job job(std::move(*made));
        auto s = core_->st();
        s->transfers.push_back(TransferEntry{job, link_id, std::nullopt, std::nullopt, running});
        return job.id();
    }

    // Lists a project upload of one small file (not started, or marked running); it talks to
    // the service through `api`, else with the stand-in user's own token.
    std::string list_upload(bool running = false, std::optional<SendApi> api = std::nullopt) {
        const auto path = dir_.path() / "up" / "clip.mov";
        std::filesystem::create_directories(path.parent_path());
        // Written once, so that an upload listed earlier still finds its file as planned.
        if (!std::filesystem::exists(path)) std::ofstream(path) << "frames";
        // Planned as a drop is, with the file's time: a send checks it before each run.
        const std::vector<std::filesystem::path> dropped{path};
        const auto plan = send::plan_drop(dropped);
        EXPECT_TRUE(plan.has_value());
        const std::vector<send::Planned> files = plan ? plan->files : std::vector<send::Planned>{};
        auto made =
            send::SendJob::create_library(api ? std::move(*api) : testkit::api_of(*standin_),
                                          send::LibraryOptions{.ledger_dir = dir_.path() / "data",
                                                               .org_id = testkit::kOrg,
                                                               .project_id = kProject,
                                                               .project_name = "Feature"},
                                          files);
        EXPECT_TRUE(made.has_value()) << made.error().message();
        const Job job(std::move(*made));
        core_->st()->transfers.push_back(
            TransferEntry{job, {}, std::nullopt, std::nullopt, running});
        return job.id();
    }

    bool running(const std::string& id) {
        const auto s = core_->st();
        const auto* e = s->transfer(id);
        return e != nullptr && e->running;
    }
    std::size_t listed() { return core_->st()->transfers.size(); }

    testkit::TempDir dir_;
    std::unique_ptr<testkit::Standin> standin_;
    std::shared_ptr<RecordingShell> shell_ = std::make_shared<RecordingShell>();
    std::shared_ptr<base::Guarded<StoreRows>> rows_ = std::make_shared<base::Guarded<StoreRows>>();
    std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>();
    std::shared_ptr<MemoryKeychain> keychain_ = std::make_shared<MemoryKeychain>();
    std::shared_ptr<SessionStore> sessions_ = std::make_shared<KeychainSessions>(keychain_);
    std::shared_ptr<Core> core_;
};

}  // namespace tundro::core::testing
