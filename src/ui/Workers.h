#pragma once
// The two workers that the main window owns. Until the polling and update-check threads are built,
// stand-ins with the part that the shut-down relies on take their place; they are never started.

#include <atomic>

#include "platform/Thread.h"

#if __has_include("polling/DataThread.h")
#include "polling/DataThread.h"
#else
class TDataThread : public TThread {
public:
    ~TDataThread() override {
        StopPoll();
        WaitFor();
    }
    std::atomic<int> ThreadState{-1};
    void StopPoll() { Terminate(); }

protected:
    void Execute() override {}
};
#endif

#if __has_include("update/UpdateThread.h")
#include "update/UpdateThread.h"
#else
class TUpdateThread : public TThread {
public:
    ~TUpdateThread() override {
        StopCheck();
        WaitFor();
    }
    std::atomic<int> ThreadState{-1};
    void StopCheck() { Terminate(); }

protected:
    void Execute() override {}
};
#endif
