// The operations the app writes to the drive helper, one compact JSON object per line with
// "op" first and absent optional keys left out, and the app's request numbers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "engine/drive/records.h"

namespace tundro::drive {

struct Op {
    struct Start {
        std::uint64_t req = 0;
        std::uint32_t version = 1;
        std::string org_id;
        std::string org_name;
        std::string cache_dir;
        std::uint64_t cache_limit_bytes = 0;
        std::string user_name;  // left out when empty
    };
    struct Mount {
        std::uint64_t req = 0;
        std::string project_id;
        std::string name;
        std::optional<std::string> at;
        std::optional<std::uint16_t> port;
    };
    struct Unmount {
        std::uint64_t req = 0;
        std::string project_id;
        bool force = false;
    };
    struct Pin {
        std::uint64_t req = 0;
        std::string project_id;
        std::vector<std::string> ids;
        bool on = false;
    };
    struct ClearCache {
        std::uint64_t req = 0;
        // Only this project's cache, all of it (kept or not), once it has left the drive.
        std::optional<std::string> project_id{};
    };
    struct SetCache {
        std::uint64_t req = 0;
        std::optional<std::uint64_t> limit_bytes;
        std::optional<std::string> dir;
    };
    struct Tree {
        std::uint64_t req = 0;
        std::string project_id;
        std::vector<TreeFolder> folders;
        std::vector<TreeFile> files;
        bool done = false;
        std::optional<std::string> error;
    };
    struct Url {
        std::uint64_t req = 0;
        std::string file_id;
        std::optional<std::string> url;
        std::optional<std::uint64_t> size;
        std::optional<std::int64_t> expires_in;
        std::optional<std::string> error;
        std::optional<std::string> code;
    };
    struct UploadDone {
        std::string id;
        bool ok = false;
        std::optional<std::string> asset_id;
        std::optional<std::string> version_id;
        bool retry = false;
        std::optional<std::string> error;
        std::optional<std::string> code;
        std::optional<std::string> by;
    };
    struct LockAnswer {
        std::uint64_t req = 0;
        bool ok = false;
        std::optional<std::string> code;
        std::optional<Lock> lock;
    };
    struct Locks {
        std::uint64_t req = 0;
        std::string project_id;
        std::vector<Lock> locks;
        std::optional<std::string> error;
    };
    struct Stop {};

    using Value = std::variant<Start, Mount, Unmount, Pin, ClearCache, SetCache, Tree, Url,
                               UploadDone, LockAnswer, Locks, Stop>;
    Value value;

    template <typename T>
    requires std::is_constructible_v<Value, T&&> Op(T&& v)
        : value(std::forward<T>(v)) {}  // NOLINT: implicit by design

    [[nodiscard]] bool is_start() const { return std::holds_alternative<Start>(value); }
};

// The next request number of this run of the app: 1 first, never repeated, not reset when the
// helper restarts.
std::uint64_t next_req();

// The operation's line, "\n" included. Text that is not UTF-8 is written with replacement
// characters.
[[nodiscard]] std::string op_line(const Op& op);

}  // namespace tundro::drive
