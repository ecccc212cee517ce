#pragma once
// Files that the program writes in the user's own folders, also while it runs elevated for that user:
// a link or a file of someone else planted there must not make it write elsewhere.

#include <QString>
#include <sys/types.h>

// Opens path for appending, creating it with createMode when missing, never through a link. The file
// must be a regular file; while the program runs elevated for a user it must belong to that user, and
// a file it creates is handed to that user. -1 when the file is not opened; *refusal then says why it
// was refused, and stays empty when it simply could not be opened (a missing folder, no right).
int OpenUserFileForAppend(const QString& path, mode_t createMode, QString* refusal);
