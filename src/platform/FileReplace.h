#pragma once
// Putting a file in place in one step, from the open descriptor whose bytes were checked.

#include <QByteArray>
#include <QString>
#include <functional>
#include <sys/types.h>

enum class TReplaceResult {
    Replaced,
    Changed, // the source no longer holds the bytes it was checked with
    Failed,
};

// Copies the file open at source (from its start) into a new file in the folder open at folder, gives
// it mode, lets prepare work on it (false from prepare stops), flushes it to disk and renames it over
// target, a name in that folder. The copy has to be expectedSize bytes with the SHA-256
// expectedSha256; a source that has grown beyond that is not copied further. Any failure removes the
// new file and leaves target as it was: there is never half a file at target's name. Everything
// happens in that folder, whatever becomes of the names on the way to it meanwhile.
TReplaceResult ReplaceFileFrom(int source, const QByteArray& expectedSha256, qint64 expectedSize, int folder,
                               const QByteArray& target, mode_t mode,
                               const std::function<bool(int fd)>& prepare);

// Writes bytes into a new file beside target with mode, flushes it to disk and renames it over target.
// Every write, the flush and the close are checked, so that a full disk shows here: on any failure the
// new file is removed, target stays as it was and errno tells why. A symbolic link at target's name
// stays: the file it leads to is the one replaced. A target the user may not write to is not
// replaced (EACCES).
bool ReplaceFileContents(const QString& target, const QByteArray& bytes, mode_t mode);

// Opens an existing file for reading only, without becoming its terminal and without waiting on a
// FIFO; -1 on failure.
int OpenForReading(const QString& path);
// The path under which the kernel knows the file open at fd, every link resolved; empty when it has
// none (a removed file) or cannot be asked.
QString OpenedFilePath(int fd);
