/*
 * Checks the worker-thread layer: a two-event wait that resets itself and splits long time-outs,
 * and threads that start suspended, hand calls to the UI thread through Synchronize and keep their
 * exceptions apart. TFunctionThread makes each test's lambda the routine, and passes the thread in
 * so the body can call Synchronize and Terminated. Any test that hands work over must let the UI
 * thread serve it, either by running the Qt event loop or by blocking in WaitFor, which the tests
 * expect to serve pending hand-overs. ElapsedMs measures waits on a steady clock.
 */
#include <QCoreApplication>
#include <QThread>
#include <QTimer>
#include <atomic>
#include <chrono>
#include <gtest/gtest.h>
#include <stdexcept>
#include <vector>

#include "platform/Thread.h"

using namespace std::chrono_literals;

namespace {

// Runs a function as its routine.
class TFunctionThread : public TThread {
public:
    // Only stores the body; the tests expect nothing to run until Resume.
    explicit TFunctionThread(std::function<void(TFunctionThread&)> body) : FBody(std::move(body)) {}
    // Terminate before WaitFor, so a body that loops on Terminated() ends before FBody and the
    // locals it captured go away; WaitFor has to serve that body's hand-overs while it waits.
    ~TFunctionThread() override {
        Terminate();
        WaitFor();
    }
    using TThread::Synchronize;

protected:
    // Runs on the worker thread; an exception from the body is expected in FatalException and does
    // not escape.
    void Execute() override { FBody(*this); }

private:
    std::function<void(TFunctionThread&)> FBody;
};

// Truncates to whole milliseconds; the steady clock keeps wall-clock changes out of the
// measurement.
std::uint32_t ElapsedMs(std::chrono::steady_clock::time_point since) {
    return static_cast<std::uint32_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since)
            .count());
}

} // namespace

// Wait returns the index of the event it took, or WAIT_TIMEOUT; taking an event resets it.
TEST(EventPairTest, ResultsAndAutoReset) {
    TEventPair events;
    EXPECT_EQ(events.Wait(0), WAIT_TIMEOUT);
    events.SetWake();
    EXPECT_EQ(events.Wait(0), TEventPair::Wake);
    EXPECT_EQ(events.Wait(0), WAIT_TIMEOUT) << "one wake releases one wait";
    events.SetStop();
    EXPECT_EQ(events.Wait(INFINITE), TEventPair::Stop);
    events.SetStop();
    events.SetWake();
    // With both set, Wake (index 0) is taken first and Stop is left for the next wait.
    EXPECT_EQ(events.Wait(0), TEventPair::Wake) << "the lower index wins when both are signalled";
    EXPECT_EQ(events.Wait(0), TEventPair::Stop) << "and the other one stays signalled";
    EXPECT_EQ(events.Wait(0), WAIT_TIMEOUT);
    // Callers may compare against these numbers, so they are fixed here.
    EXPECT_EQ(TEventPair::Wake, 0u);
    EXPECT_EQ(TEventPair::Stop, 1u);
    EXPECT_EQ(WAIT_TIMEOUT, 258u);
}

TEST(EventPairTest, TimeoutWaitsAndSignalFromAnotherThreadEndsIt) {
    TEventPair events;
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(events.Wait(50), WAIT_TIMEOUT);
    // Only a lower bound: a timed-out wait must never return early, but scheduling may make it
    // late.
    EXPECT_GE(ElapsedMs(start), 50u);

    std::thread signaller([&] {
        std::this_thread::sleep_for(20ms);
        events.SetStop();
    });
    start = std::chrono::steady_clock::now();
    // The stop comes after 20 ms of a 60 s time-out; the loose 30 s bound only shows that the
    // event ended the wait, not the time-out.
    EXPECT_EQ(events.Wait(60000), TEventPair::Stop);
    EXPECT_LT(ElapsedMs(start), 30000u);
    signaller.join();
}

// A time-out longer than one wait holds is waited out whole, in parts that never reach INFINITE (which
// would wait for ever); an event ends it in whichever part it comes.
TEST(EventPairTest, LongTimeoutIsWaitedInParts) {
    // Parts lists the time handed to each call of the waiter; EventInPart is the call on which
    // that waiter reports Wake.
    constexpr std::uint64_t Longest = TEventPair::LongestWait;
    const struct {
        const char* Name;
        std::uint64_t TimeoutMs;
        std::size_t EventInPart; // 0: none comes
        std::vector<std::uint64_t> Parts;
        std::uint32_t Result;
    } cases[] = {
        {"none", 0, 0, {0}, WAIT_TIMEOUT},
        {"thirty seconds", 30000, 0, {30000}, WAIT_TIMEOUT},
        {"the longest one wait holds", Longest, 0, {Longest}, WAIT_TIMEOUT},
        {"one more", Longest + 1, 0, {Longest, 1}, WAIT_TIMEOUT},
        {"as long as INFINITE", INFINITE, 0, {Longest, 1}, WAIT_TIMEOUT},
        {"a wake in the second part", 3 * Longest, 2, {Longest, Longest}, TEventPair::Wake},
    };
    for (const auto& c : cases) {
        std::vector<std::uint64_t> parts;
        // The waiter returns Wake on its EventInPart-th call, so the three-part case ends after
        // two parts. The INFINITE case expects Longest and then 1, so LongestWait is one below
        // INFINITE.
        const std::uint32_t result = WaitInParts(c.TimeoutMs, [&](std::uint32_t partMs) {
            parts.push_back(partMs);
            return parts.size() == c.EventInPart ? TEventPair::Wake : WAIT_TIMEOUT;
        });
        EXPECT_EQ(parts, c.Parts) << c.Name;
        EXPECT_EQ(result, c.Result) << c.Name;
    }

    // The longest refresh time a server can ask for, 2^31 - 1 seconds.
    std::uint64_t waited = 0;
    std::size_t count = 0;
    // The parts must add up to exactly 2147483647000 ms with no part equal to INFINITE, and this
    // takes 500 calls.
    EXPECT_EQ(WaitInParts(2147483647000,
                          [&](std::uint32_t partMs) {
                              EXPECT_NE(partMs, INFINITE);
                              waited += partMs;
                              ++count;
                              return WAIT_TIMEOUT;
                          }),
              WAIT_TIMEOUT);
    EXPECT_EQ(waited, 2147483647000u);
    EXPECT_EQ(count, 500u);
}

TEST(EventPairTest, LongWaitEndsAtAnEvent) {
    TEventPair events;
    std::thread signaller([&] {
        std::this_thread::sleep_for(20ms);
        events.SetStop();
    });
    // WaitLong takes a 64-bit time-out; the stop after 20 ms ends it during its first part.
    EXPECT_EQ(events.WaitLong(2147483647000), TEventPair::Stop);
    signaller.join();
    events.SetWake();
    // A zero time-out polls once: it takes the wake, and the next poll times out.
    EXPECT_EQ(events.WaitLong(0), TEventPair::Wake);
    EXPECT_EQ(events.WaitLong(0), WAIT_TIMEOUT);
}

// The sleep would let a running thread act, so runs still at 0 shows the thread was created
// suspended; the second Resume must not run the body again.
TEST(ThreadTest, CreatedSuspendedAndRunsOnceAfterResume) {
    std::atomic<int> runs{0};
    TFunctionThread thread([&](TFunctionThread&) { ++runs; });
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(runs.load(), 0);
    EXPECT_FALSE(thread.Finished());
    thread.Resume();
    thread.Resume();
    thread.WaitFor();
    EXPECT_TRUE(thread.Finished());
    EXPECT_EQ(runs.load(), 1);
}

// The order 1 then 2 shows the worker stays blocked in Synchronize until the UI thread has
// finished the call.
TEST(ThreadTest, SynchronizeRunsOnUiThreadAndWaits) {
    QThread* const ui = QThread::currentThread();
    std::vector<int> order;
    QThread* ranOn = nullptr;
    TFunctionThread thread([&](TFunctionThread& self) {
        self.Synchronize([&] {
            ranOn = QThread::currentThread();
            order.push_back(1);
        });
        order.push_back(2); // after the UI thread has run the call
    });
    thread.Resume();
    // The ordinary event loop serves the hand-over.
    QTimer::singleShot(10s, qApp, [] { QCoreApplication::exit(1); });
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, qApp, [&] {
        if (thread.Finished())
            QCoreApplication::exit(0);
    });
    poll.start(5);
    EXPECT_EQ(QCoreApplication::exec(), 0);
    // Joins the worker before its captured locals are checked.
    thread.WaitFor();
    EXPECT_EQ(ranOn, ui);
    EXPECT_EQ(order, (std::vector<int>{1, 2}));
}

TEST(ThreadTest, SynchronizeOnUiThreadRunsAtOnce) {
    bool ran = false;
    // On the UI thread the call runs directly; queued, it would wait on a thread that is the
    // caller itself.
    TFunctionThread::Synchronize([&] { ran = true; });
    EXPECT_TRUE(ran);
}

// The main thread waits only on first, and first loops until second has finished its 50
// hand-overs. So second can finish only if WaitFor serves every worker's calls. served counts
// second's 50 plus any of first's.
TEST(ThreadTest, WaitForOnUiThreadServesHandOversOfEveryWorker) {
    // No event loop runs here: only the waiter can serve the calls.
    std::atomic<bool> secondDone{false};
    int served = 0;
    TFunctionThread second([&](TFunctionThread& self) {
        for (int i = 0; i < 50; ++i)
            self.Synchronize([&] { ++served; });
        secondDone = true;
    });
    TFunctionThread first([&](TFunctionThread& self) {
        while (!secondDone)
            self.Synchronize([&] { ++served; });
    });
    first.Resume();
    second.Resume();
    first.WaitFor();
    EXPECT_TRUE(secondDone.load());
    EXPECT_GE(served, 50);
}

// The destructor's Terminate ends the loop; stoppedSeen shows that the Synchronize after the loop
// was served while the destructor waited. The loop may end before any call, so calls may be 0.
TEST(ThreadTest, DestroyingRunningThreadStopsItAndServesItsHandOvers) {
    std::atomic<bool> inLoop{false};
    int calls = 0;
    bool stoppedSeen = false;
    {
        TFunctionThread thread([&](TFunctionThread& self) {
            inLoop = true;
            while (!self.Terminated())
                self.Synchronize([&] { ++calls; });
            self.Synchronize([&] { stoppedSeen = true; });
        });
        thread.Resume();
        // Ensures destruction meets a thread already inside its loop, not one that has yet to
        // start.
        while (!inLoop)
            std::this_thread::sleep_for(1ms);
    } // destructor: flag, then wait while serving
    EXPECT_TRUE(stoppedSeen);
    EXPECT_GE(calls, 0);
}

TEST(ThreadTest, ExceptionsStayOnTheirSide) {
    // The routine's exception is kept, and WaitFor still returns.
    TFunctionThread failing([](TFunctionThread&) { throw std::runtime_error("routine"); });
    failing.Resume();
    failing.WaitFor();
    ASSERT_TRUE(failing.FatalException());
    EXPECT_THROW(std::rethrow_exception(failing.FatalException()), std::runtime_error);

    bool rethrown = false;
    TFunctionThread handOver([&](TFunctionThread& self) {
        try {
            // An exception from the handed-over call is rethrown in the worker's Synchronize.
            // Caught there, it never becomes the thread's fatal exception.
            self.Synchronize([] { throw std::logic_error("handler"); });
        } catch (const std::logic_error&) {
            rethrown = true;
        }
    });
    handOver.Resume();
    handOver.WaitFor();
    EXPECT_TRUE(rethrown);
    EXPECT_FALSE(handOver.FatalException());
}

TEST(ThreadTest, NeverResumedThreadIsDestroyedQuietly) {
    // Never resumed: WaitFor returns without the body running, and deleting it must not hang.
    auto* thread = new TFunctionThread([](TFunctionThread&) {});
    thread->WaitFor();
    EXPECT_FALSE(thread->Finished());
    delete thread;
}
