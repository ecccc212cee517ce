#pragma once
// Worker threads in the manner of the class library's TThread, and the wake/stop event pair they wait on.
//
// A worker derives from TThread and overrides Execute. It is created suspended and started by Resume.
// Synchronize hands a call to the UI thread (the thread of QCoreApplication) and waits until it returned.
// A UI thread that waits for a worker (WaitFor, the destructor) keeps running the worker's hand-overs,
// so a worker blocked in Synchronize never deadlocks the waiter.
//
// Destruction: ~TThread sets the stop flag and waits for Execute to return. By then the derived part is
// already destroyed, so a derived class whose Execute uses its own members (or waits on something that
// Terminate alone does not end, such as a TEventPair) stops and waits in its own destructor first:
//     ~TMyThread() override { Terminate(); FEvents.SetStop(); WaitFor(); }

#include <QString>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>

// Results of TEventPair::Wait, with the values of the kernel wait on two objects.
inline constexpr std::uint32_t WAIT_OBJECT_0 = 0; // the wake event; WAIT_OBJECT_0 + 1 is the stop event
inline constexpr std::uint32_t WAIT_TIMEOUT = 258;
inline constexpr std::uint32_t WAIT_FAILED = 0xFFFFFFFF;
inline constexpr std::uint32_t INFINITE = 0xFFFFFFFF; // a time-out that never ends

// Two auto-reset events, [0] wake and [1] stop, both created not signalled and waited on together.
class TEventPair {
public:
    static constexpr std::uint32_t Wake = WAIT_OBJECT_0;
    static constexpr std::uint32_t Stop = WAIT_OBJECT_0 + 1;

    TEventPair() = default;
    TEventPair(const TEventPair&) = delete;
    TEventPair& operator=(const TEventPair&) = delete;

    // Signals an event; it stays signalled until one wait consumes it.
    void SetWake();
    void SetStop();
    // The longest time-out one Wait holds; INFINITE itself means none.
    static constexpr std::uint32_t LongestWait = INFINITE - 1;

    // Returns when either event is signalled (resetting only that one; wake first when both are) or when
    // timeoutMs has passed (INFINITE: never). Result: Wake (0), Stop (1), WAIT_TIMEOUT or WAIT_FAILED.
    std::uint32_t Wait(std::uint32_t timeoutMs);
    // Wait with a time-out that may be longer than one Wait holds: it is waited out in parts.
    std::uint32_t WaitLong(std::uint64_t timeoutMs);

private:
    std::mutex FLock;
    std::condition_variable FChanged;
    bool FSignalled[2] = {false, false};
};

// Waits timeoutMs as a series of waits of at most TEventPair::LongestWait each, all of it and never less;
// the first result other than WAIT_TIMEOUT ends it. waitPart is one wait with its time-out.
std::uint32_t WaitInParts(std::uint64_t timeoutMs,
                          const std::function<std::uint32_t(std::uint32_t)>& waitPart);

class TThread;

// Handler types shared by the polling-style workers; Sender is always the thread. An empty handler
// counts as unassigned and is skipped.
using TNotifyEvent = std::function<void(TThread* Sender)>;
// One finished log line and its code: 0 information, -1 found by the program, else a system, WinINet
// or SQLite code.
using TThreadLogEvent = std::function<void(TThread* Sender, const QString& Text, int Code)>;

class TThread {
public:
    TThread() = default; // always created suspended: Execute must not run before the derived part exists
    virtual ~TThread();
    TThread(const TThread&) = delete;
    TThread& operator=(const TThread&) = delete;

    // Starts Execute on a new thread; later calls do nothing. A thread runs its routine only once.
    void Resume();
    // Sets the stop flag; Execute is expected to look at Terminated between its steps.
    void Terminate() { FTerminated.store(true); }
    bool Terminated() const { return FTerminated.load(); }
    // True once Execute has returned; stays false for a thread that was never resumed.
    bool Finished() const { return FFinished.load(); }
    // Waits until Execute has returned; on the UI thread it runs pending hand-overs meanwhile.
    // Does nothing for a thread that was never resumed.
    void WaitFor();
    // What escaped Execute, if anything; the worker thread itself never lets an exception out.
    std::exception_ptr FatalException() const { return FFatalException; }

    // Runs every hand-over that workers are waiting on; call it on the UI thread only. True when any ran.
    static bool CheckSynchronize();
    // True on the thread of QCoreApplication (and on any thread while no application object exists).
    static bool IsUiThread();

protected:
    virtual void Execute() = 0;
    // Runs call on the UI thread and returns when it has returned; an exception it throws is rethrown
    // here. Runs it at once when called on the UI thread, or when there is no application object.
    static void Synchronize(const std::function<void()>& call);

private:
    void Run();

    std::thread FThread;
    std::atomic<bool> FStarted{false};
    std::atomic<bool> FTerminated{false};
    std::atomic<bool> FFinished{false};
    std::exception_ptr FFatalException;
};
