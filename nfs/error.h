// The error value of the NFS server layer: one sentence that says what went wrong.
#pragma once

#include <string>
#include <utility>

namespace tundro::nfs {

class Error {
  public:
    explicit Error(std::string text) : text_(std::move(text)) {}
    const std::string& message() const { return text_; }

  private:
    std::string text_;
};

}  // namespace tundro::nfs
