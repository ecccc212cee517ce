#pragma once
// A guard against a hang, not a timed assertion: when the guarded scope has not ended long after it
// should have, the test program ends with a message instead of blocking the suite (or growing without
// bound) until the runner's time-out.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

class THangGuard {
public:
    explicit THangGuard(std::string what, std::chrono::seconds limit = std::chrono::seconds(60));
    ~THangGuard();
    THangGuard(const THangGuard&) = delete;
    THangGuard& operator=(const THangGuard&) = delete;

private:
    std::mutex FLock;
    std::condition_variable FEnded;
    bool FDone = false;
    std::thread FWatch;
};
