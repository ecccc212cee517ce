#pragma once
// Folders of the running user that no other user may plant, swap for a link or write into.

#include <QString>

// $XDG_RUNTIME_DIR with a trailing "/" when it names an absolute path; empty otherwise.
QString UserRuntimeFolder();
// The user id the process creates its files under.
unsigned CurrentUserId();

enum class TPrivateFolderState {
    Usable,       // a directory of the user, no link, writable by nobody else
    Missing,      // nothing of that name
    Link,         // a symbolic link, whatever it points to
    NotFolder,    // a file or another kind of entry
    OtherOwner,   // a directory of another user
    OpenToOthers, // a directory of the user that its group or others may write into
    Failed,       // the folder could not be examined or created; Error holds errno
};

struct TPrivateFolderCheck {
    TPrivateFolderState State = TPrivateFolderState::Failed;
    int Error = 0;
};

// The folder as lstat sees it; nothing is followed or changed.
TPrivateFolderCheck CheckPrivateFolder(const QString& path);
// Creates the folder with mode 0700 when nothing of its name exists (its parent must), then checks it.
TPrivateFolderCheck MakePrivateFolder(const QString& path);
