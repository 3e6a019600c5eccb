// The shape the engine's error types share: one of a fixed set of kinds, each a small struct,
// compared by kind and payload. An error type derives from VariantError<Kinds>, where Kinds
// declares the kinds as nested structs and `using Kind = std::variant<...>` of them, so that
// the kinds keep their names (Error::Network) and each type adds only its texts and readers.
#pragma once

#include <type_traits>
#include <utility>
#include <variant>

namespace base {

template <typename Kinds>
class VariantError : public Kinds {
  public:
    using Kind = typename Kinds::Kind;

    template <typename T>
    requires std::is_constructible_v<Kind, T&&> VariantError(T&& kind)
        : kind_(std::forward<T>(kind)) {}  // NOLINT: implicit by design

    const Kind& kind() const { return kind_; }
    template <typename T>
    bool is() const {
        return std::holds_alternative<T>(kind_);
    }
    template <typename T>
    const T* get() const {
        return std::get_if<T>(&kind_);
    }

    // Same kind and equal payloads.
    bool operator==(const VariantError& other) const { return kind_ == other.kind_; }

  private:
    Kind kind_;
};

}  // namespace base
