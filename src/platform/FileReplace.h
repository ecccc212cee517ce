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

// Copies the file open at source (from its start) into a new file beside target, gives it mode,
// lets prepare work on it (false from prepare stops), flushes it to disk and renames it over target.
// The copy's SHA-256 has to be expectedSha256. Any failure removes the new file and leaves target as
// it was: there is never half a file at target's name.
TReplaceResult ReplaceFileFrom(int source, const QByteArray& expectedSha256, const QString& target,
                               mode_t mode, const std::function<bool(int fd)>& prepare);

// Writes bytes into a new file beside target with mode, flushes it to disk and renames it over target.
// Every write, the flush and the close are checked, so that a full disk shows here: on any failure the
// new file is removed, target stays as it was and errno tells why. A symbolic link at target's name
// stays: the file it leads to is the one replaced.
bool ReplaceFileContents(const QString& target, const QByteArray& bytes, mode_t mode);

// Opens an existing file for reading only, without becoming its terminal and without waiting on a
// FIFO; -1 on failure.
int OpenForReading(const QString& path);
// The path under which the kernel knows the file open at fd, every link resolved; empty when it has
// none (a removed file) or cannot be asked.
QString OpenedFilePath(int fd);

// Where a name leads inside a folder when every link on its way is followed as the kernel follows it.
struct TPlaceInFolder {
    QString Path;         // the folder part without links and the last part as it stands
    bool Outside = false; // the name, a folder made for it, or the link it ends in leads out
    QString Reached;      // for Outside: where it leads
};
// Resolves name (relative to folder, which has no links in it, such as a canonical path; or absolute)
// part by part. Missing folders on the way are made when makeFolders, each only inside folder. The
// last part is not followed: a link there stays what is acted on, but it has to lead inside folder
// too. Path is empty, with Outside unset, when the name cannot lead anywhere (a missing folder, a file
// on the way, a loop of links).
TPlaceInFolder PlaceInFolder(const QString& folder, const QString& name, bool makeFolders);
