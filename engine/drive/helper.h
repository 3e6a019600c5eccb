// How the app reaches the drive helper: one handle to send operations, take the helper's
// events and stop it; and how the saved-file upload hook has a saved file uploaded.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <variant>

#include "base/variant_error.h"
#include "engine/drive/channel.h"
#include "engine/drive/events.h"
#include "engine/drive/ops.h"
#include "engine/drive/records.h"

namespace tundro::drive {

struct DriveErrorKinds {
    struct NotInstalled {
        bool operator==(const NotInstalled&) const = default;
    };
    struct Failed {
        bool operator==(const Failed&) const = default;
    };
    using Kind = std::variant<NotInstalled, Failed>;
};

class DriveError : public base::VariantError<DriveErrorKinds> {
  public:
    using VariantError::VariantError;
    // The sentence the user sees.
    [[nodiscard]] std::string message() const;
};

using EventReceiver = Receiver<DriveEvent>;
using EventSender = Sender<DriveEvent>;

// Shared between threads; every operation is thread-safe.
class DriveHelper {
  public:
    virtual ~DriveHelper() = default;
    [[nodiscard]] virtual bool installed() const = 0;
    virtual std::expected<void, DriveError> send(Op op) = 0;
    // The receiving end of the event queue, once; nothing afterwards.
    virtual std::optional<EventReceiver> take_events() = 0;
    // Ends the helper process.
    virtual void shutdown() = 0;
    // The number of the newest helper process started (0: none), as its exited event carries
    // it; an exited event with another number comes from a process already replaced.
    [[nodiscard]] virtual std::uint64_t process() const { return 0; }
};

// A copy of the app that ships without the helper program.
class NoHelper final : public DriveHelper {
  public:
    [[nodiscard]] bool installed() const override { return false; }
    std::expected<void, DriveError> send(Op op) override;
    std::optional<EventReceiver> take_events() override { return std::nullopt; }
    void shutdown() override {}
};

// "tundro-drive" beside the app's executable, when that is a file (a link to a file counts).
[[nodiscard]] std::optional<std::filesystem::path> find_program(
    const std::filesystem::path& executable);

struct UploadFailureKinds {
    // The upload failed; trying again later may help.
    struct Retry {
        std::string message;
        bool operator==(const Retry&) const = default;
    };
    // The upload failed; trying again will not help.
    struct Failed {
        std::string message;
        bool operator==(const Failed&) const = default;
    };
    // Another person holds a lock on the file.
    struct Locked {
        std::string by;
        bool operator==(const Locked&) const = default;
    };
    using Kind = std::variant<Retry, Failed, Locked>;
};

class UploadFailure : public base::VariantError<UploadFailureKinds> {
  public:
    using VariantError::VariantError;
};

// Uploads one saved file; called on a thread of its own, which it may block. The stop token
// asks it to give up (the app is quitting).
class DriveUploader {
  public:
    virtual ~DriveUploader() = default;
    virtual std::expected<Uploaded, UploadFailure> upload(SavedFile file, std::stop_token stop) = 0;
};

}  // namespace tundro::drive
