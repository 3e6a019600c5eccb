/*
 * Converts folder, file and lock records between JSON and C++ structs. The single readers give
 * read_record a lambda that pulls the fields out of a JsonReader; the list readers run a single
 * reader over an array through read_list. Either way the caller gets a full value or one
 * JsonError, not a partial result. The to_json overloads go the other way and build ordered
 * objects.
 */
#include "common/protocol/records.h"

#include <fmt/format.h>

#include <string_view>

namespace tundro::protocol {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// The read callback has no error result of its own: failures stay in the JsonReader and are looked
// at once after it returns, before the struct is let out.
template <typename T, typename Read>
std::expected<T, JsonError> read_record(const json& value, std::string_view record, Read read) {
    if (!value.is_object()) {
        return std::unexpected(JsonError{fmt::format("expected struct {}", record)});
    }
    base::JsonReader r(value);
    T out = read(r);
    if (!r.ok()) return std::unexpected(r.error());
    return out;
}

template <typename T, typename ReadOne>
std::expected<std::vector<T>, JsonError> read_list(const json& value, std::string_view record,
                                                   ReadOne read_one) {
    if (!value.is_array()) {
        return std::unexpected(JsonError{fmt::format("expected a list of struct {}", record)});
    }
    std::vector<T> out;
    out.reserve(value.size());
    for (std::size_t i = 0; i < value.size(); ++i) {
        auto item = read_one(value[i]);
        if (!item) {
            // A bad second record gives "[1]: " and that record's own message, so the error tells
            // which one was refused. The items read before it are dropped.
            return std::unexpected(JsonError{fmt::format("[{}]: {}", i, item.error().message())});
        }
        out.push_back(std::move(*item));
    }
    return out;
}

template <typename T>
ordered_json or_null(const std::optional<T>& value) {
    // Both arms are made ordered_json because the conditional operator needs one common type.
    return value ? ordered_json(*value) : ordered_json(nullptr);
}

}  // namespace

std::expected<TreeFolder, JsonError> read_tree_folder(const json& value) {
    return read_record<TreeFolder>(value, "TreeFolder", [](base::JsonReader& r) {
        TreeFolder f;
        f.id = r.required<std::string>("id");
        f.parent_id = r.optional<std::string>("parent_id");
        f.name = r.required<std::string>("name");
        return f;
    });
}

std::expected<TreeFile, JsonError> read_tree_file(const json& value) {
    return read_record<TreeFile>(value, "TreeFile", [](base::JsonReader& r) {
        TreeFile f;
        f.id = r.required<std::string>("id");
        f.folder_id = r.optional<std::string>("folder_id");
        f.name = r.required<std::string>("name");
        // The unsigned type is part of the check: -1, 1.5 or "5" refuses the record.
        f.size = r.optional<std::uint64_t>("size");
        // A defaulted key may be missing but not null, unlike the optional ones, where null and
        // absent both read as none.
        f.modified_at = r.defaulted<std::int64_t>("modified_at", 0);
        f.kind = r.defaulted<std::string>("kind", "");
        f.version = r.optional<std::string>("version");
        return f;
    });
}

std::expected<Lock, JsonError> read_lock(const json& value) {
    return read_record<Lock>(value, "Lock", [](base::JsonReader& r) {
        Lock l;
        // The only key a lock must have; a lock with nothing else reads as not mine and without an
        // expiry.
        l.entry_id = r.required<std::string>("entry_id");
        l.user_id = r.defaulted<std::string>("user_id", "");
        l.user_name = r.defaulted<std::string>("user_name", "");
        l.since = r.defaulted<std::int64_t>("since", 0);
        l.expires_at = r.defaulted<std::int64_t>("expires_at", 0);
        l.mine = r.defaulted<bool>("mine", false);
        return l;
    });
}

std::expected<std::vector<TreeFolder>, JsonError> read_tree_folders(const json& value) {
    return read_list<TreeFolder>(value, "TreeFolder", read_tree_folder);
}

std::expected<std::vector<TreeFile>, JsonError> read_tree_files(const json& value) {
    return read_list<TreeFile>(value, "TreeFile", read_tree_file);
}

std::expected<std::vector<Lock>, JsonError> read_locks(const json& value) {
    return read_list<Lock>(value, "Lock", read_lock);
}

ordered_json to_json(const TreeFolder& folder) {
    // ordered_json keeps insertion order, so the order of these assignments is the key order on
    // the wire.
    ordered_json out;
    out["id"] = folder.id;
    out["parent_id"] = or_null(folder.parent_id);
    out["name"] = folder.name;
    return out;
}

ordered_json to_json(const TreeFile& file) {
    ordered_json out;
    out["id"] = file.id;
    out["folder_id"] = or_null(file.folder_id);
    out["name"] = file.name;
    out["size"] = or_null(file.size);
    out["modified_at"] = file.modified_at;
    out["kind"] = file.kind;
    // Left out rather than written as null. read_tree_file takes both as none, so the record still
    // reads back equal.
    if (file.version) out["version"] = *file.version;
    return out;
}

ordered_json to_json(const Lock& lock) {
    ordered_json out;
    out["entry_id"] = lock.entry_id;
    out["user_id"] = lock.user_id;
    out["user_name"] = lock.user_name;
    out["since"] = lock.since;
    out["expires_at"] = lock.expires_at;
    out["mine"] = lock.mine;
    return out;
}

}  // namespace tundro::protocol
