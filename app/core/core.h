// The application's one Core object: the job list, review links, the account, settings and
// notices, the app store, the service client and the signed-in session. Every field that
// changes sits behind a lock of its own; none of them is held across a wait, a keychain call,
// an HTTP request or a store write (the session lock excepted, which its holder keeps for one
// exchange with WorkOS).
#pragma once

#include <atomic>
#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/core/job.h"
#include "app/core/ports.h"
#include "app/core/records.h"
#include "app/core/tasks.h"
#include "app/core/tokens.h"
#include "base/guarded.h"
#include "base/sync.h"
#include "engine/download/assets.h"
#include "engine/download/download.h"
#include "engine/reviewlink/client.h"
#include "engine/send/job.h"
#include "engine/send/people.h"
#include "engine/send/plan.h"
#include "engine/send/status.h"
#include "engine/send/targets.h"
#include "engine/service/auth.h"
#include "engine/service/session.h"
#include "engine/watch/watch.h"

namespace tundro::core {

// One opened review link.
struct LinkEntry {
    std::optional<AssetsLink> assets;  // the link part of the last link-assets answer
    LinkView view;
    std::optional<std::string> passphrase;  // memory only
    std::optional<std::string> email;       // memory only: where a code was sent
    std::shared_ptr<const ReviewLink> client;
    bool forgotten = false;  // hidden until opened again
    std::optional<GateFacts> gate;
};

// One entry of the job list.
struct TransferEntry {
    Job job;
    std::string link_id;  // a link download's link; empty otherwise
    std::optional<std::string> watch_id;
    std::optional<Instant> restarted_at;  // last restart of a link download waiting for a grant
    bool running = false;                 // a task runs the job
    bool followed = false;                // a progress follower wakes the View for it
};

struct State {
    std::vector<LinkEntry> links;          // most recently opened first
    std::vector<TransferEntry> transfers;  // in the order the jobs were added
    std::optional<Account> account;
    std::optional<auth::PkceAttempt> pkce;
    std::optional<std::string> default_folder;
    bool launch_at_login = false;
    bool launch_at_login_asked = false;
    std::optional<Notice> notice;
    std::optional<SigningIn> signing_in;
    std::set<std::string, std::less<>> paused;
    std::map<std::string, send::Targets, std::less<>> targets;
    std::map<std::string, send::People, std::less<>> people;
    std::set<std::string, std::less<>> emailing;
    // The device sign-in's polling task; a stop ends it.
    std::optional<std::stop_source> sign_in_task;

    TransferEntry* transfer(std::string_view id);
    LinkEntry* link(std::string_view id);  // forgotten or not
};

// Where a project upload goes, as the caller knows it; carried unchanged to the send engine.
struct AssetsUpload {
    std::string workspace_id;
    std::string project_id;
    std::string project_name;
    std::string display_name;
    std::optional<std::string> base_folder_id;
    std::map<std::string, std::string, std::less<>> folder_ids;  // relative path → folder id
    // Filled only by uploads of files saved in the Live drive.
    std::optional<std::string> deliverable_id;
    std::optional<std::string> asset_id;
    std::optional<std::string> device_id;
};

// One recipient as the page names it: a person of the workspace, or a typed address.
struct To {
    std::optional<std::string> user_id;  // set: a person by id
    std::string email;                   // otherwise: the typed address
};
// The page's "to" entry; the error text when it is neither form.
std::expected<To, std::string> read_to(const nlohmann::json& value);

// Who sends: the signed-in account's name and address.
struct Sender {
    std::string name;
    std::string email;
};

// Waits on the clock; false when `stop` came first. The real clock's wait ends at the stop.
bool pause_on(const Clock& clock, std::chrono::milliseconds duration, std::stop_token stop);

// Whether a device-flow address is a page of the configured WorkOS origin: https, or plain
// http to this computer where `local_http` allows it (a build pointed at a local stand-in).
bool opens_on_workos(std::string_view address, std::string_view workos_url, bool local_http);

// Everything the core is built with.
struct Config {
    std::shared_ptr<Shell> shell;
    std::filesystem::path data_dir;
    bool launch_at_login = false;
    std::optional<Endpoints> endpoints;  // none when the build has no service settings
    std::shared_ptr<SessionStore> link_sessions;
    download::DownloadTuning download_tuning;
    session::Context session;  // WorkOS, the keychain and the session's clock
    // Opens the app store in the data folder.
    std::function<std::expected<std::unique_ptr<AppStore>, std::string>(
        const std::filesystem::path&)>
        open_store;
    // The notification of a finished transfer's row (title, body), if it has one.
    std::function<std::optional<std::pair<std::string, std::string>>(const TransferView&)>
        notification;
    std::shared_ptr<AccountHooks> account_hooks;
    std::shared_ptr<const Clock> clock = system_clock();
    bool transfer_ui = false;
    // Gives back the Live drive locks at sign-out; none when the drive side is not attached.
    std::shared_ptr<LockRelease> lock_release;
    download::Environment download_env;  // tests shorten the downloads' waits
    send::SendTuning send_tuning;        // the defaults, unless a test needs another clock
};

class Core : public std::enable_shared_from_this<Core> {
    struct Private {};

  public:
    // Never fails: without a store the app runs without pause memory or settings.
    static std::shared_ptr<Core> create(Config config);
    Core(Private, Config config);
    ~Core();
    Core(const Core&) = delete;
    Core& operator=(const Core&) = delete;

    // --- state and accessors
    base::Guarded<State>::Locked<State> st() { return state_.lock(); }
    std::expected<SendApi, std::string> send_api() const;
    watch::WatchTuning watch_tuning() const;
    const send::SendTuning& send_tuning() const { return send_tuning_; }
    const std::filesystem::path& data_dir() const { return data_dir_; }
    const std::shared_ptr<SessionSlot>& session() const { return session_; }
    const std::shared_ptr<LinkToken>& link_token() const { return link_token_; }
    bool transfer_ui() const { return transfer_ui_; }
    // Woken after every change of what the View shows; the view emitter waits on it.
    base::Notify& view_dirty() { return view_dirty_; }
    void wake_view() { view_dirty_.notify(); }
    const std::shared_ptr<Tasks>& tasks() const { return tasks_; }

    // What the View shows of the job list and the links (forgotten links left out).
    std::vector<TransferView> transfer_views();
    std::vector<LinkView> link_views();

    // --- watch folders
    std::expected<watch::Watch, std::string> watch_folder(std::string_view id) const;
    std::optional<watch::Watch> owning_watch(std::string_view transfer_id);
    std::vector<watch::Watch> watches() const;

    // Runs one operation on the app store when it is open; failures are dropped.
    void with_store(const std::function<void(AppStore&)>& op);

    // --- the job list
    void spawn_run(const std::string& id);
    void after_run(const std::string& id, const Outcome& outcome);
    // Follows the progress of a listed job that runs, waking the View on each change, until
    // its run has ended; a job that is not running gets no follower.
    void watch(const Job& job);
    void finished(const TransferView& row);
    std::expected<Job, std::string> transfer(std::string_view id);

    // --- pause, resume, cancel, quit
    std::expected<void, std::string> pause(const std::string& id);
    std::expected<void, std::string> resume(const std::string& id);
    void pause_all();
    void resume_all();
    std::expected<void, std::string> cancel(const std::string& id);
    // Pauses the running jobs without recording them as paused and waits until none runs or
    // `wait` has passed.
    void stop_for_quit(std::chrono::milliseconds wait);
    // Starts the quit task, once: it stops the jobs, saves a renewed session the keychain did
    // not take yet, all within 5 s, and ends with Shell::exit(code). False when already started.
    bool quit(int code);

    // --- project uploads and titled downloads
    std::expected<std::string, std::string> upload_to_assets(const AssetsUpload& upload,
                                                             std::span<const send::Planned> files);
    std::expected<std::string, std::string> download_assets_titled(
        std::vector<AssetItem> items, const std::filesystem::path& folder,
        std::optional<std::string> title);

    // --- review links
    // The View's link rows on success, else the user's sentence.
    std::expected<void, std::string> open_link(std::string_view pasted);
    std::expected<void, LinkError> settle(const std::string& link_id);
    void set_state(const std::string& link_id, LinkState state);
    void set_gone(const std::string& link_id, const std::optional<std::string>& organization);
    void set_members_only(const std::string& link_id,
                          const std::optional<std::string>& organization, LinkState state);
    void update_link(const std::string& link_id, const std::function<void(LinkEntry&)>& change);
    void forget_link(const std::string& link_id);
    std::shared_ptr<const ReviewLink> review_link(const Endpoints& endpoints,
                                                  const PastedLink& link) const;
    std::expected<std::shared_ptr<const ReviewLink>, std::string> link(std::string_view id);
    std::expected<std::string, std::string> link_url(std::string_view id);
    std::vector<std::string> settle_all();
    void apply_assets(const std::string& link_id, LinkAssets answer);
    std::expected<void, std::string> download_all(const std::string& link_id,
                                                  const std::filesystem::path& folder);

    // --- settings, notices and local checks
    std::expected<void, std::string> set_default_folder(const std::optional<std::string>& path);
    void set_launch_at_login(bool on);
    void ask_launch_at_login_once();
    void set_notice(std::optional<Notice> notice);
    void dismiss_notice();
    bool owns_path(std::string_view path);

    // --- account
    void refresh_account();
    std::optional<std::string> account_email();
    bool workspace_known(std::string_view workspace_id);

    // --- sign-in, session restore and sign-out
    auth::PkceAttempt start_browser_sign_in();
    // The browser sign-in's callback (a deep link); the exchange runs in a task of its own.
    void on_callback(std::string url);
    // The device sign-in: asks WorkOS for a code, starts polling and opens the address.
    std::expected<void, std::string> sign_in_with_code();
    // `browser_opened`: whether the code's page opened; when not, the page shows its address.
    void start_device_sign_in(auth::DeviceStart start, bool browser_opened = true);
    void cancel_sign_in();
    void signed_in(std::expected<auth::Authenticated, Error> outcome, Flow flow);
    // True when a session is in the slot or the retry task was started. `holding` is called
    // once the session lock is taken, before anything else.
    bool restore_session(const std::function<void()>& holding = {});
    void resume_sends_waiting_for_sign_in();
    std::expected<void, std::string> sign_out();

    // --- sends, their targets and their e-mails
    std::expected<void, std::string> send(std::vector<std::string> paths,
                                          std::optional<std::string> link_id,
                                          std::optional<std::string> project_id,
                                          std::optional<std::string> new_link_title,
                                          std::vector<To> to);
    static std::expected<std::vector<send::Recipient>, std::string> recipients(
        const send::People& people, const std::optional<Sender>& sender, const std::vector<To>& to);
    std::expected<send::Targets, std::string> send_targets(const std::string& workspace_id);
    std::expected<send::People, std::string> send_people(const std::string& workspace_id);
    std::expected<send::StatusView, std::string> send_status(const std::string& workspace_id);
    std::string send_read_error(const SendError& error);
    std::expected<void, std::string> retry_emails(const std::string& transfer_id);
    void send_pending_emails();

    // --- boot
    // Brings back the saved links, transfers and watch folders; (links, transfers) back.
    std::pair<std::size_t, std::size_t> load_saved();
    void boot();

    // --- watch folders
    std::expected<void, std::string> add_watch_folder(const std::string& path,
                                                      const std::string& review_link_id);
    std::expected<void, std::string> remove_watch_folder(const std::string& id);
    std::expected<void, std::string> pause_watch_folder(const std::string& id);
    std::expected<void, std::string> resume_watch_folder(const std::string& id);
    std::expected<void, std::string> confirm_watch_folder(const std::string& id);
    void spawn_watch(const watch::Watch& folder);

    // --- review link gates
    std::expected<void, std::string> link_passphrase(const std::string& link_id,
                                                     const std::string& passphrase);
    std::expected<void, std::string> link_identify(const std::string& link_id,
                                                   const std::string& name,
                                                   const std::string& email);
    std::expected<void, std::string> link_verify_code(const std::string& link_id,
                                                      const std::string& code);
    std::optional<std::string> text_or_gone(const std::string& link_id, const LinkError& error);
    bool gate_asks_identity(const std::string& link_id);

  private:
    // What the last run left, listed but not started yet.
    struct Saved {
        std::size_t links = 0;
        std::size_t transfers = 0;
        std::vector<std::string> resume;  // downloads first, then sends
    };
    Saved reload_saved();
    void start_saved(const std::vector<std::string>& resume);
    // One more try of the saved session; false while WorkOS is still out of reach.
    bool retry_session();
    void settle_each(const std::vector<std::string>& ids);
    watch::WatchEnv watch_env(const SendApi& api) const;
    std::expected<void, std::string> assets_after_gate(
        const std::string& link_id, const std::shared_ptr<const ReviewLink>& client);
    void store_link(const std::string& link_id, std::optional<std::int64_t> opened_at);
    std::expected<void, LinkError> settle_inner(const std::string& link_id);
    std::expected<void, LinkError> enter_and_list(const std::string& link_id,
                                                  const std::shared_ptr<const ReviewLink>& client,
                                                  std::optional<std::string> passphrase);
    void account_ready();
    void account_gone();
    // Saves the session's pending record, waiting at most `wait` for it.
    void save_session_for_quit(std::chrono::milliseconds wait);
    download::DownloadOptions download_options(const std::filesystem::path& destination,
                                               std::string title) const;

    const std::filesystem::path data_dir_;
    const std::optional<Endpoints> endpoints_;
    const download::DownloadTuning download_tuning_;
    const send::SendTuning send_tuning_;
    const std::shared_ptr<Shell> shell_;
    const std::shared_ptr<SessionStore> link_sessions_;
    const std::shared_ptr<SessionSlot> session_;
    const session::Context session_context_;
    const std::shared_ptr<KeychainToken> token_;
    const std::shared_ptr<LinkToken> link_token_;
    base::Guarded<std::unique_ptr<AppStore>> store_;
    base::Guarded<State> state_;
    base::Guarded<std::optional<SendApi>> api_;
    base::Guarded<std::vector<watch::Watch>> watch_list_;
    base::Guarded<watch::WatchTuning> watch_tuning_;
    base::Notify view_dirty_;
    base::Guarded<bool> awake_;
    const bool transfer_ui_;

    const std::function<std::optional<std::pair<std::string, std::string>>(const TransferView&)>
        notification_;
    const std::shared_ptr<AccountHooks> account_hooks_;
    const std::shared_ptr<const Clock> clock_;
    const download::Environment download_env_;
    const std::shared_ptr<LockRelease> lock_release_;
    const std::shared_ptr<Tasks> tasks_ = std::make_shared<Tasks>();
    std::atomic<bool> quitting_{false};
};

// Whether the app can create files in the folder.
bool writable(const std::filesystem::path& folder);
// This computer's host name, for download manifests.
std::string hostname();

}  // namespace tundro::core
