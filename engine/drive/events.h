// The events the drive helper writes, one JSON object per line tagged by "event", and the
// app's strict reader of one line.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "engine/drive/records.h"

namespace tundro::drive {

// Holds one event as a tagged union: each nested struct is one kind of event, and value holds
// exactly one of them. read_event fills it from a line, other code can build it straight from a
// nested struct, and get looks inside by type. Fields that an event may lack are std::optional, so
// "not given" stays apart from 0 or an empty text. The nested structs define equality because the
// variant's own comparison, and through it DriveEvent's, needs it from each alternative.
struct DriveEvent {
    struct Started {
        std::optional<std::uint64_t> req;
        std::uint32_t version = 0;
        bool operator==(const Started&) const = default;
    };
    struct Mounting {
        std::optional<std::uint64_t> req;
        std::string project_id;
        bool operator==(const Mounting&) const = default;
    };
    struct Mounted {
        std::optional<std::uint64_t> req;
        std::string project_id;
        std::string path;
        std::optional<std::uint16_t> port;
        bool operator==(const Mounted&) const = default;
    };
    struct Unmounted {
        std::optional<std::uint64_t> req;
        std::string project_id;
        std::optional<std::string> path;
        std::optional<std::string> reason;
        bool operator==(const Unmounted&) const = default;
    };
    // A wrapper around the record, as Saved is, so the kind is asked for by the event's name:
    // get<DriveEvent::Status>() compiles, while get<ProjectStatus>() does not, as that type is not
    // an alternative of Value.
    struct Status {
        ProjectStatus status;
        bool operator==(const Status&) const = default;
    };
    struct Cache {
        std::optional<std::uint64_t> req;
        std::string dir;
        std::uint64_t used_bytes = 0;
        std::uint64_t limit_bytes = 0;
        bool over_cap = false;
        bool operator==(const Cache&) const = default;
    };
    struct NeedTree {
        std::uint64_t req = 0;
        std::string project_id;
        bool operator==(const NeedTree&) const = default;
    };
    struct NeedUrl {
        std::uint64_t req = 0;
        std::string project_id;
        std::string file_id;
        bool refresh = false;
        bool operator==(const NeedUrl&) const = default;
    };
    struct Saved {
        SavedFile file;
        bool operator==(const Saved&) const = default;
    };
    struct Refused {
        std::string project_id;
        std::string path;
        std::string op;
        std::string reason;
        std::optional<std::string> by;
        bool operator==(const Refused&) const = default;
    };
    struct Conflict {
        std::string project_id;
        std::string path;
        std::string new_path;
        std::string by;
        bool operator==(const Conflict&) const = default;
    };
    struct NeedLock {
        std::uint64_t req = 0;
        std::string project_id;
        std::string file_id;
        bool operator==(const NeedLock&) const = default;
    };
    struct NeedLocks {
        std::uint64_t req = 0;
        std::string project_id;
        bool operator==(const NeedLocks&) const = default;
    };
    struct ReleaseLocks {
        std::string project_id;
        std::vector<std::string> file_ids;
        bool operator==(const ReleaseLocks&) const = default;
    };
    struct RemovedLocally {
        std::string project_id;
        std::string path;
        bool operator==(const RemovedLocally&) const = default;
    };
    struct NeedsPermission {
        bool operator==(const NeedsPermission&) const = default;
    };
    struct Error {
        std::optional<std::uint64_t> req;
        std::optional<std::string> project_id;
        std::string code;
        std::string message;
        bool operator==(const Error&) const = default;
    };
    // Made by the app when a helper's output ends.
    struct Exited {
        std::uint64_t process = 0;  // DriveHelper::process() of the helper that ended
        bool operator==(const Exited&) const = default;
    };

    using Value = std::variant<Started, Mounting, Mounted, Unmounted, Status, Cache, NeedTree,
                               NeedUrl, Saved, Refused, Conflict, NeedLock, NeedLocks, ReleaseLocks,
                               RemovedLocally, NeedsPermission, Error, Exited>;
    // Since a constructor is declared below, there is no default one: a new event has to start
    // from one of the alternatives.
    Value value;

    // Lets a nested struct turn into an event by itself. The constraint keeps this template away
    // from DriveEvent arguments: without it, copying a non-const event would choose this
    // constructor over the copy constructor, because T&& fits such an argument better than a const
    // reference.
    template <typename T>
    requires std::is_constructible_v<Value, T&&> DriveEvent(T&& v)
        : value(std::forward<T>(v)) {}  // NOLINT: implicit by design

    // Null when the event is of another kind, so the result has to be tested before use. The
    // pointer leads into this event and is good only while the event lives and value is not
    // replaced.
    template <typename T>
    [[nodiscard]] const T* get() const {
        return std::get_if<T>(&value);
    }
    // The kind counts as well as the fields: a NeedTree and a NeedLocks with the same req and
    // project_id are not equal.
    bool operator==(const DriveEvent&) const = default;
};

// Reads one line (without its line feed). The error describes why the line is unreadable.
[[nodiscard]] std::expected<DriveEvent, RecordError> read_event(std::string_view line);

}  // namespace tundro::drive
