#include "platform/TermSignal.h"

#include <QSocketNotifier>
#include <csignal>
#include <fcntl.h>
#include <unistd.h>

namespace {
// The signal handler may only write to a pipe; the UI thread reads it.
int SignalPipe[2] = {-1, -1};

void OnSignal(int) {
    const char c = 1;
    [[maybe_unused]] auto n = ::write(SignalPipe[1], &c, 1);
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
    ::sigaction(SIGTERM, &sa, nullptr);
}

TTermSignalWatcher::~TTermSignalWatcher() {
    struct sigaction sa {};
    sa.sa_handler = SIG_DFL;
    ::sigaction(SIGTERM, &sa, nullptr);
}

void TTermSignalWatcher::Drain() {
    char buf[16];
    while (::read(SignalPipe[0], buf, sizeof buf) > 0) {
    }
    if (FOnTerm)
        FOnTerm();
}
