/*
 * Checks how small drive records are read from JSON and written back, including the key order of
 * the output and the exact error texts for a wrong type or a missing field.
 */
#include "engine/drive/records.h"

#include <gtest/gtest.h>

namespace tundro::drive {
namespace {

using json = nlohmann::json;

// Absent fields take empty, zero or false values, even entry_id, but a null is not treated as
// absent and is refused. Negative times are kept as they are.
TEST(Records, ServiceLockWithOnlyAnEntryId) {
    const auto lock = read_service_lock(json{{"entry_id", "e"}});
    ASSERT_TRUE(lock.has_value());
    EXPECT_EQ(*lock, (Lock{"e", "", "", 0, 0, false}));
    EXPECT_EQ(
        to_json(*lock).dump(),
        R"({"entry_id":"e","user_id":"","user_name":"","since":0,"expires_at":0,"mine":false})");
    EXPECT_EQ(read_service_lock(json{{"since", -5}})->since, -5);
    EXPECT_FALSE(read_service_lock(json{{"mine", nullptr}}).has_value());
    EXPECT_EQ(read_service_lock(json::array()).error().message(),
              "invalid type: sequence, expected struct Lock");
}

// Unknown keys such as "extra" are ignored, while both ids are required.
TEST(Records, UploadedReadsAndWrites) {
    const auto up = read_uploaded(json{{"version_id", "v"}, {"asset_id", "a"}, {"extra", 1}});
    ASSERT_TRUE(up.has_value());
    EXPECT_EQ(to_json(*up).dump(), R"({"asset_id":"a","version_id":"v"})");
    EXPECT_EQ(read_uploaded(json{{"asset_id", "a"}}).error().message(),
              "missing field `version_id`");
}

TEST(Records, OpenByOtherWritesAllKeysInOrder) {
    const OpenByOther o{"a/b", "p", "Film", "Ann", 12, "f"};
    EXPECT_EQ(
        to_json(o).dump(),
        R"({"path":"a/b","project_id":"p","project_name":"Film","user_name":"Ann","since":12,"file_id":"f"})");
    EXPECT_EQ(read_open_by_other(json::parse(to_json(o).dump())).value(), o);
}

}  // namespace
}  // namespace tundro::drive
