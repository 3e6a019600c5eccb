#include <gtest/gtest.h>

#include <limits>

#include "engine/send/status.h"
#include "engine/send/tests/send_standin.h"

namespace tundro::send {
namespace {

using nlohmann::json;
using namespace testing;

// Missing fields read as false, zero or no value, and unknown keys are ignored. Only opens_at may
// be null; a null in the flag or in a byte count makes the whole status unreadable.
TEST(SendStatusRecord, Reading) {
    const auto full = SendStatus::from_json(json::parse(R"({
        "cap_reached": false, "opens_at": "2026-01-01T00:00:00Z", "month_bytes": 1,
        "in_flight_bytes": 2, "cap_bytes": 3, "remaining_bytes": 4, "included_bytes": 5,
        "other": [1, 2]})"));
    ASSERT_TRUE(full.has_value()) << full.error().description;
    // The five byte counts all differ, so two fields swapped in the reader would show up here.
    EXPECT_EQ(*full, (SendStatus{false, "2026-01-01T00:00:00Z", 1, 2, 3, 4, 5}));
    EXPECT_FALSE(full->refusal().has_value());

    const auto capped = SendStatus::from_json(json::parse(R"({"cap_reached": true})"));
    ASSERT_TRUE(capped.has_value());
    EXPECT_EQ(*capped, (SendStatus{true, std::nullopt, 0, 0, 0, 0, 0}));
    EXPECT_EQ(capped->refusal(), SendError(SendError::CapReached{std::nullopt}));

    const auto opens =
        SendStatus::from_json(json::parse(R"({"cap_reached": true, "opens_at": "soon"})"));
    ASSERT_TRUE(opens.has_value());
    // The opening time is handed on as the text received, without being read as a date: "soon"
    // comes through unchanged.
    EXPECT_EQ(opens->refusal(), SendError(SendError::CapReached{"soon"}));
    EXPECT_TRUE(SendStatus::from_json(json::parse(R"({"opens_at": null})")).has_value());

    // 18446744073709551616 is one more than 64 unsigned bits can hold. The JSON parser turns it
    // into a floating-point number, so it is refused just as 1.5 is, not cut down to fit.
    for (const char* bad : {R"({"month_bytes": -1})", R"({"month_bytes": 1.5})",
                            R"({"cap_bytes": 18446744073709551616})", R"({"cap_reached": "true"})",
                            R"({"cap_reached": null})", R"({"in_flight_bytes": null})",
                            R"({"opens_at": 5})", "null", "[]", R"("status")"}) {
        EXPECT_FALSE(SendStatus::from_json(json::parse(bad)).has_value()) << bad;
    }
}

// A missing reason is written as null, so the key is there in both cases.
TEST(StatusViewRecord, WrittenInOrder) {
    EXPECT_EQ((StatusView{12, 100, "storage_full"}).to_json().dump(),
              R"({"used_bytes":12,"cap_bytes":100,"reason":"storage_full"})");
    EXPECT_EQ((StatusView{0, 0, std::nullopt}).to_json().dump(),
              R"({"used_bytes":0,"cap_bytes":0,"reason":null})");
}

class SendStatusCalls : public testkit::StandinTest {
  protected:
    json seed() const override { return seed_with(); }

    // Answers a procedure with a fixed JSON, whatever its arguments.
    void answer(const std::string& procedure, const json& value) {
        // The assignment replaces the earlier answer, so a test can change one procedure midway
        // and leave the other as it was.
        standin().state().write(
            [&](json& model) { model["free"]["rpc_answers"][procedure] = value; });
    }
    void refuse(const std::string& procedure, int status, const json& body) {
        testkit::Fault fault;
        fault.kind = testkit::FaultKind::Status;
        fault.path = "/rest/v1/rpc/" + procedure;
        fault.status = status;
        fault.body = body.dump();
        // With times at 0 the fault applies to every matching call until clear_faults, not just to
        // the first.
        fault.times = 0;
        standin().add_fault(fault);
    }
    // The connection is closed before any answer, which the HTTP client meets with another try.
    // The fault therefore has to repeat, or the second try would get through.
    void cut(const std::string& procedure) {
        testkit::Fault fault;
        fault.kind = testkit::FaultKind::CloseBeforeHeaders;
        fault.path = "/rest/v1/rpc/" + procedure;
        fault.times = 0;
        standin().add_fault(fault);
    }
    std::size_t calls(const std::string& procedure) {
        return standin().log().find("POST", "/rest/v1/rpc/" + procedure).size();
    }
};

TEST_F(SendStatusCalls, StatusAnswerShapes) {
    const auto api = api_of(standin());
    standin().state().insert("send_status", {{"organization_id", kOrg}, {"month_bytes", 1}});
    standin().state().insert("send_status", {{"organization_id", kOrg}, {"month_bytes", 2}});
    const auto two = send_status(api, kOrg);
    ASSERT_TRUE(two.has_value()) << two.error().message();
    // With two rows for the same organization the last one counts: 2, not 1.
    EXPECT_EQ(two->month_bytes, 2u);

    const auto log = standin().log().find("POST", "/rest/v1/rpc/transfer_send_status");
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(json::parse(log[0].body), json({{"p_organization_id", kOrg}}));

    // An empty list, a null and a field of the wrong type all give the same error, which names the
    // procedure that was asked.
    const SendError unreadable = SendError::Unexpected{"transfer_send_status"};
    for (const auto& shape : {json::array(), json(nullptr), json::parse(R"({"month_bytes":-1})"),
                              json::parse(R"([{"cap_reached":1}])")}) {
        answer("transfer_send_status", shape);
        EXPECT_EQ(send_status(api, kOrg), std::unexpected(unreadable)) << shape.dump();
    }
    // A bare object is read in the same way as a list of rows.
    answer("transfer_send_status", json::parse(R"({"cap_reached":true})"));
    const auto object = send_status(api, kOrg);
    ASSERT_TRUE(object.has_value());
    EXPECT_TRUE(object->cap_reached);
}

TEST_F(SendStatusCalls, StatusRefusalIsPassedOn) {
    refuse("transfer_send_status", 403, {{"code", "forbidden"}});
    EXPECT_EQ(send_status(api_of(standin()), kOrg),
              std::unexpected(SendError(SendError::Forbidden{})));
}

// Only a literal false in allowed means there is no room. A missing value, null, 0 or the text
// "false" lets the send go on, and of several rows the last one decides.
TEST_F(SendStatusCalls, StorageRoomAnswers) {
    const auto api = api_of(standin());
    const struct {
        json answer;
        bool room;
    } cases[] = {
        {json::parse(R"([{"allowed": false}])"), false},
        {json::parse(R"({"allowed": false, "reason": "full"})"), false},
        {json::parse(R"([{"allowed": false}, {"allowed": true}])"), true},
        {json::parse(R"({"allowed": null})"), true},
        {json::parse(R"({"allowed": "false"})"), true},
        {json::parse(R"({"allowed": 0})"), true},
        {json::object(), true},
        {json::array(), true},
        {json(nullptr), true},
    };
    for (const auto& c : cases) {
        answer("check_storage_quota", c.answer);
        EXPECT_EQ(storage_room(api, kOrg, 10), c.room) << c.answer.dump();
    }
}

// With 90 of 100 bytes used, 10 more fill the quota exactly and still fit, while 11 would make
// 101.
TEST_F(SendStatusCalls, StorageRoomAgainstQuota) {
    standin().state().insert("storage_quota",
                             {{"organization_id", kOrg}, {"quota_bytes", 100}, {"used_bytes", 90}});
    const auto api = api_of(standin());
    EXPECT_EQ(storage_room(api, kOrg, 10), true);
    EXPECT_EQ(storage_room(api, kOrg, 11), false);
    const auto log = standin().log().find("POST", "/rest/v1/rpc/check_storage_quota");
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(json::parse(log[1].body), json({{"p_org_id", kOrg}, {"p_file_size", 11}}));
}

// A 403 is a final refusal and counts as room, so a caller who may not ask about the quota is not
// held up by it. A 503 or a lost connection says nothing about room and is returned as an error.
TEST_F(SendStatusCalls, StorageRoomRefusals) {
    const auto api = api_of(standin());
    refuse("check_storage_quota", 403, {{"code", "forbidden"}});
    EXPECT_EQ(storage_room(api, kOrg, 1), true);
    standin().clear_faults();

    refuse("check_storage_quota", 503, json::object());
    const auto trouble = storage_room(api, kOrg, 1);
    ASSERT_FALSE(trouble.has_value());
    EXPECT_TRUE(trouble.error().is<SendError::ServiceTrouble>());
    standin().clear_faults();

    cut("check_storage_quota");
    const auto cut_off = storage_room(api, kOrg, 1);
    ASSERT_FALSE(cut_off.has_value());
    EXPECT_TRUE(cut_off.error().is<SendError::NoConnection>());
}

TEST_F(SendStatusCalls, ViewFromStatusAndStorage) {
    const auto api = api_of(standin());
    answer("transfer_send_status",
           json::parse(R"([{"month_bytes":5,"in_flight_bytes":7,"cap_bytes":100}])"));
    answer("check_storage_quota", json::parse(R"([{"allowed":false}])"));
    auto view = status_view(api, kOrg);
    ASSERT_TRUE(view.has_value()) << view.error().message();
    // Used bytes are the month's bytes plus those in flight: 5 + 7 = 12. The cap is the transfer
    // cap, even when storage is the reason given.
    EXPECT_EQ(*view, (StatusView{12, 100, "storage_full"}));
    ASSERT_EQ(calls("check_storage_quota"), 1u);
    // The view asks about a file of 1 byte, so storage_full means that not even one more byte
    // fits.
    EXPECT_EQ(json::parse(standin().log().find("POST", "/rest/v1/rpc/check_storage_quota")[0].body)
                  .at("p_file_size"),
              1);

    answer("check_storage_quota", json::parse(R"([{"allowed":true}])"));
    view = status_view(api, kOrg);
    ASSERT_TRUE(view.has_value());
    EXPECT_EQ(view->reason, std::nullopt);

    answer("transfer_send_status", json::parse(
                                       R"({"cap_reached":true,"month_bytes":5,
                                           "in_flight_bytes":7,"cap_bytes":100})"));
    view = status_view(api, kOrg);
    ASSERT_TRUE(view.has_value());
    EXPECT_EQ(*view, (StatusView{12, 100, "transfer_cap_reached"}));
    EXPECT_EQ(calls("check_storage_quota"), 2u);  // not asked when the cap is reached
}

// The sum stops at the largest 64-bit value instead of wrapping round. kMax / 2 + 1 is 2^63, and
// twice that would wrap to 0. kMax - 2 plus 1 still gives kMax - 1, which shows that the limit
// does not set in early.
TEST_F(SendStatusCalls, ViewUsedBytesSaturate) {
    const auto api = api_of(standin());
    constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
    const struct {
        std::uint64_t month, in_flight, used;
    } cases[] = {
        {kMax, 1, kMax},         {kMax - 1, 1, kMax}, {kMax / 2 + 1, kMax / 2 + 1, kMax},
        {kMax - 2, 1, kMax - 1}, {0, kMax, kMax},
    };
    for (const auto& c : cases) {
        answer("transfer_send_status",
               {{"month_bytes", c.month}, {"in_flight_bytes", c.in_flight}});
        const auto view = status_view(api, kOrg);
        ASSERT_TRUE(view.has_value());
        EXPECT_EQ(view->used_bytes, c.used) << c.month << " + " << c.in_flight;
    }
}

TEST_F(SendStatusCalls, ViewPassesOnRefusals) {
    const auto api = api_of(standin());
    answer("transfer_send_status", json::array());
    EXPECT_EQ(status_view(api, kOrg),
              std::unexpected(SendError(SendError::Unexpected{"transfer_send_status"})));

    // An empty status object has no cap reached, so the view goes on to the storage call, whose
    // 429 then becomes its own error.
    answer("transfer_send_status", json::object());
    refuse("check_storage_quota", 429, json::object());
    EXPECT_EQ(status_view(api, kOrg), std::unexpected(SendError(SendError::Busy{})));
    standin().clear_faults();

    // A 400 is final, so storage_room reports room and the view comes back without a reason
    // instead of failing.
    refuse("check_storage_quota", 400, {{"code", "whatever"}});
    const auto view = status_view(api, kOrg);
    ASSERT_TRUE(view.has_value());
    EXPECT_EQ(view->reason, std::nullopt);
}

}  // namespace
}  // namespace tundro::send
