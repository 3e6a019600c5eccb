// How a send stops, how a step on one file fails, and how one service call inside such a step
// fails.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "engine/service/send_error.h"

namespace tundro::send {

// Why a send was told to stop, or why a run ends early.
struct Stop {
    enum class Kind { paused, cancelled, sign_in, failed };
    Kind kind = Kind::paused;
    std::string text;  // failed only

    static Stop paused() { return {Kind::paused, {}}; }
    static Stop cancelled() { return {Kind::cancelled, {}}; }
    static Stop sign_in() { return {Kind::sign_in, {}}; }
    static Stop failed(std::string text) { return {Kind::failed, std::move(text)}; }

    bool operator==(const Stop&) const = default;
};

// The end of a failed step on one file.
struct FileErr {
    enum class Kind {
        halt,     // the whole send stops with `stop`
        stopped,  // the send's token fired; nothing is recorded
        failed,   // this file failed with `text`
        restart,  // the remote upload is gone; start the file over
        missing,  // the service lacks parts; send them again
    };
    Kind kind = Kind::stopped;
    Stop stop{};
    std::string text;

    static FileErr halt(Stop s) { return {Kind::halt, std::move(s), {}}; }
    static FileErr stopped() { return {Kind::stopped, {}, {}}; }
    static FileErr failed(std::string t) { return {Kind::failed, {}, std::move(t)}; }
    static FileErr restart() { return {Kind::restart, {}, {}}; }
    static FileErr missing() { return {Kind::missing, {}, {}}; }

    bool operator==(const FileErr&) const = default;
};

// One failed service call: the service's refusal, or none when the send's token fired.
struct Fail {
    std::optional<SendError> error;

    static Fail stopped() { return {}; }
    bool is_stopped() const { return !error.has_value(); }
};

// The refusals that concern the whole send stop it; the sign-in refusal waits for a sign-in; a
// closed or vanished upload starts the file over; anything else fails the file.
FileErr to_file_err(const SendError& error);
FileErr to_file_err(const Fail& fail);

// Texts the user sees on a file.
inline constexpr const char* kStoppedUnexpectedly = "The upload stopped unexpectedly.";
inline constexpr const char* kFileGone = "This file is no longer on this computer.";
inline constexpr const char* kFileChanged =
    "This file changed on this computer after it was added. Send it again.";
inline constexpr const char* kAnswerUnread = "ORVEL's answer didn't read.";
inline constexpr const char* kStorageRefused = "ORVEL's storage didn't take part of this file.";
inline constexpr const char* kMissingParts = "ORVEL didn't get every part of this file.";
inline constexpr const char* kKeptClosing = "ORVEL kept closing this upload.";
inline constexpr const char* kBadAddress =
    "ORVEL handed out an upload address ORVEL Tundro won't use.";
inline constexpr const char* kNoAddress = "ORVEL didn't hand out an upload address.";
inline constexpr const char* kNotTaken = "ORVEL doesn't take this kind of file.";

}  // namespace tundro::send
