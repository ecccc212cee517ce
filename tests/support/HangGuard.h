#pragma once
// The limit of a test's wait for something that must happen. Only a hang reaches it: the suite also
// runs under the sanitizers on a busy machine, many times slower than alone, and decides the same
// there. A wait that checks that something does not happen takes its own, short span instead.

#include <chrono>

inline constexpr std::chrono::milliseconds HangGuard{120000};
inline constexpr int HangGuardMs = static_cast<int>(HangGuard.count());
