/*
 * Pins how a send error turns into the outcome for one file. Errors about the workspace, the link,
 * access or sign-in become a halt, a lost upload becomes a restart, and the others fail with a
 * text. A stop is checked apart from the table, as it carries no send error.
 */
#include <gtest/gtest.h>

#include "engine/send/failures.h"

namespace tundro::send {
namespace {

using E = SendError;

TEST(SendFailures, RefusalsByMeaning) {
    // Payloads show which details reach the text: the name in Locked, the code in Refused and the
    // detail in Unexpected do, while "soon", the part numbers 3 and 7, the "x" of NoConnection and
    // the status 400 are dropped.
    const std::pair<SendError, FileErr> cases[] = {
        {E::CapReached{"soon"},
         FileErr::halt(Stop::failed("This workspace reached this month's Tundro limit."))},
        {E::OverRemaining{},
         FileErr::halt(Stop::failed("That's more than this month's Tundro limit has left."))},
        {E::TransferOff{},
         FileErr::halt(
             Stop::failed("Tundro is off on this link. Turn it on in the share sheet in ORVEL."))},
        {E::OverAllowance{},
         FileErr::halt(
             Stop::failed("This send is more than this workspace's Tundro can take this month."))},
        {E::StorageFull{}, FileErr::halt(Stop::failed("This workspace is out of storage."))},
        {E::LinkRevoked{}, FileErr::halt(Stop::failed("This link is turned off."))},
        {E::LinkExpired{}, FileErr::halt(Stop::failed("This link has expired."))},
        {E::LinkNotFound{}, FileErr::halt(Stop::failed("This link is no longer on ORVEL."))},
        {E::Forbidden{},
         FileErr::halt(Stop::failed("Only a manager of this project can send to it."))},
        {E::NotOnServer{},
         FileErr::halt(Stop::failed("Sending from ORVEL Tundro isn't on this server yet."))},
        {E::SignInNeeded{}, FileErr::halt(Stop::sign_in())},
        {E::UploadClosed{}, FileErr::restart()},
        {E::UploadExpired{}, FileErr::restart()},
        {E::AssetNotFound{}, FileErr::restart()},
        {E::UploadIncomplete{{3, 7}}, FileErr::failed("ORVEL is missing parts of this file.")},
        {E::NoConnection{"x"}, FileErr::failed("No connection.")},
        {E::Refused{400, "folder_not_found"},
         FileErr::failed("ORVEL refused the upload (folder_not_found).")},
        {E::Locked{"Ann"}, FileErr::failed("Ann is editing this file.")},
        {E::Unexpected{"odd"}, FileErr::failed("Unexpected answer from ORVEL: odd")},
        {E::TypeNotAllowed{}, FileErr::failed("ORVEL doesn't take this kind of file.")},
        {E::AlreadyEmailed{}, FileErr::failed("Already emailed.")},
    };
    for (const auto& [error, expected] : cases) {
        EXPECT_EQ(to_file_err(error), expected) << error.message();
        // The same error wrapped in a Fail has to give the same outcome, so callers holding either
        // form agree.
        EXPECT_EQ(to_file_err(Fail{error}), expected) << error.message();
    }
    // A stop must stay distinct from a failure, or a paused send could be shown as a broken file.
    EXPECT_EQ(to_file_err(Fail::stopped()), FileErr::stopped());
}

}  // namespace
}  // namespace tundro::send
