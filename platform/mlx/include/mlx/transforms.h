// Evaluation entry points. Evaluation is eager (every operation has computed its result when it
// returns), so these only keep code written for lazy evaluation working: eval and async_eval
// return at once, and compile returns the function it is given.
#pragma once

#include <functional>
#include <vector>

#include "mlx/array.h"

namespace mlx::core {

inline void eval(const std::vector<array>&) {}
template <typename... Arrays>
void eval(const Arrays&...) {}
inline void async_eval(const std::vector<array>&) {}
template <typename... Arrays>
void async_eval(const Arrays&...) {}

using CompiledFunction = std::function<std::vector<array>(const std::vector<array>&)>;
inline CompiledFunction compile(CompiledFunction fun, bool /*shapeless*/ = false) { return fun; }
inline void enable_compile() {}
inline void disable_compile() {}

}  // namespace mlx::core
