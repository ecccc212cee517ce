#include "platform/Thread.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QThread>
#include <algorithm>
#include <chrono>
#include <deque>

namespace {

// One hand-over: the worker owns it on its stack and waits until the UI thread marks it done.
struct TSyncRequest {
    const std::function<void()>* Call;
    bool Done = false;
    std::exception_ptr Error;
};

// The process-wide list of hand-overs, shared by every worker like the class library's own, so that a
// UI thread waiting for one worker still serves the others. Thread ends are announced on the same
// condition so that WaitFor wakes for either.
struct TSyncQueue {
    std::mutex Lock;
    std::condition_variable Changed;
    std::deque<TSyncRequest*> Pending;
};

TSyncQueue& SyncQueue() {
    static TSyncQueue queue;
    return queue;
}

} // namespace

void TEventPair::SetWake() {
    {
        std::lock_guard lock(FLock);
        FSignalled[Wake] = true;
    }
    FChanged.notify_all();
}

void TEventPair::SetStop() {
    {
        std::lock_guard lock(FLock);
        FSignalled[Stop] = true;
    }
    FChanged.notify_all();
}

std::uint32_t TEventPair::Wait(std::uint32_t timeoutMs) {
    try {
        std::unique_lock lock(FLock);
        const auto signalled = [this] { return FSignalled[Wake] || FSignalled[Stop]; };
        if (timeoutMs == INFINITE)
            FChanged.wait(lock, signalled);
        else if (!FChanged.wait_until(lock,
                                      std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs),
                                      signalled))
            return WAIT_TIMEOUT;
        const std::uint32_t which = FSignalled[Wake] ? Wake : Stop;
        FSignalled[which] = false;
        return which;
    } catch (...) {
        return WAIT_FAILED;
    }
}

std::uint32_t TEventPair::WaitLong(std::uint64_t timeoutMs) {
    return WaitInParts(timeoutMs, [this](std::uint32_t partMs) { return Wait(partMs); });
}

std::uint32_t WaitInParts(std::uint64_t timeoutMs,
                          const std::function<std::uint32_t(std::uint32_t)>& waitPart) {
    std::uint32_t result = WAIT_TIMEOUT;
    do {
        const auto partMs =
            static_cast<std::uint32_t>(std::min<std::uint64_t>(timeoutMs, TEventPair::LongestWait));
        result = waitPart(partMs);
        timeoutMs -= partMs;
    } while (result == WAIT_TIMEOUT && timeoutMs > 0);
    return result;
}

TThread::~TThread() {
    Terminate();
    WaitFor();
}

void TThread::Resume() {
    if (FStarted.exchange(true))
        return;
    FThread = std::thread(&TThread::Run, this);
}

void TThread::Run() {
    try {
        Execute();
    } catch (...) {
        FFatalException = std::current_exception();
    }
    TSyncQueue& queue = SyncQueue();
    {
        std::lock_guard lock(queue.Lock);
        FFinished.store(true);
    }
    queue.Changed.notify_all();
}

void TThread::WaitFor() {
    if (!FThread.joinable())
        return;
    if (FThread.get_id() == std::this_thread::get_id()) {
        // Waiting for oneself would never end; the routine finishes on its own after this call returns.
        FThread.detach();
        return;
    }
    if (IsUiThread()) {
        TSyncQueue& queue = SyncQueue();
        std::unique_lock lock(queue.Lock);
        while (!FFinished.load()) {
            if (!queue.Pending.empty()) {
                lock.unlock();
                CheckSynchronize();
                lock.lock();
                continue;
            }
            queue.Changed.wait(lock);
        }
    }
    FThread.join();
}

bool TThread::IsUiThread() {
    const QCoreApplication* app = QCoreApplication::instance();
    return app == nullptr || QThread::currentThread() == app->thread();
}

bool TThread::CheckSynchronize() {
    TSyncQueue& queue = SyncQueue();
    bool ran = false;
    for (;;) {
        TSyncRequest* request;
        {
            std::lock_guard lock(queue.Lock);
            if (queue.Pending.empty())
                return ran;
            request = queue.Pending.front();
            queue.Pending.pop_front();
        }
        std::exception_ptr error;
        try {
            (*request->Call)();
        } catch (...) {
            error = std::current_exception();
        }
        {
            std::lock_guard lock(queue.Lock);
            request->Error = error;
            request->Done = true;
        }
        queue.Changed.notify_all();
        ran = true;
    }
}

void TThread::Synchronize(const std::function<void()>& call) {
    if (IsUiThread()) {
        call();
        return;
    }
    TSyncQueue& queue = SyncQueue();
    TSyncRequest request{&call, false, nullptr};
    {
        std::lock_guard lock(queue.Lock);
        queue.Pending.push_back(&request);
    }
    queue.Changed.notify_all(); // wakes a UI thread blocked in WaitFor
    // The event loop serves it; a UI thread blocked in WaitFor serves it from there instead.
    QMetaObject::invokeMethod(
        QCoreApplication::instance(), [] { CheckSynchronize(); }, Qt::QueuedConnection);
    std::unique_lock lock(queue.Lock);
    queue.Changed.wait(lock, [&request] { return request.Done; });
    if (request.Error)
        std::rethrow_exception(request.Error);
}
