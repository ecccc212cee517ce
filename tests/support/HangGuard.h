#pragma once
// Guards against a hang, never timed assertions. The suite also runs under the sanitizers on a busy
// machine, many times slower than alone, and decides the same there: a test's wait for something that
// must happen ends only at HangGuard, which only a hang reaches. A wait that checks that something
// does not happen takes its own, short span instead.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

inline constexpr std::chrono::milliseconds HangGuard{120000};
inline constexpr int HangGuardMs = static_cast<int>(HangGuard.count());

// When the guarded scope has not ended long after it should have, the test program ends with a
// message instead of blocking the suite (or growing without bound) until the runner's time-out.
class THangGuard {
public:
    explicit THangGuard(std::string what, std::chrono::seconds limit =
                                              std::chrono::duration_cast<std::chrono::seconds>(HangGuard));
    ~THangGuard();
    THangGuard(const THangGuard&) = delete;
    THangGuard& operator=(const THangGuard&) = delete;

private:
    std::mutex FLock;
    std::condition_variable FEnded;
    bool FDone = false;
    std::thread FWatch;
};
