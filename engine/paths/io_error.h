// A failed file-system operation: its kind (an error code) and its display text. A refused
// path travels as the kind invalid_argument carrying UnsafePath, so the user sees its sentence.
#pragma once

#include <string>
#include <system_error>

namespace tundro {

// A path from the service that may not be saved.
struct UnsafePath {
    std::string message() const { return "This file's path in the link is not safe to save."; }
    static std::string debug() { return "UnsafePath"; }
    bool operator==(const UnsafePath&) const = default;
};

class IoError {
  public:
    IoError(std::errc kind, std::string text)
        : code_(std::make_error_code(kind)), text_(std::move(text)) {}
    explicit IoError(std::error_code code) : code_(code), text_(code.message()) {}
    // The operating system's error for errno `err`.
    static IoError from_errno(int err) {
        return IoError(std::error_code(err, std::generic_category()));
    }
    static IoError unsafe_path() {
        IoError error(std::errc::invalid_argument, UnsafePath{}.message());
        error.unsafe_ = true;
        return error;
    }

    const std::error_code& code() const { return code_; }
    // True when the error carries UnsafePath.
    bool is_unsafe_path() const { return unsafe_; }
    std::string message() const { return text_; }

  private:
    std::error_code code_;
    std::string text_;
    bool unsafe_ = false;
};

}  // namespace tundro
