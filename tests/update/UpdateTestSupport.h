#pragma once
// Helpers for the update tests: readable texts in failures, real files with chosen times.

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QString>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <ostream>

#include <fcntl.h>
#include <sys/stat.h>

inline void PrintTo(const QString& text, std::ostream* os) {
    *os << '"' << text.toStdString() << '"';
}

inline bool WriteTestFile(const QString& path, const QByteArray& bytes = QByteArrayLiteral("x")) {
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

inline bool SetTestFileTimes(const QString& path, timespec atime, timespec mtime) {
    const timespec times[2] = {atime, mtime};
    return ::utimensat(AT_FDCWD, QFile::encodeName(path).constData(), times, 0) == 0;
}

inline struct stat TestFileStat(const QString& path) {
    struct stat info {};
    ::stat(QFile::encodeName(path).constData(), &info);
    return info;
}

inline bool SameTime(const timespec& a, const timespec& b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// Runs each test in a fresh current folder, the way both modes run in the program folder.
class TInProgramFolder : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(FFolder.isValid());
        FOldCurrent = QDir::currentPath();
        ASSERT_TRUE(QDir::setCurrent(FFolder.path()));
    }
    void TearDown() override { QDir::setCurrent(FOldCurrent); }

    QTemporaryDir FFolder;
    QString FOldCurrent;
};
