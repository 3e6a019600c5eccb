/*
 * Decides what an error does to a send by comparing its message text exactly, not by a type or
 * code, so a reworded message falls through to failing just the one file.
 */
#include "engine/send/failures.h"

#include <algorithm>
#include <array>
#include <string_view>

namespace tundro::send {
namespace {

// Refusals about the workspace, the link, the user's rights or the server: no file can go on.
constexpr std::array<std::string_view, 10> kSendLevel = {
    "This workspace reached this month's Tundro limit.",
    "That's more than this month's Tundro limit has left.",
    "Tundro is off on this link. Turn it on in the share sheet in ORVEL.",
    "This send is more than this workspace's Tundro can take this month.",
    "This workspace is out of storage.",
    "This link is turned off.",
    "This link has expired.",
    "This link is no longer on ORVEL.",
    "Only a manager of this project can send to it.",
    "Sending from ORVEL Tundro isn't on this server yet.",
};

}  // namespace

FileErr to_file_err(const SendError& error) {
    std::string text = error.message();
    if (std::ranges::find(kSendLevel, text) != kSendLevel.end()) {
        // The refusal's own wording travels in the stop, while the sign-in stop below carries no
        // text and has to be recognised by its kind.
        return FileErr::halt(Stop::failed(std::move(text)));
    }
    if (text == "Sign in to keep going.") return FileErr::halt(Stop::sign_in());
    if (text == "The upload was closed on ORVEL." || text == "ORVEL no longer has this upload.") {
        return FileErr::restart();
    }
    return FileErr::failed(std::move(text));
}

FileErr to_file_err(const Fail& fail) {
    // Must come first: a stopped Fail holds no error, and the next line dereferences it.
    if (fail.is_stopped()) return FileErr::stopped();
    return to_file_err(*fail.error);
}

}  // namespace tundro::send
