// Preparing a send: the monthly allowance, the storage room and the service's folders for the
// send, asked once and kept in the send's row.
#include "engine/send/inner.h"
#include "engine/send/status.h"
#include "engine/text/unicode_text.h"

namespace tundro::send {

using nlohmann::json;

std::expected<Prepared, FileErr> Inner::prepare(std::stop_token stop) {
    SendRow copy;
    std::optional<Prepared> kept;
    {
        auto r = row.lock();
        if (r->prepared) {
            if (auto p = Prepared::from_text(*r->prepared)) kept = std::move(*p);
        }
        copy = *r;
    }
    if (kept) {
        // The answer of an earlier run whose ledger write was refused: it is written first.
        if (link_unrecorded) {
            if (auto recorded = save_row([](SendRow&) {}); !recorded)
                return std::unexpected(ledger_err(recorded.error()));
        }
        return std::move(*kept);
    }

    std::uint64_t total = 0;
    std::vector<std::string> paths;
    {
        auto l = ledger.lock();
        auto files = l->send_files(id);
        if (!files) return std::unexpected(ledger_err(files.error()));
        for (const auto& f : *files) {
            total += static_cast<std::uint64_t>(std::max<std::int64_t>(f.size, 0));
            if (!f.folder_path.empty()) paths.push_back(f.folder_path);
        }
    }
    const auto folders = folder_set(paths);

    auto status = call(stop, [&](std::stop_token s) -> std::expected<json, SendError> {
        auto st = send_status(api, copy.org_id, s);
        if (!st) return std::unexpected(std::move(st.error()));
        return json{{"cap_reached", st->cap_reached},
                    {"opens_at", st->opens_at ? json(*st->opens_at) : json()},
                    {"remaining_bytes", st->remaining_bytes}};
    });
    if (!status) return std::unexpected(to_file_err(status.error()));
    if ((*status)["cap_reached"].get<bool>()) {
        const auto& opens = (*status)["opens_at"];
        return std::unexpected(to_file_err(SendError::CapReached{
            opens.is_string() ? std::optional(opens.get<std::string>()) : std::nullopt}));
    }
    if (total > (*status)["remaining_bytes"].get<std::uint64_t>()) {
        return std::unexpected(to_file_err(SendError::OverRemaining{}));
    }

    auto room = call(stop, [&](std::stop_token s) -> std::expected<json, SendError> {
        auto ok = storage_room(api, copy.org_id, total, s);
        if (!ok) return std::unexpected(std::move(ok.error()));
        return json(*ok);
    });
    if (!room) return std::unexpected(to_file_err(room.error()));
    if (!room->get<bool>()) return std::unexpected(to_file_err(SendError::StorageFull{}));

    json body = {{"paths", folders}, {"totalBytes", total}};
    if (copy.link_id) {
        body["linkId"] = *copy.link_id;
    } else {
        body["projectId"] = copy.project_id;
        json settings = json::object();
        if (copy.new_link_title) {
            const auto title = unicode::trim_white_space(*copy.new_link_title);
            if (!title.empty()) settings["name"] = std::string(first_chars(title, 255));
        }
        if (copy.members_only) settings["membersOnly"] = true;
        if (!settings.empty()) body["settings"] = std::move(settings);
    }
    if (copy.root_name) body["rootName"] = *copy.root_name;
    if (tz) body["tz"] = *tz;
    // The send's id, stored before anything is asked: an answer lost on the way (or a run
    // killed while waiting) must not make the service create the link and folders again.
    body["idempotencyKey"] = id;

    const auto ask = [&](const json& b) {
        return call(stop, [&](std::stop_token s) { return api.media("link-send-prepare", b, s); });
    };
    std::expected<json, Fail> answer;
    if (copy.root_folder_id) {
        json with_root = body;
        with_root["rootFolderId"] = *copy.root_folder_id;
        answer = ask(with_root);
        if (!answer && answer.error().error) {
            const auto* refused = answer.error().error->get<SendError::Refused>();
            if (refused != nullptr && refused->detail == "folder_not_found") answer = ask(body);
        }
    } else {
        answer = ask(body);
    }
    if (!answer) return std::unexpected(to_file_err(answer.error()));

    auto prepared = Prepared::from_json(*answer);
    if (!prepared)
        return std::unexpected(FileErr::failed("ORVEL's answer to the send didn't read."));
    const auto name = answer->find("linkName");
    const auto members = answer->find("membersOnly");
    const auto recorded = save_row([&](SendRow& r) {
        if (!copy.link_id) link_unrecorded = true;
        r.prepared = prepared->to_text();
        r.link_id = prepared->link_id;
        if (members != answer->end() && members->is_boolean())
            r.members_only = members->get<bool>();
        if (name != answer->end() && name->is_string() &&
            !unicode::trim_white_space(name->get_ref<const std::string&>()).empty()) {
            r.link_title = name->get<std::string>();
        }
    });
    // A link made for this send is used only once the ledger holds it: a send loaded from a
    // ledger without it would ask for another link, and a service that does not know the
    // idempotency key would make one. The row in memory keeps the answer, so the next run
    // reuses it once a write of the row has recorded it.
    if (!recorded && !copy.link_id) return std::unexpected(ledger_err(recorded.error()));
    publish();
    return std::move(*prepared);
}

}  // namespace tundro::send
