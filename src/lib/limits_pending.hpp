/*
 * Holds four limits that lib/limits.hpp also defines, with equal values; including both headers in
 * one source redefines them.
 */
#pragma once
#include <cstddef>
namespace sk::limits {
inline constexpr size_t kBridgeCallsInFlight = 32;
inline constexpr size_t kBridgeAnswerBytesWaiting = 16u * 1024 * 1024;
inline constexpr size_t kDevhostHttpConnections = 64;
inline constexpr unsigned kDevhostRequestSeconds = 10;
}  // namespace sk::limits
