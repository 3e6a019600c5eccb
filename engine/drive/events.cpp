/*
 * Turns one line of JSON into a DriveEvent. read_event parses the line, takes its "event" name and
 * looks it up in kEvents, whose row gives the function that builds that kind of event. Most
 * readers pull single fields from the Fields object that read_event made and end in done, which
 * turns a recorded problem into the result's error. Status and saved lines go whole to the record
 * readers instead, and two kinds read nothing at all. The code here keeps no state between calls.
 */
#include "engine/drive/events.h"

#include <fmt/format.h>

#include <array>
#include <functional>
#include <utility>

namespace tundro::drive {
namespace {

using json = nlohmann::json;
using E = DriveEvent;
using u64 = std::uint64_t;

// Looks at f once, after all the reads, so a reader can fill its event without testing each field.
// When f holds an error the half-filled event is dropped, and the caller gets a whole event or
// none.
template <typename T>
std::expected<E, RecordError> done(const Fields& f, T event) {
    if (!f.ok()) return std::unexpected(f.error());
    return E(std::move(event));
}

std::expected<E, RecordError> started(Fields& f) {
    E::Started e;
    e.req = f.optional<u64>("req");
    e.version = f.defaulted<std::uint32_t>("version");
    return done(f, e);
}

std::expected<E, RecordError> mounting(Fields& f) {
    E::Mounting e;
    e.req = f.optional<u64>("req");
    e.project_id = f.required<std::string>("project_id");
    return done(f, std::move(e));
}

std::expected<E, RecordError> mounted(Fields& f) {
    E::Mounted e;
    e.req = f.optional<u64>("req");
    e.project_id = f.required<std::string>("project_id");
    e.path = f.required<std::string>("path");
    e.port = f.optional<std::uint16_t>("port");
    return done(f, std::move(e));
}

std::expected<E, RecordError> unmounted(Fields& f) {
    E::Unmounted e;
    e.req = f.optional<u64>("req");
    e.project_id = f.required<std::string>("project_id");
    e.path = f.optional<std::string>("path");
    e.reason = f.optional<std::string>("reason");
    return done(f, std::move(e));
}

std::expected<E, RecordError> cache(Fields& f) {
    E::Cache e;
    e.req = f.optional<u64>("req");
    e.dir = f.required<std::string>("dir");
    e.used_bytes = f.required<u64>("used_bytes");
    e.limit_bytes = f.required<u64>("limit_bytes");
    e.over_cap = f.defaulted<bool>("over_cap");
    return done(f, std::move(e));
}

// req is required in the four need_ readers, so a line without it is refused, while mounting or
// cache would take it.
std::expected<E, RecordError> need_tree(Fields& f) {
    E::NeedTree e;
    e.req = f.required<u64>("req");
    e.project_id = f.required<std::string>("project_id");
    return done(f, std::move(e));
}

std::expected<E, RecordError> need_url(Fields& f) {
    E::NeedUrl e;
    e.req = f.required<u64>("req");
    e.project_id = f.required<std::string>("project_id");
    e.file_id = f.required<std::string>("file_id");
    e.refresh = f.defaulted<bool>("refresh");
    return done(f, std::move(e));
}

// No req is read here, nor in conflict, release_locks and removed_locally: their structs have no
// place for one.
std::expected<E, RecordError> refused(Fields& f) {
    E::Refused e;
    e.project_id = f.required<std::string>("project_id");
    e.path = f.required<std::string>("path");
    e.op = f.required<std::string>("op");
    e.reason = f.required<std::string>("reason");
    e.by = f.optional<std::string>("by");
    return done(f, std::move(e));
}

std::expected<E, RecordError> conflict(Fields& f) {
    E::Conflict e;
    e.project_id = f.required<std::string>("project_id");
    e.path = f.required<std::string>("path");
    e.new_path = f.required<std::string>("new_path");
    e.by = f.required<std::string>("by");
    return done(f, std::move(e));
}

std::expected<E, RecordError> need_lock(Fields& f) {
    E::NeedLock e;
    e.req = f.required<u64>("req");
    e.project_id = f.required<std::string>("project_id");
    e.file_id = f.required<std::string>("file_id");
    return done(f, std::move(e));
}

std::expected<E, RecordError> need_locks(Fields& f) {
    E::NeedLocks e;
    e.req = f.required<u64>("req");
    e.project_id = f.required<std::string>("project_id");
    return done(f, std::move(e));
}

std::expected<E, RecordError> release_locks(Fields& f) {
    E::ReleaseLocks e;
    e.project_id = f.required<std::string>("project_id");
    e.file_ids = f.required<std::vector<std::string>>("file_ids");
    return done(f, std::move(e));
}

std::expected<E, RecordError> removed_locally(Fields& f) {
    E::RemovedLocally e;
    e.project_id = f.required<std::string>("project_id");
    e.path = f.required<std::string>("path");
    return done(f, std::move(e));
}

std::expected<E, RecordError> error(Fields& f) {
    E::Error e;
    e.req = f.optional<u64>("req");
    e.project_id = f.optional<std::string>("project_id");
    e.code = f.required<std::string>("code");
    e.message = f.required<std::string>("message");
    return done(f, std::move(e));
}

using Reader = std::expected<E, RecordError> (*)(Fields&, const json&);

// Fits a reader that needs only f to the two-argument Reader type, so that one table can hold them
// all. F is a template argument because a lambda that captured it could not become a plain
// function pointer.
template <auto F>
std::expected<E, RecordError> plain(Fields& f, const json&) {
    return F(f);
}

// Passes on the whole object, "event" tag included, so read_project_status has to put up with that
// extra key. Its error is returned as it is.
std::expected<E, RecordError> status(Fields&, const json& line) {
    auto s = read_project_status(line);
    if (!s) return std::unexpected(s.error());
    return E(E::Status{std::move(*s)});
}

std::expected<E, RecordError> saved(Fields&, const json& line) {
    auto s = read_saved_file(line);
    if (!s) return std::unexpected(s.error());
    return E(E::Saved{std::move(*s)});
}

std::expected<E, RecordError> needs_permission(Fields&, const json&) {
    return E(E::NeedsPermission{});
}

// No field is read, so an exited event that comes from a line has process 0, the struct's default,
// whatever the line holds.
std::expected<E, RecordError> exited(Fields&, const json&) {
    return E(E::Exited{});
}

// A new event needs a row here, or its lines end as an unknown variant. The size must match the
// rows: a larger one would add a row with an empty name and a null reader, which a line with an
// empty event name would then call.
constexpr std::array<std::pair<std::string_view, Reader>, 18> kEvents{{
    {"started", plain<started>},
    {"mounting", plain<mounting>},
    {"mounted", plain<mounted>},
    {"unmounted", plain<unmounted>},
    {"status", status},
    {"cache", plain<cache>},
    {"need_tree", plain<need_tree>},
    {"need_url", plain<need_url>},
    {"saved", saved},
    {"refused", plain<refused>},
    {"conflict", plain<conflict>},
    {"need_lock", plain<need_lock>},
    {"need_locks", plain<need_locks>},
    {"release_locks", plain<release_locks>},
    {"removed_locally", plain<removed_locally>},
    {"needs_permission", needs_permission},
    {"error", plain<error>},
    {"exited", exited},
}};

}  // namespace

std::expected<DriveEvent, RecordError> read_event(std::string_view line) {
    auto value = parse_strict(line);
    if (!value) return std::unexpected(value.error());
    Fields f(*value, "internally tagged enum DriveEvent");
    const auto name = f.required<std::string>("event");
    // Checked before the lookup so that a missing name is reported as that, not as an unknown
    // variant.
    if (!f.ok()) return std::unexpected(f.error());
    // The match is exact, case included: "mounted" runs the mounted reader on the same f, while
    // "Mounted" matches no row and gets the error below.
    for (const auto& [event, read] : kEvents) {
        if (event == name) return read(f, *value);
    }
    return std::unexpected(RecordError{fmt::format("unknown variant `{}`", name)});
}

}  // namespace tundro::drive
