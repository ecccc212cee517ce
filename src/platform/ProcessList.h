#pragma once
// What the updater needs to tell that the agent has ended: the running processes of one executable
// file, and whether an executable file is free (Linux refuses to open a running image for writing).

#include <QList>
#include <QString>

// The ids of the running processes whose executable is the file at path (compared by its resolved
// path; a process whose file has been replaced or removed since it started counts too), of every user
// whose processes may be looked at: all of them for root, one's own otherwise. A process of another
// user that still runs the file at path keeps it busy, which CanOpenForWriting sees.
QList<qint64> ProcessesOfExecutable(const QString& path);
// Opens the existing file for writing and closes it again; false when it is missing, not writable or
// in use as the image of a running program (ETXTBSY).
bool CanOpenForWriting(const QString& path);
// Whether the running program's image is the file at path (the same file, not only the same name).
bool IsRunningImage(const QString& path);
