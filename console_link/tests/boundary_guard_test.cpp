// The boundary helper every export runs through: results pass, exceptions become the failure value.
#include <gtest/gtest.h>

#include <new>
#include <stdexcept>
#include <system_error>

#include "console_link/bridge/boundary_guard.h"

namespace {

using bridge::guardBoundary;

// Throws a different kind of exception for each number, one of them not a std::exception, so the
// tests can check that guardBoundary lets none of them out.
int32_t throwing(int kind) {
  switch (kind) {
    case 0:
      throw std::bad_alloc();
    case 1:
      throw std::system_error(std::make_error_code(std::errc::resource_deadlock_would_occur));
    case 2:
      throw std::runtime_error("x");
    default:
      throw 7;  // not even a std::exception
  }
}

TEST(BoundaryGuard, ResultsPassAndEveryExceptionBecomesTheFailureValue) {
  EXPECT_EQ(guardBoundary(-1, [] { return 5; }), 5);
  // A negative result passes through as it is, even though -1 serves as the failure value.
  EXPECT_EQ(guardBoundary(-1, [] { return -3; }), -3);
  for (int kind = 0; kind < 4; ++kind) {
    EXPECT_EQ(guardBoundary(-1, [&] { return throwing(kind); }), -1) << kind;
    // A second failure value shows that the result comes from the argument and is not a fixed -1.
    EXPECT_EQ(guardBoundary(3, [&] { return throwing(kind); }), 3) << kind;
  }

  int object = 0;
  EXPECT_EQ(guardBoundary(nullptr, [&]() -> int* { return &object; }), &object);
  EXPECT_EQ(guardBoundary(nullptr, []() -> int* { throw std::bad_alloc(); }), nullptr);

  // noexcept is evaluated at compile time and the body never runs, so this checks the promise in
  // the signature.
  static_assert(noexcept(guardBoundary(-1, [] { return throwing(0); })));
  static_assert(noexcept(guardBoundary([] { throwing(0); })));
}

TEST(BoundaryGuard, ABodyWithoutResultStopsAtTheExceptionAndReturns) {
  int steps = 0;
  guardBoundary([&] {
    ++steps;
    throwing(0);
    ++steps;
  });
  EXPECT_EQ(steps, 1);
  guardBoundary([&] { ++steps; });
  EXPECT_EQ(steps, 2);
}

}  // namespace
