/*
 * Turns the core's records into the JSON rows of the View, and reads a link back from JSON text.
 * The to_json overloads build objects whose keys keep the order they are written in, mostly with
 * null for an absent value. parse_link goes the other way and is strict: one missing or misshapen
 * member refuses the whole link. sort_transfers and cap_files work in place on the transfer rows,
 * setting their order and shortening a long file list.
 */
#include "app/view/rows.h"

#include <algorithm>
#include <array>

#include "app/core/job.h"
#include "engine/transfer/progress.h"

namespace tundro::view {

using nlohmann::ordered_json;
using transfer::TransferState;

namespace {

template <typename T>
ordered_json or_null(const std::optional<T>& value) {
    return value ? ordered_json(*value) : ordered_json(nullptr);
}

// For texts that may hold bytes outside UTF-8, on which the JSON library throws when it writes
// them out.
ordered_json text_or_null(const std::optional<std::string>& value) {
    return value ? ordered_json(transfer::lossy_utf8(*value)) : ordered_json(nullptr);
}

// Queued and waiting count as well, so a transfer that is held up keeps its place among the active
// ones in sort_transfers.
bool moving(TransferState state) {
    return state == TransferState::queued || state == TransferState::running ||
           state == TransferState::verifying || state == TransferState::waiting;
}

// The states parse_link accepts, matched through core::word so that reading and writing share one
// spelling. A state missing from this list can still be written but is refused when read back, so
// a new state belongs here too.
constexpr std::array kLinkStates = {
    core::LinkState::opening,        core::LinkState::needs_passphrase,
    core::LinkState::needs_identity, core::LinkState::needs_code,
    core::LinkState::ready,          core::LinkState::browser_only,
    core::LinkState::gone,           core::LinkState::needs_sign_in,
    core::LinkState::members_only,
};

// Null only when the key is absent; a member holding JSON null still gives a pointer. The pointer
// leads into the object, so it is good only while that object lives unchanged.
const nlohmann::json* member(const nlohmann::json& object, const char* key) {
    const auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

// A present, non-null member, or none; `ok` turns false on a null-less wrong shape elsewhere.
const nlohmann::json* optional_member(const nlohmann::json& object, const char* key) {
    const auto* m = member(object, key);
    return m == nullptr || m->is_null() ? nullptr : m;
}

// None when the key is absent, null or not a string; an empty string is accepted.
std::optional<std::string> required_string(const nlohmann::json& object, const char* key) {
    const auto* m = member(object, key);
    if (m == nullptr || !m->is_string()) return std::nullopt;
    return m->get<std::string>();
}

}  // namespace

ordered_json to_json(const core::TransferView& row) {
    ordered_json out = ordered_json::object();
    transfer::write_members(out, row.transfer);
    // Set after write_members, so for an upload this value stands whatever was written before;
    // other rows keep what write_members gave them.
    if (row.upload) out["kind"] = "upload";
    out["link_title"] = text_or_null(row.link_title);
    out["project_name"] = text_or_null(row.project_name);
    // No list gives null, and a list without entries gives an empty array, so the page can tell
    // the two apart.
    if (row.to) {
        ordered_json to = ordered_json::array();
        for (const auto& r : *row.to)
            to.push_back(r.to_json());
        out["to"] = std::move(to);
    } else {
        out["to"] = nullptr;
    }
    out["members_only"] = row.members_only;
    // The page names the folder a selection's files went to; a link's go one folder deeper.
    out["for_assets"] = row.project_download;
    return out;
}

ordered_json to_json(const core::LinkView& link) {
    ordered_json out = ordered_json::object();
    out["id"] = link.id;
    out["title"] = link.title;
    out["studio"] = link.studio;
    out["url"] = link.url;
    // The same word that parse_link looks up, so a link written here can be read back.
    out["state"] = core::word(link.state);
    out["browser_only_reason"] = link.browser_only_reason
                                     ? ordered_json(to_name(*link.browser_only_reason))
                                     : ordered_json(nullptr);
    if (link.identity) {
        out["identity"] = {{"ask_email", link.identity->ask_email},
                           {"ask_name", link.identity->ask_name}};
    } else {
        out["identity"] = nullptr;
    }
    if (link.files) {
        out["files"] = {{"count", link.files->count},
                        {"bytes", link.files->bytes},
                        {"truncated", link.files->truncated}};
    } else {
        out["files"] = nullptr;
    }
    out["transfer_id"] = or_null(link.transfer_id);
    out["code_sent_to"] = or_null(link.code_sent_to);
    return out;
}

ordered_json to_json(const core::Account& account) {
    // Starts as an array, so an account without workspaces gives an empty list rather than null.
    ordered_json workspaces = ordered_json::array();
    for (const auto& w : account.workspaces)
        workspaces.push_back({{"id", w.id}, {"name", w.name}});
    ordered_json out = ordered_json::object();
    out["name"] = account.name;
    out["email"] = account.email;
    out["workspaces"] = std::move(workspaces);
    return out;
}

ordered_json to_json(const core::SigningIn& signing_in) {
    ordered_json out = ordered_json::object();
    // In the browser flow "flow" is the sole key: the code and address keys are left out, not
    // null, so a reader must check the flow first.
    if (!signing_in.device) {
        out["flow"] = "browser";
        return out;
    }
    out["flow"] = "device";
    out["user_code"] = signing_in.user_code;
    out["verification_uri"] = signing_in.verification_uri;
    out["browser_opened"] = signing_in.browser_opened;
    return out;
}

ordered_json to_json(const core::Notice& notice) {
    ordered_json out = ordered_json::object();
    out["kind"] = notice.kind;
    out["text"] = notice.text;
    if (notice.action) {
        ordered_json action = ordered_json::object();
        action["label"] = notice.action->label;
        action["command"] = notice.action->command;
        action["args"] = ordered_json(notice.action->args);
        out["action"] = std::move(action);
    } else {
        out["action"] = nullptr;
    }
    return out;
}

ordered_json to_json(const Settings& settings) {
    ordered_json out = ordered_json::object();
    out["launch_at_login"] = settings.launch_at_login;
    out["launch_at_login_asked"] = settings.launch_at_login_asked;
    // Where the stored path isn't valid UTF-8 this text differs from it, so it is for showing, not
    // for finding the folder.
    out["default_folder"] = text_or_null(settings.default_folder);
    return out;
}

std::optional<core::LinkView> parse_link(std::string_view text) {
    // Strict: anything but white space after the value fails the parse.
    const auto doc = nlohmann::json::parse(text, nullptr, false);
    // The false passed to parse turns off exceptions: bad text comes back as a discarded value,
    // and valid JSON that isn't an object is refused with it.
    if (doc.is_discarded() || !doc.is_object()) return std::nullopt;

    core::LinkView link;
    auto id = required_string(doc, "id");
    auto title = required_string(doc, "title");
    auto studio = required_string(doc, "studio");
    auto url = required_string(doc, "url");
    const auto state = required_string(doc, "state");
    // All five are needed before any is moved into the link; the optional members follow.
    if (!id || !title || !studio || !url || !state) return std::nullopt;
    link.id = std::move(*id);
    link.title = std::move(*title);
    link.studio = std::move(*studio);
    link.url = std::move(*url);
    const auto found = std::ranges::find(kLinkStates, std::string_view(*state),
                                         [](auto s) { return core::word(s); });
    if (found == kLinkStates.end()) return std::nullopt;
    link.state = *found;

    // An absent or null reason leaves the field empty, but a name that isn't known refuses the
    // link instead of being dropped.
    if (const auto* r = optional_member(doc, "browser_only_reason")) {
        if (!r->is_string()) return std::nullopt;
        link.browser_only_reason = browser_only_reason_from_name(r->get<std::string>());
        if (!link.browser_only_reason) return std::nullopt;
    }
    if (const auto* i = optional_member(doc, "identity")) {
        // The object check comes first, so a wrong shape ends as two null pointers. Both flags are
        // needed: {"ask_email": true} alone is refused.
        const auto* email = i->is_object() ? member(*i, "ask_email") : nullptr;
        const auto* name = i->is_object() ? member(*i, "ask_name") : nullptr;
        if (email == nullptr || name == nullptr || !email->is_boolean() || !name->is_boolean()) {
            return std::nullopt;
        }
        link.identity = core::Identity{email->get<bool>(), name->get<bool>()};
    }
    if (const auto* f = optional_member(doc, "files")) {
        const auto* count = f->is_object() ? member(*f, "count") : nullptr;
        const auto* bytes = f->is_object() ? member(*f, "bytes") : nullptr;
        const auto* truncated = f->is_object() ? member(*f, "truncated") : nullptr;
        // Whole numbers from zero up parse as unsigned, so 12 passes, while -1, 1.5 and "12"
        // refuse the link.
        if (count == nullptr || bytes == nullptr || truncated == nullptr ||
            !count->is_number_unsigned() || !bytes->is_number_unsigned() ||
            !truncated->is_boolean()) {
            return std::nullopt;
        }
        link.files = core::FilesSummary{count->get<std::uint64_t>(), bytes->get<std::uint64_t>(),
                                        truncated->get<bool>()};
    }
    // Each pair joins a key to the address of its field in link, so the loop fills the link itself
    // although the pair is a copy.
    for (auto [key, slot] : {std::pair{"transfer_id", &link.transfer_id},
                             std::pair{"code_sent_to", &link.code_sent_to}}) {
        if (const auto* v = optional_member(doc, key)) {
            if (!v->is_string()) return std::nullopt;
            *slot = v->get<std::string>();
        }
    }
    // Keys this function doesn't look up are ignored, so extra members don't refuse a link.
    return link;
}

// Active rows come first, then the latest started, then the lower id. A running row started at 10
// stands above a finished one started at 50; two running rows started at 10 and 20 show the 20
// first. The id settles equal start times, so such rows don't swap places between builds.
void sort_transfers(std::vector<core::TransferView>& rows) {
    std::ranges::stable_sort(rows, [](const core::TransferView& a, const core::TransferView& b) {
        const bool ma = moving(a.transfer.state);
        const bool mb = moving(b.transfer.state);
        if (ma != mb) return ma;
        if (a.transfer.started_at != b.transfer.started_at) {
            return a.transfer.started_at > b.transfer.started_at;
        }
        return a.transfer.id < b.transfer.id;
    });
}

// Keeps the entries core::shown_files picks, in the order it gives them. With a max of 200, a list
// of 200 stays untouched and one of 201 is rebuilt. The rest are gone from the row afterwards, so
// pass a copy if the full list is still needed.
void cap_files(core::TransferView& row, std::size_t max) {
    auto& files = row.transfer.files;
    if (files.size() <= max) return;
    const auto shown = core::shown_files(files, max);
    std::vector<transfer::FileProgress> out;
    // Entries are moved out by index, so the picked indexes must be distinct and within the list;
    // a repeated one would yield an emptied entry.
    out.reserve(shown.size());
    for (const auto i : shown)
        out.push_back(std::move(files[i]));
    files = std::move(out);
}

}  // namespace tundro::view
