#pragma once
// Files that the program reads and writes in the user's own folders, also while it runs elevated for
// that user: a link, a FIFO, a device or a file of someone else planted there must not make it hang,
// nor read or write elsewhere. While elevated, every step is taken with the user's own rights
// (TUserFileIdentity), the folder must be the user's own and no link, and so must the file.
//
// Each call gives -1 when nothing was opened; *refusal then says why it was refused, as a whole line
// for the log, and stays empty when the file simply could not be opened (missing, no right).

#include <QString>
#include <sys/types.h>

// The folder at path, open for use through its descriptor. While elevated: never a link, and only a
// folder of the user's.
int OpenUserFolder(const QString& path, QString* refusal);

// Opens path for appending, creating it with createMode when missing, never through a link. The file
// must be a regular file; while the program runs elevated for a user it must belong to that user, and
// a file it creates is that user's.
int OpenUserFileForAppend(const QString& path, mode_t createMode, QString* refusal);

enum class TUserFileLinks {
    FollowOwn, // the running user's own links are followed; while elevated, none is
    Never,     // no link is followed in any mode
};

// The most a file that the program reads whole from the user's folders may hold, as much as it takes of
// a server's answer: the files it writes there stay far below.
inline constexpr qint64 MaxUserFileSize = 64 * 1024 * 1024;

// Opens path for reading, never waiting for a writer or a device: only a regular file is taken, and
// when maxSize is given (0 or more) only one of at most that many bytes, by its size on the open
// descriptor before anything is read. While elevated it must belong to that user, and no link is
// followed.
int OpenUserFileForReading(const QString& path, TUserFileLinks links, QString* refusal, qint64 maxSize = -1);

// Whether anything stands at path, a link or a FIFO as well as a file; looked at with the user's
// rights while elevated.
bool UserEntryExists(const QString& path);
