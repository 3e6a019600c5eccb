// Overload{lambdas...}: one callable from several lambdas, for std::visit.
#pragma once

namespace base {

template <typename... F>
struct Overload : F... {
    using F::operator()...;
};
// Spelled out: not every compiler we build with deduces aggregate templates yet.
template <typename... F>
Overload(F...) -> Overload<F...>;

}  // namespace base
