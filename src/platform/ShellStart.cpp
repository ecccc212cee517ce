#include "platform/ShellStart.h"

#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <grp.h>
#include <linux/close_range.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "platform/FileDescriptor.h"
#include "platform/InvokingUser.h"

namespace {

std::function<bool(const TShellStartRequest&)>& Handler() {
    static std::function<bool(const TShellStartRequest&)> handler;
    return handler;
}

bool RunAs(const TShellStartRequest& request) {
    const QString pkexec = QStandardPaths::findExecutable(QStringLiteral("pkexec"));
    const QString program = ProgramOnlyRootCanChange(request.File);
    if (pkexec.isEmpty() || program.isEmpty())
        return false;
    return QProcess::startDetached(pkexec, QStringList{program} + request.Arguments, request.WorkingFolder);
}

QString& UserRuntimeFolders() {
    static QString folders = QStringLiteral("/run/user");
    return folders;
}

// Whether path is an entry of that kind (no link) of the user's.
bool IsUsersOwn(const QString& path, mode_t kind, uid_t uid) {
    struct stat info {};
    return ::lstat(QFile::encodeName(path).constData(), &info) == 0 && (info.st_mode & S_IFMT) == kind &&
           info.st_uid == uid;
}

// A path as a value in a D-Bus address.
QString DbusAddressValue(const QString& path) {
    QString value;
    for (const char c : QFile::encodeName(path)) {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
            QByteArrayLiteral("-_/.\\*").contains(c))
            value += QLatin1Char(c);
        else
            value += u'%' + QString::number(uchar(c), 16).rightJustified(2, u'0');
    }
    return value;
}

// pkexec's environment, which keeps the display, with the user's account and the user's session: the
// runtime folder the login made for the user and the session bus in it, so that a program started
// there meets the desktop's tray and keyring instead of starting a bus of its own.
QProcessEnvironment UserEnvironment(const TInvokingUser& user) {
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("HOME"), user.Home);
    environment.insert(QStringLiteral("USER"), user.Name);
    environment.insert(QStringLiteral("LOGNAME"), user.Name);
    environment.remove(QStringLiteral("XDG_RUNTIME_DIR"));
    environment.remove(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"));
    const QString runtime = UserRuntimeFolders() + u'/' + QString::number(user.Uid);
    if (IsUsersOwn(runtime, S_IFDIR, user.Uid)) {
        environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime);
        const QString bus = runtime + QStringLiteral("/bus");
        if (IsUsersOwn(bus, S_IFSOCK, user.Uid))
            environment.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"),
                               QStringLiteral("unix:path=") + DbusAddressValue(bus));
    }
    return environment;
}

// "open" from an elevated program still means the user's own rights: a program started as root
// would leave files in the user's folders that the user can no longer write.
bool OpenAsUser(const TShellStartRequest& request, const TInvokingUser& user) {
    const QString setpriv = QStandardPaths::findExecutable(QStringLiteral("setpriv"));
    if (setpriv.isEmpty())
        return false;
    QProcess process;
    process.setProgram(setpriv);
    process.setArguments(QStringList{QStringLiteral("--reuid=%1").arg(user.Uid),
                                     QStringLiteral("--regid=%1").arg(user.Gid),
                                     QStringLiteral("--init-groups"), QStringLiteral("--"), request.File} +
                         request.Arguments);
    process.setProcessEnvironment(UserEnvironment(user));
    process.setWorkingDirectory(request.WorkingFolder);
    return process.startDetached();
}

// Everything the started program gets, made before the fork: after it only async-signal-safe calls
// may run.
struct TImageStart {
    std::vector<QByteArray> Strings;
    std::vector<char*> Argv;
    std::vector<char*> Envp;
    QByteArray WorkingFolder;
    std::optional<TInvokingUser> User;
    std::vector<gid_t> Groups;
};

bool PrepareImageStart(const TShellStartRequest& request, TImageStart& start) {
    start.User = InvokingUser();
    QStringList environment = start.User ? UserEnvironment(*start.User).toStringList()
                                         : QProcessEnvironment::systemEnvironment().toStringList();
    start.Strings.push_back(QFile::encodeName(request.File));
    for (const QString& argument : request.Arguments)
        start.Strings.push_back(argument.toLocal8Bit());
    const size_t argc = start.Strings.size();
    for (const QString& assignment : environment)
        start.Strings.push_back(assignment.toLocal8Bit());
    for (size_t i = 0; i < start.Strings.size(); ++i)
        (i < argc ? start.Argv : start.Envp).push_back(start.Strings[i].data());
    start.Argv.push_back(nullptr);
    start.Envp.push_back(nullptr);
    start.WorkingFolder = QFile::encodeName(request.WorkingFolder);
    if (start.User) {
        auto groups = GroupsOf(*start.User);
        if (!groups)
            return false;
        start.Groups = std::move(*groups);
    }
    return true;
}

[[noreturn]] void FailChild(int reportFd) {
    const int code = errno;
    [[maybe_unused]] const ssize_t n = ::write(reportFd, &code, sizeof code);
    ::_exit(127);
}

// The child side of StartImage; the grandchild becomes the program, so nobody has to reap it.
[[noreturn]] void RunImageChild(int imageFd, int reportFd, int nullFd, const TImageStart& start) {
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::setsid();
    const pid_t grandchild = ::fork();
    if (grandchild < 0)
        FailChild(reportFd);
    if (grandchild > 0)
        ::_exit(0);
    if (nullFd >= 0)
        ::dup2(nullFd, STDIN_FILENO);
    if (!start.WorkingFolder.isEmpty() && ::chdir(start.WorkingFolder.constData()) != 0)
        FailChild(reportFd);
    if (start.User && (::setgroups(start.Groups.size(), start.Groups.data()) != 0 ||
                       ::setgid(start.User->Gid) != 0 || ::setuid(start.User->Uid) != 0))
        FailChild(reportFd);
    // Nothing of the updater (its folders, connections, files) reaches the program.
    ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
    ::fexecve(imageFd, start.Argv.data(), start.Envp.data());
    FailChild(reportFd);
}

bool StartImage(int imageFd, const TShellStartRequest& request) {
    TImageStart start;
    if (!PrepareImageStart(request, start))
        return false;
    const TFileDescriptor nullFd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0)
        return false;
    TFileDescriptor reportRead(pipeFds[0]);
    TFileDescriptor reportWrite(pipeFds[1]);
    const pid_t child = ::fork();
    if (child < 0)
        return false;
    if (child == 0)
        RunImageChild(imageFd, reportWrite.Get(), nullFd.Get(), start);
    reportWrite.Reset();
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    int code = 0;
    ssize_t n;
    while ((n = ::read(reportRead.Get(), &code, sizeof code)) < 0 && errno == EINTR) {
    }
    // End of file without a word: the program runs.
    return n == 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

} // namespace

QString ProgramOnlyRootCanChange(const QString& path) {
    const QString canonical = QFileInfo(path).canonicalFilePath();
    if (canonical.isEmpty())
        return {};
    QByteArray current = QFile::encodeName(canonical);
    struct stat info {};
    if (::lstat(current.constData(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != 0 ||
        (info.st_mode & (S_IWGRP | S_IWOTH)) != 0 || (info.st_mode & S_IXUSR) == 0)
        return {};
    // Every folder above it too: whoever may write into one could put another file in its place. A
    // folder with the sticky bit (/tmp) lets nobody but root rename root's entries.
    while (current != "/") {
        const qsizetype slash = current.lastIndexOf('/');
        current = slash <= 0 ? QByteArray("/") : current.left(slash);
        if (::lstat(current.constData(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != 0 ||
            ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (info.st_mode & S_ISVTX) == 0))
            return {};
    }
    return canonical;
}

bool ShellStart(const TShellStartRequest& request) {
    if (Handler())
        return Handler()(request);
    if (request.File.isEmpty())
        return false;
    if (request.Verb == ShellVerbOpen) {
        if (const auto user = InvokingUser())
            return OpenAsUser(request, *user);
        return QProcess::startDetached(request.File, request.Arguments, request.WorkingFolder);
    }
    if (request.Verb == ShellVerbRunAs)
        return RunAs(request);
    return false;
}

bool ShellStartImage(int imageFd, const TShellStartRequest& request) {
    if (Handler())
        return Handler()(request);
    if (imageFd < 0 || request.Verb != ShellVerbOpen)
        return false;
    return StartImage(imageFd, request);
}

void SetShellStartHandler(std::function<bool(const TShellStartRequest&)> handler) {
    Handler() = std::move(handler);
}

void SetUserRuntimeFolders(const QString& folder) {
    UserRuntimeFolders() = folder.isEmpty() ? QStringLiteral("/run/user") : folder;
}
