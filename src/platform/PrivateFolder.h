#pragma once
// Folders that only their owner may enter or change: the running user's folders that no other user
// may plant, swap for a link or write into, and a folder of one run for files that nobody may swap
// while they wait to be checked and used.

#include <QByteArray>
#include <QString>

#include "platform/FileDescriptor.h"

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

enum class TOwnerOnlyFolder {
    Private,      // created 0700, or no other user could enter it already
    Tightened,    // its group or others had rights to it; now it is 0700
    NotTightened, // those rights could not be taken (a folder of another user, say)
};

// Creates the folder and its missing parents, the folder itself 0700; an existing one that lets its
// group or others in becomes 0700. previousMode receives the permission bits it had. A folder that
// cannot be created counts as Private: the files that are to go there fail on their own.
TOwnerOnlyFolder MakeOwnerOnlyFolder(const QString& path, unsigned& previousMode);

// A folder of one run that only its owner can enter. It is marked as in use (a lock on it) while the
// object lives, so that a folder a run left behind when it was killed can be told from one in use.
class TPrivateFolder {
public:
    // Creates a new folder prefix + six random characters inside parent, mode 0700, owned by the
    // running user, or while the program runs elevated for a user by that user and made with that
    // user's rights inside a parent of the user's that is no link, so that whatever a killed run leaves
    // in the user's folder the user can remove; Valid() tells whether that worked.
    TPrivateFolder(const QString& parent, const QString& prefix);
    // Removes the folder and every file in it.
    ~TPrivateFolder();

    // Removes the folders of earlier runs that no run uses any more: prefix + six characters inside
    // parent, directories (no links) of the running user, or while elevated of the user it runs for,
    // removed with that user's rights and only inside a parent of the user's that is no link.
    static void RemoveStale(const QString& parent, const QString& prefix);
    TPrivateFolder(const TPrivateFolder&) = delete;
    TPrivateFolder& operator=(const TPrivateFolder&) = delete;

    bool Valid() const { return FFolder.Valid(); }
    // A new file of that name in the folder, mode 0600, open for reading and writing; never an
    // existing file or a link. -1 on failure. While elevated it is made with the user's rights and
    // belongs to the user, like the folder: what goes into it counts against the user's quota. Its
    // user may change it then, so whatever is taken from it has to be taken by the bytes checked.
    int CreateFile(const QString& name) const;

private:
    TFileDescriptor FParent;
    QByteArray FName;
    TFileDescriptor FFolder;
};
