// A read whose blocks never come: read-ahead is shed at 3 s and the read fails at 5 s, on a
// clock moved by hand.
#include <future>

#include "drive/drivefs/tests/fixture.h"

namespace tundro::drivefs::testing {
namespace {

TEST_F(DriveTest, SlowReadShedsAtThreeSecondsAndFailsAtFive) {
    build({.sizes = {8 * cache::kBlock}});
    app_->hold_ = true;  // the app never grants an address: no block arrives
    const auto id = id_of("folder/f0.mov");
    ::testing::internal::CaptureStderr();
    auto reading = std::async(std::launch::async, [&] {
        std::array<std::byte, 4096> buf{};
        return drive_->read(id, 0, buf);
    });
    ASSERT_TRUE(clock_->wait_armed(1, std::chrono::seconds(10)));
    clock_->advance(std::chrono::milliseconds(2999));
    EXPECT_EQ(reading.wait_for(std::chrono::milliseconds(150)), std::future_status::timeout);
    clock_->advance(std::chrono::milliseconds(1));
    // Shed, then a second limit for the rest of the five seconds.
    ASSERT_TRUE(clock_->wait_armed(2, std::chrono::seconds(10)));
    EXPECT_EQ(reading.wait_for(std::chrono::milliseconds(150)), std::future_status::timeout);
    clock_->advance(std::chrono::seconds(2));
    const auto r = reading.get();
    const auto err = ::testing::internal::GetCapturedStderr();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), nfs::nfsstat3::NFS3ERR_IO);
    EXPECT_EQ(stats_->eio.load(), 1u);
    EXPECT_NE(err.find("EIO file 0 at 0 (blocks 0..=0) after "), std::string::npos) << err;
    EXPECT_NE(err.find(": no bytes within 5s; lanes "), std::string::npos) << err;
}

}  // namespace
}  // namespace tundro::drivefs::testing
