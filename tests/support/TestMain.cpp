// Test main: a QApplication on the offscreen platform and a private HOME for every test process.

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <sys/statvfs.h>

namespace {
// TMPDIR when set, else memory where there is room: the database and the settings writer sync every
// change, and on a disk that the rest of a busy machine shares each sync can take a long while.
QString HomeBase() {
    // The whole suite at 24 tests at once keeps about 110 MB there.
    constexpr unsigned long long RoomNeeded = 512ull << 20;
    const QString shm = QStringLiteral("/dev/shm");
    struct statvfs fs {};
    if (qEnvironmentVariableIsEmpty("TMPDIR") && QFileInfo(shm).isDir() && QFileInfo(shm).isWritable() &&
        ::statvfs("/dev/shm", &fs) == 0 &&
        static_cast<unsigned long long>(fs.f_bavail) * fs.f_frsize >= RoomNeeded)
        return shm;
    return QDir::tempPath();
}
} // namespace

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QTemporaryDir home(HomeBase() + QStringLiteral("/ordvik-test-XXXXXX"));
    if (!home.isValid())
        return 2;
    const QByteArray h = QFile::encodeName(home.path());
    qputenv("HOME", h);
    qputenv("XDG_CONFIG_HOME", h + "/.config");
    qputenv("XDG_DATA_HOME", h + "/.local/share");
    qputenv("XDG_CACHE_HOME", h + "/.cache");
    QDir().mkpath(home.path() + QStringLiteral("/tmp"));
    qputenv("TMPDIR", h + "/tmp");
    // A runtime folder of the test's own, the user's alone as a desktop session provides one: it holds
    // the PDF folder, and without it Qt warns on every start, test discovery included.
    QDir().mkpath(home.path() + QStringLiteral("/run"));
    QFile::setPermissions(home.path() + QStringLiteral("/run"),
                          QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    qputenv("XDG_RUNTIME_DIR", h + "/run");
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
