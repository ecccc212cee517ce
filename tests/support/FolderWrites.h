#pragma once
// What the kernel reports done in one folder: the files written and closed there and the names
// renamed into it, counted by inotify from construction on.

#include <QString>

#include "platform/FileDescriptor.h"

class TFolderWrites {
public:
    explicit TFolderWrites(const QString& folder);

    bool Watching() const { return FWatch >= 0; }
    // Reads the events that have come in so far; the counts go on from there.
    void Collect();
    int Renames() const { return FRenames; } // names moved into the folder (IN_MOVED_TO)
    int Writes() const { return FWrites; }   // files closed after writing (IN_CLOSE_WRITE)

private:
    TFileDescriptor FNotify;
    int FWatch = -1;
    int FRenames = 0;
    int FWrites = 0;
};
