// The boundary between the library and its host: nothing thrown inside the library may cross it.
// Every export runs its body through guardBoundary, and so do the bridge's callbacks that run on the
// core's threads, where an escaping exception would end the process.
#pragma once

#include <type_traits>
#include <utility>

namespace bridge {

// Runs body and returns its result; an exception escaping it becomes failure.
template <typename Body>
std::invoke_result_t<Body&> guardBoundary(std::invoke_result_t<Body&> failure, Body&& body) noexcept {
  try {
    return std::forward<Body>(body)();
  } catch (...) {
    return failure;
  }
}

// For bodies without a result: an escaping exception ends the body and nothing else.
template <typename Body>
requires std::is_void_v<std::invoke_result_t<Body&>>
void guardBoundary(Body&& body) noexcept {
  try {
    std::forward<Body>(body)();
  } catch (...) {
  }
}

}  // namespace bridge
