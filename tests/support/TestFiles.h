#pragma once
// File helpers shared by the tests.

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <string>

// The file's bytes as std::string, so that a failure prints the text with a diff; empty when missing.
std::string ReadFileText(const QString& path);
// Replaces the file's contents; fails the current test when it cannot be written.
void WriteFileBytes(const QString& path, const QByteArray& bytes);
// The permission bits of the file or folder (a link followed), as in 0600; -1 when there is none.
int FileMode(const QString& path);
// The texts of a log file's entries, without their date-time.
QStringList LogEntryTexts(const QString& logFile);

// Whether anybody opens or reads the files at the paths while the object lives (inotify watches the
// entries themselves, a link or a device included, whatever way leads to them). Fails the running test
// when a path cannot be watched.
class TOpenWatch {
public:
    explicit TOpenWatch(const QStringList& paths);
    ~TOpenWatch();
    TOpenWatch(const TOpenWatch&) = delete;
    TOpenWatch& operator=(const TOpenWatch&) = delete;

    // The paths opened or read so far, each once, in the order of the first time.
    QStringList Touched();

private:
    int FFd = -1;
    QStringList FPaths; // by watch descriptor - 1
    QStringList FTouched;
};
