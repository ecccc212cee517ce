// The user's files as the program reaches them: in its own right, and as root for a user, when only
// what that user may reach is reached.

#include "platform/UserFile.h"
#include "platform/UserFileIdentity.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <functional>
#include <future>
#include <pwd.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "HangGuard.h"
#include "TestAccount.h"
#include "TestFiles.h"
#include "platform/FileDescriptor.h"

using namespace Qt::StringLiterals;

namespace {

// Reads until read returns 0 or -1; an error ends the loop quietly, so the result holds what came
// before it.
QByteArray ReadAllFrom(int fd) {
    QByteArray bytes;
    char buffer[256];
    for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;)
        bytes.append(buffer, n);
    return bytes;
}

// lstat reports a link itself, not its target; if it fails, the zeroed struct comes back, with uid
// 0.
struct stat LstatOf(const QString& path) {
    struct stat info {};
    ::lstat(QFile::encodeName(path).constData(), &info);
    return info;
}

// Opens with the calling thread's current rights; a test reads errno after a false result.
bool OpensAsRootSees(const QString& path) {
    const TFileDescriptor fd(::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC));
    return fd.Valid();
}

// The ASSERT returns only from this helper, so a failed mkfifo lets the calling test go on.
void MakeFifo(const QString& path) {
    ASSERT_EQ(::mkfifo(QFile::encodeName(path).constData(), 0600), 0);
}

void Link(const QString& target, const QString& link) {
    ASSERT_EQ(::symlink(QFile::encodeName(target).constData(), QFile::encodeName(link).constData()), 0);
}

// lchown changes the owner of a link itself, not of its target, which the link-owner cases need.
void GiveTo(const QString& path, const passwd* user) {
    ASSERT_EQ(::lchown(QFile::encodeName(path).constData(), user->pw_uid, user->pw_gid), 0);
}

// What one open gave: the bytes read, or the refusal line, or neither.
struct TReadResult {
    bool Opened = false;
    QByteArray Bytes;
    QString Refusal;
};

// Opens with the MaxUserFileSize bound; a descriptor handed back must be in blocking mode so the
// caller's reads wait for data as usual.
TReadResult ReadUserFile(const QString& path, TUserFileLinks links) {
    TReadResult result;
    const TFileDescriptor fd(OpenUserFileForReading(path, links, &result.Refusal, MaxUserFileSize));
    result.Opened = fd.Valid();
    if (fd.Valid()) {
        EXPECT_EQ(::fcntl(fd.Get(), F_GETFL) & O_NONBLOCK, 0) << "handed over in blocking mode";
        result.Bytes = ReadAllFrom(fd.Get());
    }
    return result;
}

// A folder of its own under /tmp (the private HOME is closed to other users) with a folder in it
// that only root may enter.
class UserFile : public ::testing::Test {
protected:
    // The outer folder is opened to 0755 so the other user can pass through it; root-only at 0700
    // holds a secret that only root may read.
    void SetUp() override {
        ASSERT_TRUE(FDir.isValid());
        ASSERT_EQ(::chmod(QFile::encodeName(FDir.path()).constData(), 0755), 0);
        ASSERT_TRUE(QDir().mkdir(RootOnly()));
        ASSERT_EQ(::chmod(QFile::encodeName(RootOnly()).constData(), 0700), 0);
        WriteFileBytes(RootOnly() + u"/secret"_s, "root's\n");
    }
    QString Path(const QString& name) const { return FDir.filePath(name); }
    QString RootOnly() const { return FDir.filePath(u"root-only"_s); }

    QTemporaryDir FDir{u"/tmp/ordvik-userfile-XXXXXX"_s};
};

// A FIFO with no writer would hold an ordinary read open; here it must be refused at once, either
// named directly or through a link.
TEST_F(UserFile, ReadingTakesOnlyRegularFilesAndNeverWaitsForOne) {
    const THangGuard guard("opening odd files for reading");
    WriteFileBytes(Path(u"file"_s), "content\n");
    const QString notRegular = u"это не обычный файл"_s;
    struct TCase {
        const char* Name;
        std::function<void(const QString&)> Plant;
        TUserFileLinks Links;
        bool Opened;
        QString Refusal; // the reason the line ends with
    };
    const TCase cases[] = {
        {"a regular file",
         [&](const QString& p) { WriteFileBytes(p, "content\n"); },
         TUserFileLinks::Never,
         true,
         {}},
        {"a FIFO without a writer", MakeFifo, TUserFileLinks::FollowOwn, false, notRegular},
        {"a folder", [](const QString& p) { ASSERT_TRUE(QDir().mkdir(p)); }, TUserFileLinks::FollowOwn, false,
         notRegular},
        {"a link to a device", [](const QString& p) { Link(u"/dev/zero"_s, p); }, TUserFileLinks::FollowOwn,
         false, notRegular},
        {"a link to a FIFO",
         [&](const QString& p) {
             MakeFifo(p + u".fifo"_s);
             Link(p + u".fifo"_s, p);
         },
         TUserFileLinks::FollowOwn, false, notRegular},
        {"the user's own link to a file",
         [&](const QString& p) { Link(Path(u"file"_s), p); },
         TUserFileLinks::FollowOwn,
         true,
         {}},
        {"a link where none is followed", [&](const QString& p) { Link(Path(u"file"_s), p); },
         TUserFileLinks::Never, false, u"это символическая ссылка"_s},
        {"a file beyond the bound, of holes alone",
         [](const QString& p) {
             WriteFileBytes(p, "content\n");
             ASSERT_EQ(::truncate(QFile::encodeName(p).constData(), MaxUserFileSize + 1), 0);
         },
         TUserFileLinks::FollowOwn, false, u"он больше 64 МБ"_s},
        {"nothing", [](const QString&) {}, TUserFileLinks::FollowOwn, false, {}},
    };
    int index = 0;
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        // Each case gets its own path, so what one case plants never meets another's.
        const QString path = Path(u"case%1"_s.arg(index++));
        c.Plant(path);
        const TReadResult result = ReadUserFile(path, c.Links);
        EXPECT_EQ(result.Opened, c.Opened);
        EXPECT_EQ(result.Bytes, c.Opened ? "content\n" : "");
        // The expected line puts the path and the reason into the fixed sentence and ends it with
        // a full stop; an empty reason expects no line at all.
        const QString line = u"Файл "_s + path + u" не прочитан: "_s + c.Refusal + u'.';
        EXPECT_EQ(result.Refusal.toStdString(), c.Refusal.isEmpty() ? "" : line.toStdString());
    }
}

// The link points at root's secret; the last check shows that refusing it left the secret as it
// was. A new file is created with the requested mode.
TEST_F(UserFile, AppendingNeverOpensAFifoOrALink) {
    const THangGuard guard("opening odd files for appending");
    MakeFifo(Path(u"fifo"_s));
    Link(RootOnly() + u"/secret"_s, Path(u"link"_s));
    QString refusal;
    EXPECT_EQ(OpenUserFileForAppend(Path(u"fifo"_s), 0600, &refusal), -1);
    EXPECT_EQ(refusal, u"Файл "_s + Path(u"fifo"_s) + u" не записан: это не обычный файл."_s);
    EXPECT_EQ(OpenUserFileForAppend(Path(u"link"_s), 0600, &refusal), -1);
    EXPECT_EQ(refusal, u"Файл "_s + Path(u"link"_s) + u" не записан: это символическая ссылка."_s);
    const TFileDescriptor created(OpenUserFileForAppend(Path(u"new.log"_s), 0600, &refusal));
    EXPECT_TRUE(created.Valid());
    EXPECT_EQ(FileMode(Path(u"new.log"_s)), 0600);
    EXPECT_EQ(ReadFileText(RootOnly() + u"/secret"_s), "root's\n");
}

// As pkexec runs the updater: root, for the user nobody.
class UserFileElevated : public UserFile {
protected:
    // Skips unless the effective uid is 0. Work is given to nobody with mode 0700, so only that
    // user (and root) may enter it.
    void SetUp() override {
        if (::geteuid() != 0)
            GTEST_SKIP() << "needs root, as under pkexec";
        FUser = ::getpwnam("nobody");
        ASSERT_NE(FUser, nullptr);
        UserFile::SetUp();
        ASSERT_TRUE(QDir().mkdir(Work()));
        GiveTo(Work(), FUser);
        ASSERT_EQ(::chmod(QFile::encodeName(Work()).constData(), 0700), 0);
    }
    QString Work() const { return Path(u"work"_s); }
    QString InWork(const QString& name) const { return Work() + u'/' + name; }

    const passwd* FUser = nullptr;
};

// Planted files: the user's own file; a root-owned file in the user's folder; two links owned by
// the user, one to root's secret and one to the user's own file; a FIFO; a path whose folder is a
// link into root-only; and the user's file inside a folder owned by root.
TEST_F(UserFileElevated, OnlyTheUsersOwnRegularFilesInTheUsersOwnFolderAreReached) {
    const THangGuard guard("opening the user's files as root");
    const QString link = u"это символическая ссылка"_s;
    WriteFileBytes(InWork(u"own"_s), "content\n");
    GiveTo(InWork(u"own"_s), FUser);
    WriteFileBytes(InWork(u"roots"_s), "root's\n");
    Link(RootOnly() + u"/secret"_s, InWork(u"to-secret"_s));
    GiveTo(InWork(u"to-secret"_s), FUser);
    Link(InWork(u"own"_s), InWork(u"to-own"_s));
    GiveTo(InWork(u"to-own"_s), FUser);
    MakeFifo(InWork(u"fifo"_s));
    GiveTo(InWork(u"fifo"_s), FUser);
    Link(RootOnly(), Path(u"linked"_s)); // a work folder that leads into root's own
    ASSERT_TRUE(QDir().mkdir(Path(u"roots-folder"_s)));
    WriteFileBytes(Path(u"roots-folder/own"_s), "content\n");
    GiveTo(Path(u"roots-folder/own"_s), FUser);

    // Names the user whose rights the opens below act with, for the rest of this test.
    const TElevatedFor elevated(FUser->pw_uid);
    struct TCase {
        QString Path;
        QString Refusal; // empty: read
    };
    const TCase cases[] = {
        {InWork(u"own"_s), {}},
        {InWork(u"roots"_s), u"он принадлежит другому пользователю"_s},
        {InWork(u"to-secret"_s), link},
        {InWork(u"to-own"_s), link},
        {InWork(u"fifo"_s), u"это не обычный файл"_s},
        {Path(u"linked/secret"_s), u"папка "_s + Path(u"linked"_s) + u" является символической ссылкой"_s},
        {Path(u"roots-folder/own"_s),
         u"папка "_s + Path(u"roots-folder"_s) + u" принадлежит другому пользователю"_s},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Path.toStdString());
        // Both link modes are tried, and under elevation even FollowOwn refuses a link, including
        // one to the user's own file.
        for (const TUserFileLinks links : {TUserFileLinks::FollowOwn, TUserFileLinks::Never}) {
            const TReadResult result = ReadUserFile(c.Path, links);
            EXPECT_EQ(result.Opened, c.Refusal.isEmpty());
            EXPECT_EQ(result.Bytes, c.Refusal.isEmpty() ? "content\n" : "");
            const QString line = u"Файл "_s + c.Path + u" не прочитан: "_s + c.Refusal + u'.';
            EXPECT_EQ(result.Refusal.toStdString(), c.Refusal.isEmpty() ? "" : line.toStdString());
        }
    }

    // Appending: a new file is the user's, and nothing is made or written through a link.
    QString refusal;
    {
        // A file created for the user belongs to the user's uid and gid.
        const TFileDescriptor log(OpenUserFileForAppend(InWork(u"new.log"_s), 0600, &refusal));
        ASSERT_TRUE(log.Valid()) << refusal.toStdString();
        EXPECT_EQ(LstatOf(InWork(u"new.log"_s)).st_uid, FUser->pw_uid);
        EXPECT_EQ(LstatOf(InWork(u"new.log"_s)).st_gid, FUser->pw_gid);
        EXPECT_EQ(FileMode(InWork(u"new.log"_s)), 0600);
    }
    EXPECT_EQ(OpenUserFileForAppend(Path(u"linked/new.log"_s), 0600, &refusal), -1);
    EXPECT_EQ(refusal, u"Файл "_s + Path(u"linked/new.log"_s) + u" не записан: папка "_s + Path(u"linked"_s) +
                           u" является символической ссылкой."_s);
    EXPECT_EQ(OpenUserFileForAppend(InWork(u"to-secret"_s), 0600, &refusal), -1);
    // Root-only still holds only its secret: neither refused append created anything through the
    // link.
    EXPECT_EQ(QDir(RootOnly()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), QStringList{u"secret"_s});
    EXPECT_EQ(ReadFileText(RootOnly() + u"/secret"_s), "root's\n");

    // Folders: the user's own, no link.
    TFileDescriptor folder(OpenUserFolder(Work(), &refusal));
    EXPECT_TRUE(folder.Valid());
    EXPECT_TRUE(refusal.isEmpty());
    folder.Reset(OpenUserFolder(Path(u"linked"_s), &refusal));
    EXPECT_FALSE(folder.Valid());
    EXPECT_EQ(refusal, u"Папка "_s + Path(u"linked"_s) + u" не используется: это символическая ссылка."_s);
    folder.Reset(OpenUserFolder(Path(u"roots-folder"_s), &refusal));
    EXPECT_FALSE(folder.Valid());
    EXPECT_EQ(refusal, u"Папка "_s + Path(u"roots-folder"_s) +
                           u" не используется: она принадлежит другому пользователю."_s);
}

// The kernel itself holds the thread to the user's rights: root's rights, root's groups included,
// are gone on that thread alone and come back when the object ends.
TEST_F(UserFileElevated, TheUsersIdentityHoldsOnItsOwnThreadWhileItLives) {
    // Mode 0070 with root as group lets only members of group 0 in, so it tests whether root's
    // groups are dropped.
    const QString groupOnly = Path(u"group-only"_s);
    ASSERT_TRUE(QDir().mkdir(groupOnly));
    ASSERT_EQ(::chown(QFile::encodeName(groupOnly).constData(), 0, 0), 0);
    ASSERT_EQ(::chmod(QFile::encodeName(groupOnly).constData(), 0070), 0);
    WriteFileBytes(groupOnly + u"/secret"_s, "root's group\n");
    ASSERT_EQ(::chmod(QFile::encodeName(groupOnly + u"/secret"_s).constData(), 0060), 0);
    const QString secret = RootOnly() + u"/secret"_s;
    // Saved so the end of the test can show the group list comes back exactly.
    std::vector<gid_t> groupsBefore(size_t(::getgroups(0, nullptr)));
    ::getgroups(int(groupsBefore.size()), groupsBefore.data());

    {
        // With no TElevatedFor in force, the object holds but root's reach is unchanged.
        const TUserFileIdentity notElevated;
        EXPECT_TRUE(notElevated.Held());
        EXPECT_TRUE(OpensAsRootSees(secret)) << "without a user to run for nothing changes";
    }
    const TElevatedFor elevated(FUser->pw_uid);
    // Started before: a thread starts with the rights of the thread that starts it.
    std::promise<void> go;
    // Created before the identity so it cannot take the user's rights from its creator; it waits
    // on go so that its open runs while the identity is held.
    std::future<bool> other = std::async(std::launch::async, [&, started = go.get_future()]() mutable {
        started.wait();
        return OpensAsRootSees(secret);
    });
    {
        const TUserFileIdentity asUser;
        // Set only after the identity is taken, so the other thread's open happens under it.
        go.set_value();
        ASSERT_TRUE(asUser.Held());
        EXPECT_FALSE(OpensAsRootSees(secret));
        EXPECT_EQ(errno, EACCES);
        EXPECT_FALSE(OpensAsRootSees(groupOnly + u"/secret"_s)) << "root's groups are not the user's";
        EXPECT_TRUE(other.get()) << "another thread keeps root's rights";
        {
            // When this inner object ends, the outer one must stay in force.
            const TUserFileIdentity nested;
            EXPECT_TRUE(nested.Held());
        }
        EXPECT_FALSE(OpensAsRootSees(secret)) << "a nested object leaves the outer one in force";
        // A file made while the identity is held belongs to the user, uid and gid alike.
        WriteFileBytes(InWork(u"made"_s), "x");
        EXPECT_EQ(LstatOf(InWork(u"made"_s)).st_uid, FUser->pw_uid);
        EXPECT_EQ(LstatOf(InWork(u"made"_s)).st_gid, FUser->pw_gid);
    }
    // With the object gone, root's rights and root's groups are both back.
    EXPECT_TRUE(OpensAsRootSees(secret));
    EXPECT_TRUE(OpensAsRootSees(groupOnly + u"/secret"_s));
    std::vector<gid_t> groupsAfter(size_t(::getgroups(0, nullptr)));
    ::getgroups(int(groupsAfter.size()), groupsAfter.data());
    EXPECT_EQ(groupsAfter, groupsBefore);
}

} // namespace
