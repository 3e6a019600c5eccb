/*
 * Turns a command name and JSON arguments from the page into one call and one answer.
 * Commands::dispatch finds the table row by name, bind checks the arguments against that row, the
 * row's body runs with the shared Handles, and its Result becomes a shell::Answer. Bodies here
 * that change core state wake the View and answer with a newly built one; queries answer their own
 * JSON, and shell actions answer null. Bound's getters rely on bind's checks, so a body must read
 * just the keys its row lists, with the getter that fits the type.
 */
#include "app/view/commands.h"

#include <fmt/format.h>

#include "app/projects/items.h"
#include "app/view/commands_projects.h"
#include "base/log.h"

namespace tundro::view {

using nlohmann::json;
using nlohmann::ordered_json;

namespace {

// The page gets this fixed sentence; the system's own reason goes to the log.
constexpr std::string_view kFilesDidntOpen = "Files didn't open.";

// ---- binding

bool optional_arg(Arg type) {
    // A new optional type must be added here, or bind refuses calls that leave it out. Arg::any is
    // not in the list: its key has to be present, though its value may be null.
    return type == Arg::opt_string || type == Arg::opt_bool || type == Arg::opt_u64 ||
           type == Arg::opt_records || type == Arg::opt_to;
}

// Optional and required forms share one wording, since bind skips an absent or null optional
// before its type is compared.
std::string_view expected_of(Arg type) {
    switch (type) {
        case Arg::string:
        case Arg::opt_string:
            return "a string";
        case Arg::strings:
            return "a sequence of strings";
        case Arg::boolean:
        case Arg::opt_bool:
            return "a boolean";
        case Arg::opt_u64:
            return "u64";
        case Arg::records:
        case Arg::opt_records:
            return "a sequence of records";
        case Arg::opt_to:
            return "a sequence of recipients";
        case Arg::any:
            return "any value";
    }
    return "a value";
}

// Names the value as it was received. Strings go through dump(), so they appear quoted and
// escaped: the value abc reads as string "abc". Arrays and objects are named by kind alone, which
// keeps their content out of the message.
std::string described(const json& value) {
    switch (value.type()) {
        case json::value_t::null:
            return "null";
        case json::value_t::boolean:
            return fmt::format("boolean `{}`", value.get<bool>());
        case json::value_t::number_integer:
            return fmt::format("integer `{}`", value.get<std::int64_t>());
        case json::value_t::number_unsigned:
            return fmt::format("integer `{}`", value.get<std::uint64_t>());
        case json::value_t::number_float:
            return fmt::format("floating point `{}`", value.dump());
        case json::value_t::string:
            return fmt::format("string {}", value.dump());
        case json::value_t::array:
            return "sequence";
        default:
            return "map";
    }
}

// The mismatch, or none when the value has the argument's type.
std::optional<std::string> mismatch(Arg type, const json& value) {
    // Takes the value to describe as a parameter, so a list can report its bad item while the
    // expectation still names the whole argument: ["a", 5] for strings gives "invalid type:
    // integer `5`, expected a sequence of strings".
    const auto wrong = [&](const json& v) {
        return fmt::format("invalid type: {}, expected {}", described(v), expected_of(type));
    };
    switch (type) {
        case Arg::string:
        case Arg::opt_string:
            if (!value.is_string()) return wrong(value);
            return std::nullopt;
        case Arg::boolean:
        case Arg::opt_bool:
            if (!value.is_boolean()) return wrong(value);
            return std::nullopt;
        case Arg::opt_u64:
            // The JSON parser stores non-negative integers as unsigned, so 5 passes, while -1 and
            // 5.0 are refused, the latter as "floating point `5.0`, expected u64".
            if (!value.is_number_unsigned()) return wrong(value);
            return std::nullopt;
        case Arg::strings:
            if (!value.is_array()) return wrong(value);
            for (const auto& item : value) {
                if (!item.is_string()) return wrong(item);
            }
            return std::nullopt;
        case Arg::records:
        case Arg::opt_records:
            if (!value.is_array()) return wrong(value);
            for (const auto& item : value) {
                // Only the outer shape is checked: the fields inside a record are left to the body
                // that reads them.
                if (!item.is_object()) return wrong(item);
            }
            return std::nullopt;
        case Arg::opt_to:
            if (!value.is_array()) return wrong(value);
            for (const auto& item : value) {
                // A recipient that can't be read is answered with read_to's own sentence instead
                // of the type wording.
                if (auto to = core::read_to(item); !to) return std::move(to.error());
            }
            return std::nullopt;
        case Arg::any:
            return std::nullopt;
    }
    return std::nullopt;
}

// ---- answers

ordered_json whole_view(const Handles& h) {
    // build takes its locks itself, so bodies call this after their core operation has returned.
    return build(*h.core, h.main);
}

// Change, wake, answer: a failure answers its sentence and leaves the View alone.
Result changed(const Handles& h, std::expected<void, std::string> outcome) {
    // The core call is written as this function's argument, so it has finished before the View is
    // built.
    if (!outcome) return std::unexpected(std::move(outcome.error()));
    h.core->wake_view();
    return whole_view(h);
}

// The ending for core operations that report no outcome, where there is no failure to pass on.
Result woken(const Handles& h) {
    h.core->wake_view();
    return whole_view(h);
}

// ---- bodies

Result cmd_copy_text(const Handles& h, const Bound& a) {
    // The desktop's sentence reaches the page unchanged. A Desktop that doesn't override copy_text
    // refuses here, because the base class answers with an error.
    if (auto copied = h.desktop->copy_text(a.str("text")); !copied)
        return std::unexpected(std::move(copied.error()));
    return nullptr;
}

// Reads without changing anything, so nobody is woken.
Result cmd_state(const Handles& h, const Bound&) {
    return whole_view(h);
}

Result cmd_pause(const Handles& h, const Bound& a) {
    return changed(h, h.core->pause(a.str("transfer_id")));
}

Result cmd_resume(const Handles& h, const Bound& a) {
    return changed(h, h.core->resume(a.str("transfer_id")));
}

Result cmd_cancel(const Handles& h, const Bound& a) {
    return changed(h, h.core->cancel(a.str("transfer_id")));
}

Result cmd_pause_all(const Handles& h, const Bound&) {
    h.core->pause_all();
    return woken(h);
}

Result cmd_resume_all(const Handles& h, const Bound&) {
    h.core->resume_all();
    return woken(h);
}

Result cmd_retry_emails(const Handles& h, const Bound& a) {
    return changed(h, h.core->retry_emails(a.str("transfer_id")));
}

Result cmd_reveal(const Handles& h, const Bound& a) {
    const auto path = a.str("path");
    // The path comes from the page, so ownership is tested before the file manager is asked;
    // without this test the page could have any path shown.
    if (!h.core->owns_path(path)) {
        return std::unexpected(std::string("ORVEL Tundro only shows its own files in Files."));
    }
    // The true asks for the item itself to be selected.
    if (auto shown = h.reveal(path, true); !shown) {
        base::log("reveal: {}", shown.error());
        return std::unexpected(std::string(kFilesDidntOpen));
    }
    return ordered_json(nullptr);
}

Result cmd_open_link(const Handles& h, const Bound& a) {
    return changed(h, h.core->open_link(a.str("url")));
}

Result cmd_forget_link(const Handles& h, const Bound& a) {
    h.core->forget_link(a.str("link_id"));
    return woken(h);
}

Result cmd_link_passphrase(const Handles& h, const Bound& a) {
    return changed(h, h.core->link_passphrase(a.str("link_id"), a.str("passphrase")));
}

Result cmd_link_identify(const Handles& h, const Bound& a) {
    return changed(h, h.core->link_identify(a.str("link_id"), a.str("name"), a.str("email")));
}

Result cmd_link_verify_code(const Handles& h, const Bound& a) {
    return changed(h, h.core->link_verify_code(a.str("link_id"), a.str("code")));
}

Result cmd_download_all(const Handles& h, const Bound& a) {
    auto folder = a.opt_str("folder");
    // An absent or null folder falls back to the default one, taken from the same View the page
    // sees. The View is const here, and operator[] on a const JSON object needs the key to exist,
    // so this depends on build writing settings with a default_folder key.
    if (!folder) {
        const auto view = whole_view(h);
        const auto& chosen = view["settings"]["default_folder"];
        if (chosen.is_string()) folder = chosen.get<std::string>();
    }
    // Reached without a folder when the caller gave none and the default isn't a string, such as
    // null.
    if (!folder) return std::unexpected(std::string("Pick a folder first."));
    return changed(h, h.core->download_all(a.str("link_id"), *folder));
}

Result cmd_open_in_browser(const Handles& h, const Bound& a) {
    // A failed lookup passes on the core's sentence; a browser that fails to open gets a fixed
    // one, with the cause in the log.
    const auto url = h.core->link_url(a.str("link_id"));
    if (!url) return std::unexpected(url.error());
    if (auto opened = h.desktop->open_uri(*url); !opened) {
        base::log("the browser didn't open: {}", opened.error());
        return std::unexpected(std::string("The browser didn't open."));
    }
    return ordered_json(nullptr);
}

// ---- watch folders

Result cmd_add_watch_folder(const Handles& h, const Bound& a) {
    return changed(h, h.core->add_watch_folder(a.str("path"), a.str("review_link_id")));
}

Result cmd_remove_watch_folder(const Handles& h, const Bound& a) {
    return changed(h, h.core->remove_watch_folder(a.str("id")));
}

Result cmd_pause_watch_folder(const Handles& h, const Bound& a) {
    return changed(h, h.core->pause_watch_folder(a.str("id")));
}

Result cmd_resume_watch_folder(const Handles& h, const Bound& a) {
    return changed(h, h.core->resume_watch_folder(a.str("id")));
}

Result cmd_confirm_watch_folder(const Handles& h, const Bound& a) {
    return changed(h, h.core->confirm_watch_folder(a.str("id")));
}

// ---- sends

Result cmd_send(const Handles& h, const Bound& a) {
    std::vector<core::To> to;
    // Binding has read every entry already; a null list is none.
    for (const auto& entry : a.raw("to")) {
        // Reading again is needed because Bound keeps the raw JSON, not the parsed recipients.
        if (auto read = core::read_to(entry)) to.push_back(std::move(*read));
    }
    return changed(h,
                   h.core->send(a.strings("paths"), a.opt_str("link_id"), a.opt_str("project_id"),
                                a.opt_str("new_link_title"), std::move(to)));
}

Result cmd_send_targets(const Handles& h, const Bound& a) {
    // A query: it answers the targets alone, with no wake and no View. The two bodies below work
    // the same way.
    auto targets = h.core->send_targets(a.str("workspace_id"));
    if (!targets) return std::unexpected(std::move(targets.error()));
    return targets->to_json();
}

Result cmd_send_people(const Handles& h, const Bound& a) {
    auto people = h.core->send_people(a.str("workspace_id"));
    if (!people) return std::unexpected(std::move(people.error()));
    return people->to_json();
}

Result cmd_send_status(const Handles& h, const Bound& a) {
    auto status = h.core->send_status(a.str("workspace_id"));
    if (!status) return std::unexpected(std::move(status.error()));
    return status->to_json();
}

Result cmd_dismiss_notice(const Handles& h, const Bound&) {
    h.core->dismiss_notice();
    return woken(h);
}

// ---- sign-in and sign-out

Result cmd_sign_in(const Handles& h, const Bound&) {
    // The attempt has to start first, because it supplies the address to open.
    const auto attempt = h.core->start_browser_sign_in();
    if (auto opened = h.desktop->open_uri(attempt.url); !opened) {
        base::log("the browser didn't open: {}", opened.error());
        // The attempt already exists at this point, so it is cancelled before the error is
        // answered; otherwise a sign-in would stay pending with no browser page to finish it.
        h.core->cancel_sign_in();
        return std::unexpected(std::string(core::kBrowserDidNotOpen));
    }
    base::log("opened hosted AuthKit for the browser sign-in");
    return woken(h);
}

Result cmd_sign_in_with_code(const Handles& h, const Bound&) {
    return changed(h, h.core->sign_in_with_code());
}

Result cmd_cancel_sign_in(const Handles& h, const Bound&) {
    h.core->cancel_sign_in();
    return woken(h);
}

Result cmd_sign_out(const Handles& h, const Bound&) {
    return changed(h, h.core->sign_out());
}

Result cmd_set_default_folder(const Handles& h, const Bound& a) {
    // A null or missing path arrives as nullopt and is passed on as such, so the page can call
    // this without naming a folder.
    return changed(h, h.core->set_default_folder(a.opt_str("path")));
}

Result cmd_set_launch_at_login(const Handles& h, const Bound& a) {
    const bool on = a.flag("on");
    // The system entry is changed first. If that fails, the core's setting keeps its old value and
    // the page gets the error.
    if (auto set = h.autostart.set(on); !set) {
        base::log("open at login: {}", set.error());
        return std::unexpected(std::string("ORVEL Tundro couldn't change Open at login."));
    }
    const auto registered = h.autostart.registered();
    // Stores what the system reports, not what was asked for: with on true but registered()
    // answering false, false is stored. The requested value is used only when the entry can't be
    // read back.
    h.core->set_launch_at_login(registered ? *registered : on);
    return woken(h);
}

Result cmd_open_main(const Handles& h, const Bound& a) {
    std::optional<json> payload;
    // transfer_id wins when both keys are given. With neither, the payload stays empty and the
    // window is shown without a "show" event.
    if (auto id = a.opt_str("transfer_id")) {
        payload = json{{"transfer_id", std::move(*id)}};
    } else if (auto place = a.opt_str("place")) {
        payload = json{{"place", std::move(*place)}};
    }
    h.desktop->show_main(payload);
    return ordered_json(nullptr);
}

Result cmd_quit(const Handles& h, const Bound&) {
    base::log("quit from the popover; transfers save and resume at the next launch");
    h.desktop->request_exit(0);
    return ordered_json(nullptr);
}

Result cmd_describe_paths(const Handles&, const Bound& a) {
    ordered_json out = ordered_json::array();
    // A path that describe gives nothing for is left out, so three paths can yield two entries.
    // The page can't match results to its input by position.
    for (const auto& path : a.strings("paths")) {
        if (auto d = describe(path)) out.push_back(to_json(*d));
    }
    return out;
}

Result cmd_choose_files(const Handles& h, const Bound&) {
    const auto chosen = h.desktop->choose_files();
    // Null means the user cancelled. An empty array is different: something was chosen, but no
    // entry had a local path.
    if (!chosen) return ordered_json(nullptr);
    ordered_json out = ordered_json::array();
    for (const auto& entry : *chosen) {
        if (auto path = local_path(entry)) out.push_back(std::move(*path));
    }
    return out;
}

Result cmd_choose_folder(const Handles& h, const Bound&) {
    const auto chosen = h.desktop->choose_folder("Save to");
    if (!chosen) return ordered_json(nullptr);
    auto path = local_path(*chosen);
    // Unlike choose_files, a cancelled picker and a folder without a local path both answer null.
    if (!path) return ordered_json(nullptr);
    return ordered_json(std::move(*path));
}

Result cmd_project_items(const Handles& h, const Bound& a) {
    // The main-window state is optional in Handles and is dereferenced just below, so this test
    // must come first.
    if (h.main.main == nullptr) return std::unexpected(std::string(core::kServiceTrouble));
    // The callback holds its own shared_ptr to the core, so the core stays alive for as long as
    // the callback is kept. It wakes the View without building one.
    auto page = projects::project_items(*h.main.main, h.core->send_api(), a.str("project_id"),
                                        a.opt_str("folder_id"), a.opt_str("cursor"),
                                        [core = h.core] { core->wake_view(); });
    if (!page) return std::unexpected(std::move(page.error()));
    return projects::to_json(*page);
}

Result cmd_set_mount_at_login(const Handles& h, const Bound& a) {
    const bool on = a.flag("on");
    // The key must stay the same as the one build hands to write_main_part, or the View would not
    // show this choice.
    h.core->with_store([&](core::AppStore& store) {
        (void)store.put_setting("drive_mount_at_login", on ? "1" : "0");
    });
    return woken(h);
}

Result cmd_open_system_settings(const Handles&, const Bound&) {
    // This system has no settings pane for the drive's permission to open.
    return std::unexpected(std::string("System Settings didn't open."));
}

Result cmd_open_assets(const Handles& h, const Bound&) {
    if (auto opened = h.desktop->open_assets(); !opened) return std::unexpected(opened.error());
    return ordered_json(nullptr);
}

using enum Arg;
namespace pc = project_commands;
// Short names that let a table row read as name, arguments, where it runs, and body.
constexpr Runs now = Runs::now;
constexpr Runs task = Runs::task;

// A null body: the core operation it calls is not there yet.
const std::vector<Command>& table() {
    // Built once, on first use, and never changed, so pointers to its rows stay valid for later
    // tasks. The order of a row's arguments decides which error is reported first. A body that
    // waits, as the file pickers do for the user, needs task, since a now row holds up dispatch's
    // caller until it has answered.
    static const std::vector<Command> commands = {
        // transfers, links and watch folders
        {"state", {}, now, cmd_state},
        {"pause", {{"transfer_id", string}}, now, cmd_pause},
        {"resume", {{"transfer_id", string}}, now, cmd_resume},
        {"cancel", {{"transfer_id", string}}, task, cmd_cancel},
        {"pause_all", {}, now, cmd_pause_all},
        {"resume_all", {}, now, cmd_resume_all},
        {"retry_emails", {{"transfer_id", string}}, now, cmd_retry_emails},
        {"reveal", {{"path", string}}, task, cmd_reveal},
        {"open_link", {{"url", string}}, task, cmd_open_link},
        {"forget_link", {{"link_id", string}}, now, cmd_forget_link},
        {"link_passphrase",
         {{"link_id", string}, {"passphrase", string}},
         task,
         cmd_link_passphrase},
        {"link_identify",
         {{"link_id", string}, {"name", string}, {"email", string}},
         task,
         cmd_link_identify},
        {"link_verify_code", {{"link_id", string}, {"code", string}}, task, cmd_link_verify_code},
        {"download_all", {{"link_id", string}, {"folder", opt_string}}, now, cmd_download_all},
        {"open_in_browser", {{"link_id", string}}, now, cmd_open_in_browser},
        {"add_watch_folder",
         {{"path", string}, {"review_link_id", string}},
         task,
         cmd_add_watch_folder},
        {"remove_watch_folder", {{"id", string}}, task, cmd_remove_watch_folder},
        {"pause_watch_folder", {{"id", string}}, now, cmd_pause_watch_folder},
        {"resume_watch_folder", {{"id", string}}, now, cmd_resume_watch_folder},
        {"confirm_watch_folder", {{"id", string}}, now, cmd_confirm_watch_folder},
        {"send",
         {{"paths", strings},
          {"link_id", opt_string},
          {"project_id", opt_string},
          {"new_link_title", opt_string},
          {"to", opt_to}},
         task,
         cmd_send},
        {"send_targets", {{"workspace_id", string}}, task, cmd_send_targets},
        {"send_people", {{"workspace_id", string}}, task, cmd_send_people},
        {"send_status", {{"workspace_id", string}}, task, cmd_send_status},
        // account, settings and the application
        {"sign_in", {}, now, cmd_sign_in},
        {"sign_in_with_code", {}, task, cmd_sign_in_with_code},
        {"cancel_sign_in", {}, now, cmd_cancel_sign_in},
        {"sign_out", {}, task, cmd_sign_out},
        {"dismiss_notice", {}, now, cmd_dismiss_notice},
        {"set_default_folder", {{"path", opt_string}}, now, cmd_set_default_folder},
        {"set_launch_at_login", {{"on", boolean}}, now, cmd_set_launch_at_login},
        {"open_main", {{"place", opt_string}, {"transfer_id", opt_string}}, now, cmd_open_main},
        {"quit", {}, now, cmd_quit},
        {"describe_paths", {{"paths", strings}}, task, cmd_describe_paths},
        {"choose_files", {}, task, cmd_choose_files},
        {"choose_folder", {}, task, cmd_choose_folder},
        // projects and the Live drive
        {"set_workspace", {{"workspace_id", string}}, now, pc::set_workspace},
        {"refresh_projects", {}, task, pc::refresh_projects},
        {"project_items",
         {{"project_id", string}, {"folder_id", opt_string}, {"cursor", opt_string}},
         task,
         cmd_project_items},
        {"upload_paths",
         {{"project_id", string}, {"folder_id", opt_string}, {"paths", strings}},
         task,
         pc::upload_paths},
        {"copy_review_link",
         {{"project_id", string}, {"ids", strings}},
         task,
         pc::copy_review_link},
        {"download_assets",
         {{"project_id", string},
          {"asset_ids", strings},
          {"folder_ids", strings},
          {"title", opt_string},
          {"folder", opt_string}},
         task,
         pc::download_assets},
        {"open_in_orvel",
         {{"project_id", opt_string}, {"asset_id", string}},
         now,
         pc::open_in_orvel},
        {"set_live", {{"project_id", string}, {"on", boolean}}, task, pc::set_live},
        {"retry_live", {{"project_id", string}}, task, pc::retry_live},
        {"mount_drive", {{"project_id", opt_string}}, now, pc::mount_drive},
        {"unmount_drive",
         {{"project_id", opt_string}, {"force", opt_bool}},
         now,
         pc::unmount_drive},
        {"keep_offline",
         {{"project_id", string}, {"ids", strings}, {"on", boolean}},
         now,
         pc::keep_offline},
        {"reveal_live", {{"project_id", opt_string}, {"path", opt_string}}, task, pc::reveal_live},
        {"set_cache", {{"limit_bytes", opt_u64}, {"path", opt_string}}, now, pc::set_cache},
        {"clear_cache", {}, now, pc::clear_cache},
        {"set_mount_at_login", {{"on", boolean}}, now, cmd_set_mount_at_login},
        {"open_system_settings", {}, now, cmd_open_system_settings},
        // the Assets window
        {"open_assets", {}, now, cmd_open_assets},
        {"copy_text", {{"text", string}}, now, cmd_copy_text},
    };
    return commands;
}

const Command* lookup(std::string_view name) {
    // Compares whole names and returns the first match, so a second row with the same name would
    // never be reached.
    for (const auto& c : table()) {
        if (c.name == name) return &c;
    }
    return nullptr;
}

// The one place where a body's Result becomes the shell's answer: the error text turns into a
// failure, the JSON into a result.
shell::Answer answer_of(Result result) {
    if (!result) return shell::Answer::failure(std::move(result.error()));
    return shell::Answer::result(std::move(*result));
}

}  // namespace

// ---- Bound

const json* Bound::find(std::string_view key) const {
    const auto it = args_.find(key);
    // Absent and null look the same from here on, which is what lets the optional getters treat
    // them alike.
    if (it == args_.end() || it->is_null()) return nullptr;
    return &*it;
}

std::string Bound::str(std::string_view key) const {
    // Dereferences without a test, so the row must list the key as a required string. An optional
    // key needs opt_str, because find gives nullptr when it is left out.
    return find(key)->get<std::string>();
}

std::optional<std::string> Bound::opt_str(std::string_view key) const {
    const auto* v = find(key);
    return v != nullptr ? std::optional(v->get<std::string>()) : std::nullopt;
}

std::vector<std::string> Bound::strings(std::string_view key) const {
    // bind has checked each item, so the conversion meets only strings. An empty array is valid
    // and gives an empty vector.
    return find(key)->get<std::vector<std::string>>();
}

bool Bound::flag(std::string_view key) const {
    // Needs a required boolean in the row, for the same reason as str.
    return find(key)->get<bool>();
}

std::optional<bool> Bound::opt_flag(std::string_view key) const {
    // Keeps three cases apart: true, false and not given. A body can tell an explicit false from
    // an absent key.
    const auto* v = find(key);
    return v != nullptr ? std::optional(v->get<bool>()) : std::nullopt;
}

std::optional<std::uint64_t> Bound::opt_u64(std::string_view key) const {
    const auto* v = find(key);
    // Zero is a value of its own here and is not the same as absent.
    return v != nullptr ? std::optional(v->get<std::uint64_t>()) : std::nullopt;
}

const json& Bound::raw(std::string_view key) const {
    // Static because a reference is returned: a local null would be gone by the time the caller
    // reads it. References to real values point into this Bound and last as long as it does.
    static const json null_value;
    const auto it = args_.find(key);
    return it == args_.end() ? null_value : *it;
}

std::span<const Command> command_table() {
    return table();
}

// Checks just the keys the row lists. Others in the object are neither refused nor removed, and
// stay in the Bound.
std::expected<Bound, std::string> bind(const Command& command, const json& args) {
    const auto refuse = [&](std::string_view key, const std::string& reason) {
        return std::unexpected(
            fmt::format("invalid args `{}` for command `{}`: {}", key, command.name, reason));
    };
    for (const auto& arg : command.args) {
        // Arguments that aren't an object count as having no keys: a command without required keys
        // still binds, and one with them reports its first as missing.
        const auto it = args.is_object() ? args.find(arg.key) : args.end();
        // Null counts as absent except for Arg::any, where null is a legal value and goes on to
        // the type check.
        const bool absent = it == args.end() || (it->is_null() && arg.type != Arg::any);
        if (absent) {
            if (optional_arg(arg.type)) continue;
            // For pause called with {}, the whole text is "invalid args `transfer_id` for command
            // `pause`: command pause missing required key transfer_id".
            return refuse(arg.key,
                          fmt::format("command {} missing required key {}", command.name, arg.key));
        }
        if (auto reason = mismatch(arg.type, *it)) return refuse(arg.key, *reason);
    }
    // Bound takes its own copy, so it doesn't depend on the caller's JSON. Arguments of another
    // type become an empty object.
    return Bound(args.is_object() ? args : json::object());
}

// Handles are shared so that a task still running keeps them alive after the Commands object is
// gone.
Commands::Commands(Handles handles) : handles_(std::make_shared<Handles>(std::move(handles))) {}

void Commands::dispatch(shell::Invocation invocation, shell::Responder respond) {
    const Command* command = lookup(invocation.name);
    // A row without a body is answered like an unknown name, so the page can't tell the two apart.
    if (command == nullptr || command->body == nullptr) {
        respond(shell::Answer::failure(fmt::format("Command {} not found", invocation.name)));
        return;
    }
    // Captures what a later run needs: a pointer into the static table, a share of the handles,
    // and the arguments and responder by value. It holds no reference to this call's locals, which
    // are gone once dispatch returns while a task may still be waiting.
    const auto run = [command, handles = handles_, args = std::move(invocation.args),
                      respond = std::move(respond)] {
        // Binding happens inside the closure, so for a task row even a bad argument is answered
        // from the task.
        auto bound = bind(*command, args);
        if (!bound) {
            respond(shell::Answer::failure(std::move(bound.error())));
            return;
        }
        respond(answer_of(command->body(*handles, *bound)));
    };
    if (command->runs == Runs::task) {
        // The closure is copied into the task. The stop token isn't passed on to the body.
        handles_->core->tasks()->spawn([run](std::stop_token) { run(); });
        return;
    }
    // A now row binds, runs and responds on the calling thread before dispatch returns.
    run();
}

}  // namespace tundro::view
