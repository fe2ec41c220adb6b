// Checks of a command's answer that say why they did not hold: the error text of a failed command,
// the answer of one that should have failed (never a bare "Actual: false").
#pragma once

#include <gtest/gtest.h>

#include "dispatch/dispatcher.hpp"

namespace sk {

inline ::testing::AssertionResult succeeded(const CmdResult& r) {
  if (r) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "the command failed: " << r.error();
}

inline ::testing::AssertionResult failed(const CmdResult& r) {
  if (!r) return ::testing::AssertionSuccess() << r.error();
  return ::testing::AssertionFailure() << "the command answered " << r->dump();
}

// Only for answers of commands: anything else (a bool would turn into an answer holding it) is refused.
template <class T>
::testing::AssertionResult succeeded(const T&) = delete;
template <class T>
::testing::AssertionResult failed(const T&) = delete;

}  // namespace sk
