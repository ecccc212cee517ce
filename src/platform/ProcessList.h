#pragma once
// What the updater needs to tell that the agent has ended: the running processes by executable
// name, and whether an executable file is free (Linux refuses to open a running image for writing).

#include <QString>
#include <QStringList>

// The executable file name (no folder) of every process that can be named: the target of
// /proc/<pid>/exe, or the kernel's short name when the process belongs to another user. Kernel threads
// and processes that have already ended are left out.
QStringList RunningExecutableNames();
// True when the name of a running process contains part, compared with case.
bool ProcessNameRunning(const QString& part);
// Opens the existing file for writing and closes it again; false when it is missing, not writable or
// in use as the image of a running program (ETXTBSY).
bool CanOpenForWriting(const QString& path);
