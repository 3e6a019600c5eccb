// The crash test's driver: one real Core in a process of its own, against a stand-in that
// outlives it, on a data folder and ledger that outlive it too. The test kills it with SIGKILL
// and starts it again on the same folders.
//
//   crash_driver --base URL --data DIR --work DIR --refresh TOKEN [--setup]
//
// Every launch saves a session with the given refresh token in a keychain in memory (the
// stand-in's WorkOS rotates it) and boots the core. With --setup it then starts the work:
// a download of the link "Crash_download_01", a send of WORK/big.bin to the link named by
// "crash_send_link", a watch folder WORK/watched sending to that link, and a download of
// "Crash_paused_0001" that the user pauses at once.
//
// Standard output, one line each, flushed:
//   started <id>                         a job the core started (in the order it did)
//   setup                                the work of --setup is under way
//   row <id> <kind> <state> <done> <total> <watch|->   a job's row, when it changed
#include <fmt/format.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <thread>

#include "app/core/core.h"
#include "app/view/store.h"
#include "engine/reviewlink/client.h"
#include "engine/service/keychain.h"
#include "engine/service/session.h"
#include "testkit/service.h"

namespace {

using namespace tundro;
using namespace std::chrono_literals;

constexpr const char* kDownloadToken = "Crash_download_01";
constexpr const char* kPausedToken = "Crash_paused_0001";
constexpr const char* kSendLink = "c1c1c1c1-8d3a-4e7f-a9b0-1c2d3e4f5a6b";

// One line on standard output, whole, even when several threads print.
void say(const std::string& line) {
    const std::string out = line + "\n";
    (void)::write(STDOUT_FILENO, out.data(), out.size());
}

class QuietShell final : public core::Shell {
  public:
    void view_changed(const nlohmann::ordered_json&) override {}
    void notify(std::string_view, std::string_view) override {}
    void show(const std::optional<nlohmann::json>&) override {}
    void library_done(std::string_view) override {}
    void awake(bool) override {}
    void exit(int code) override { std::_Exit(code); }
};

// The real app store; each job the core starts takes itself off the paused list first, so
// this is where the order of starts shows.
class TellingStore final : public core::AppStore {
  public:
    explicit TellingStore(std::unique_ptr<core::AppStore> inner) : inner_(std::move(inner)) {}
    std::expected<std::optional<std::string>, std::string> setting(std::string_view k) override {
        return inner_->setting(k);
    }
    std::expected<void, std::string> put_setting(std::string_view k, std::string_view v) override {
        return inner_->put_setting(k, v);
    }
    std::expected<void, std::string> delete_setting(std::string_view k) override {
        return inner_->delete_setting(k);
    }
    std::expected<std::vector<std::string>, std::string> paused() override {
        return inner_->paused();
    }
    std::expected<void, std::string> add_paused(std::string_view id) override {
        return inner_->add_paused(id);
    }
    std::expected<void, std::string> remove_paused(std::string_view id) override {
        say(fmt::format("started {}", id));
        return inner_->remove_paused(id);
    }
    std::expected<std::vector<core::StoredLink>, std::string> links() override {
        return inner_->links();
    }
    std::expected<void, std::string> put_link(const core::LinkView& view,
                                              std::optional<std::int64_t> opened_at,
                                              bool forgotten) override {
        return inner_->put_link(view, opened_at, forgotten);
    }
    std::expected<void, std::string> forget_link(std::string_view id) override {
        return inner_->forget_link(id);
    }

  private:
    std::unique_ptr<core::AppStore> inner_;
};

struct Args {
    std::string base;
    std::filesystem::path data;
    std::filesystem::path work;
    std::string refresh;
    bool setup = false;
};

std::optional<Args> parse(int argc, char** argv) {
    Args a;
    for (int i = 1; i < argc; ++i) {
        const std::string_view k = argv[i];
        if (k == "--setup") {
            a.setup = true;
            continue;
        }
        if (i + 1 >= argc) return std::nullopt;
        const std::string v = argv[++i];
        if (k == "--base") {
            a.base = v;
        } else if (k == "--data") {
            a.data = v;
        } else if (k == "--work") {
            a.work = v;
        } else if (k == "--refresh") {
            a.refresh = v;
        } else {
            return std::nullopt;
        }
    }
    if (a.base.empty() || a.data.empty() || a.work.empty() || a.refresh.empty()) {
        return std::nullopt;
    }
    return a;
}

// Fails the driver: the test reads the reason on standard error.
[[noreturn]] void fail(const std::string& what) {
    fmt::print(stderr, "crash_driver: {}\n", what);
    std::_Exit(2);
}

template <typename Pred>
void wait_until(Pred pred, const std::string& what) {
    const auto until = std::chrono::steady_clock::now() + 60s;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > until) fail("timed out waiting for " + what);
        std::this_thread::sleep_for(20ms);
    }
}

void setup(core::Core& core, const Args& a) {
    wait_until([&] { return core.account_email().has_value(); }, "the account");
    if (auto t = core.send_targets(testkit::kOrg); !t) fail("send targets: " + t.error());

    const auto download = [&](const char* token) {
        const std::string url = std::string("https://share.orvel.io/") + token;
        if (auto o = core.open_link(url); !o) fail("open link: " + o.error());
        const auto id = reviewlink::link_id(token);
        if (auto d = core.download_all(id, a.work / "dl"); !d) fail("download: " + d.error());
        const auto s = core.st();
        return s->link(id)->view.transfer_id.value();
    };
    const auto held = download(kPausedToken);
    if (auto p = core.pause(held); !p) fail("pause: " + p.error());
    download(kDownloadToken);
    if (auto s =
            core.send({(a.work / "big.bin").string()}, kSendLink, std::nullopt, std::nullopt, {});
        !s) {
        fail("send: " + s.error());
    }
    if (auto w = core.add_watch_folder((a.work / "watched").string(), kSendLink); !w) {
        fail("watch folder: " + w.error());
    }
    // The folder held a file when it was added: the user agrees to send what is there.
    if (auto c = core.confirm_watch_folder(core.watches().at(0).id()); !c) {
        fail("confirm: " + c.error());
    }
    say("setup");
}

// Prints each job's row when its state or bytes changed.
void report(core::Core& core, std::map<std::string, std::string>& last) {
    std::vector<std::pair<std::string, std::string>> rows;
    {
        const auto s = core.st();
        for (const auto& e : s->transfers) {
            const auto t = e.job.progress();
            rows.emplace_back(t.id,
                              fmt::format("row {} {} {} {} {} {}", t.id, transfer::word(t.kind),
                                          transfer::word(t.state), t.bytes_done, t.bytes_total,
                                          e.watch_id ? "watch" : "-"));
        }
    }
    for (auto& [id, line] : rows) {
        auto& seen = last[id];
        if (seen != line) {
            say(line);
            seen = std::move(line);
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    const auto args = parse(argc, argv);
    if (!args) fail("usage: --base URL --data DIR --work DIR --refresh TOKEN [--setup]");

    auto keychain = std::make_shared<MemoryKeychain>();
    const session::Context context{
        {args->base, "client_standin", "io.orvel.tundro://auth/callback"}, keychain, {}};
    if (auto saved =
            session::save(context, Stored{args->refresh,
                                          {testkit::kUser, "ana@example.com", "Ana", "Lind"},
                                          Flow::Browser,
                                          1,
                                          0});
        !saved) {
        fail("session: " + saved.error().message());
    }

    core::Config c;
    c.shell = std::make_shared<QuietShell>();
    c.data_dir = args->data;
    c.endpoints = Endpoints{.base_url = args->base,
                            .publishable_key = testkit::kPublishableKey,
                            .allow_local_http = true};
    c.link_sessions = std::make_shared<KeychainSessions>(keychain);
    c.session = context;
    c.open_store = [](const std::filesystem::path& dir)
        -> std::expected<std::unique_ptr<core::AppStore>, std::string> {
        auto store = view::Store::open(dir);
        if (!store) return std::unexpected(store.error());
        return std::make_unique<TellingStore>(std::move(*store));
    };
    c.transfer_ui = true;
    const auto core = core::Core::create(std::move(c));
    core->boot();
    if (args->setup) setup(*core, *args);

    std::map<std::string, std::string> last;
    for (;;) {
        report(*core, last);
        std::this_thread::sleep_for(20ms);
    }
}
