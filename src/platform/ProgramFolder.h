#pragma once
// The program folder held open once, and the entries in it reached from that descriptor folder by
// folder: a folder on the way that is swapped for a link meanwhile cannot take anything out of it.

#include <QByteArray>
#include <QString>

#include "platform/FileDescriptor.h"

// An entry inside the program folder: the open folder it lies in and its own name there.
struct TFolderEntry {
    TFileDescriptor Folder; // invalid when the name leads nowhere or out of the program folder
    QByteArray Name;
    bool Outside = false; // the name, a folder made for it, or the link it ends in leads out
    QString Reached;      // for Outside: where it leads, for the log
    bool Valid() const { return Folder.Valid(); }
};

class TProgramFolder {
public:
    // Opens the current folder, which is the program folder in both modes.
    TProgramFolder();
    bool Valid() const { return FFolder.Valid(); }

    // Walks name (relative to the folder, or absolute) from the open folder part by part, each part
    // opened inside the one before it without following a link. A link on the way is followed only
    // while it leads inside: ".." never goes above the folder, and an absolute link has to name a
    // place inside it. Missing folders are made (mode 0755) when makeFolders, each inside the folder
    // reached so far. The last part is not followed: a link there stays what is acted on, but it has to lead
    // inside too. An invalid entry without Outside when the name cannot lead anywhere (a missing
    // folder, a file on the way, a loop of links).
    TFolderEntry Entry(const QString& name, bool makeFolders) const;
    // The entry that name leads to as Entry walks it, a link at the last part followed as well while
    // it leads inside, up to an entry that is no link: what is to be opened. Nothing is opened on
    // the way but folders of the program folder.
    TFolderEntry Target(const QString& name) const;

private:
    TFolderEntry Reach(const QString& name, bool makeFolders, bool followLast) const;

    TFileDescriptor FFolder;
    QByteArray FPath; // without links, for absolute links and names and for the log
};

// Whether name, walked as Entry walks it from the folder at folderPath (a path without links), leads
// out of it by its text alone: an absolute name outside it, or a ".." above it on the way. Links are
// not looked at; Entry judges those.
bool NameLeavesFolder(const QString& folderPath, const QString& name);

// Removes the entry itself (a link, not what it leads to), a folder only when it is empty, and
// flushes the folder it was in; false with errno on failure.
bool RemoveEntry(const TFolderEntry& entry, bool folder);
