#include "platform/TermSignal.h"

#include <QSocketNotifier>
#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace {
// The signal handler may only write to a pipe; the UI thread reads it.
int SignalPipe[2] = {-1, -1};

void OnSignal(int) {
    const int saved = errno;
    const char c = 1;
    [[maybe_unused]] auto n = ::write(SignalPipe[1], &c, 1);
    errno = saved;
}
} // namespace

TTermSignalWatcher::TTermSignalWatcher(std::function<void()> onTerm, QObject* parent)
    : QObject(parent), FOnTerm(std::move(onTerm)) {
    if (SignalPipe[0] < 0 && ::pipe2(SignalPipe, O_CLOEXEC | O_NONBLOCK) != 0)
        return;
    FNotifier = new QSocketNotifier(SignalPipe[0], QSocketNotifier::Read, this);
    connect(FNotifier, &QSocketNotifier::activated, this, &TTermSignalWatcher::Drain);
    struct sigaction sa {};
    sa.sa_handler = OnSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    for (const int signal : {SIGTERM, SIGINT, SIGHUP}) {
        struct sigaction previous {};
        ::sigaction(signal, nullptr, &previous);
        // Started with it ignored (nohup, a background job of a shell): the user asked to outlive the
        // terminal, so only the session's own SIGTERM is taken.
        if (signal != SIGTERM && previous.sa_handler == SIG_IGN)
            continue;
        if (::sigaction(signal, &sa, &previous) == 0)
            FPrevious.emplace_back(signal, previous);
    }
}

TTermSignalWatcher::~TTermSignalWatcher() {
    for (const auto& [signal, previous] : FPrevious)
        ::sigaction(signal, &previous, nullptr);
}

void TTermSignalWatcher::Drain() {
    char buf[16];
    while (::read(SignalPipe[0], buf, sizeof buf) > 0) {
    }
    if (FOnTerm)
        FOnTerm();
}
