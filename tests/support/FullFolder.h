#pragma once
// A folder on a small file system of its own (a tmpfs) that a test fills up, so that every write that
// needs one more block fails as on a full disk. Mounting takes root's right to mount; where that is
// missing, Reason() says so and the test skips.

#include <QString>

class TFullFolder {
public:
    // Mounts a tmpfs of that many bytes at path, creating the folder.
    explicit TFullFolder(const QString& path, qint64 bytes = 256 * 1024);
    // Unmounts it, with whatever was written there.
    ~TFullFolder();
    TFullFolder(const TFullFolder&) = delete;
    TFullFolder& operator=(const TFullFolder&) = delete;

    bool Mounted() const { return FMounted; }
    // Why the file system could not be mounted.
    const QString& Reason() const { return FReason; }
    const QString& Path() const { return FPath; }
    // Takes the space that is left with one file; true once a write has met ENOSPC.
    bool Fill() const;
    // The names in the folder other than the filler.
    QStringList Files() const;

private:
    QString FPath;
    QString FReason;
    bool FMounted = false;
};
