/*
 * Counts inotify events for one folder: the constructor opens a non-blocking inotify descriptor
 * watching moves into the folder and closes after writing, and Collect drains whatever events are
 * queued into the two counters.
 */
#include "FolderWrites.h"

#include <QFile>

#include <cerrno>
#include <cstring>
#include <sys/inotify.h>

TFolderWrites::TFolderWrites(const QString& folder) : FNotify(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    if (FNotify.Valid())
        FWatch = ::inotify_add_watch(FNotify.Get(), QFile::encodeName(folder).constData(),
                                     IN_MOVED_TO | IN_CLOSE_WRITE);
}

void TFolderWrites::Collect() {
    if (!Watching())
        return;
    alignas(inotify_event) char buffer[64 * 1024];
    for (;;) {
        const ssize_t n = ::read(FNotify.Get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        // With IN_NONBLOCK an empty queue makes read fail with EAGAIN instead of waiting, which
        // ends the drain.
        if (n <= 0)
            return;
        for (ssize_t at = 0; at + ssize_t(sizeof(inotify_event)) <= n;) {
            inotify_event event;
            std::memcpy(&event, buffer + at, sizeof event);
            if (event.mask & IN_MOVED_TO)
                ++FRenames;
            if (event.mask & IN_CLOSE_WRITE)
                ++FWrites;
            // Each record is a fixed header followed by event.len bytes of name, so the next one
            // starts past both.
            at += ssize_t(sizeof(inotify_event) + event.len);
        }
    }
}
