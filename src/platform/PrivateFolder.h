#pragma once
// A folder of one run that only its owner can enter, for files that nobody else may swap or change
// while they wait to be checked and used.

#include <QByteArray>
#include <QString>

#include "platform/FileDescriptor.h"

class TPrivateFolder {
public:
    // Creates a new folder prefix + six random characters inside parent, mode 0700, owned by the
    // running user; Valid() tells whether that worked.
    TPrivateFolder(const QString& parent, const QString& prefix);
    // Removes the folder and every file in it.
    ~TPrivateFolder();
    TPrivateFolder(const TPrivateFolder&) = delete;
    TPrivateFolder& operator=(const TPrivateFolder&) = delete;

    bool Valid() const { return FFolder.Valid(); }
    // A new file of that name in the folder, open for reading and writing; never an existing file
    // or a link. -1 on failure.
    int CreateFile(const QString& name) const;

private:
    QByteArray FPath;
    TFileDescriptor FFolder;
};
