/*
 * The constructor starts a watcher that waits up to limit for the destructor to set FDone, and
 * otherwise reports the hang and ends the process.
 */
#include "HangGuard.h"

#include <cstdio>
#include <cstdlib>

THangGuard::THangGuard(std::string what, std::chrono::seconds limit)
    : FWatch([this, what = std::move(what), limit] {
          std::unique_lock lock(FLock);
          if (FEnded.wait_for(lock, limit, [this] { return FDone; }))
              return;
          std::fprintf(stderr, "Hang guard: %s did not end within %lld s.\n", what.c_str(),
                       static_cast<long long>(limit.count()));
          std::fflush(stderr);
          // _Exit runs no destructors or atexit handlers, so a stuck thread cannot block the exit.
          std::_Exit(EXIT_FAILURE);
      }) {}

THangGuard::~THangGuard() {
    {
        std::lock_guard lock(FLock);
        FDone = true;
    }
    FEnded.notify_all();
    FWatch.join();
}
