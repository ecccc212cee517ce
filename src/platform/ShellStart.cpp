#include "platform/ShellStart.h"

#include <QProcess>
#include <QStandardPaths>

#include <optional>
#include <pwd.h>
#include <unistd.h>
#include <vector>

#include "platform/Shell.h"

namespace {

std::function<bool(const TShellStartRequest&)>& Handler() {
    static std::function<bool(const TShellStartRequest&)> handler;
    return handler;
}

// pkexec gives the program a clean environment of root's; these keep it on the user's display and
// on the user's work folder.
QStringList SessionEnvironment() {
    QStringList assignments;
    for (const char* name :
         {"DISPLAY", "WAYLAND_DISPLAY", "XAUTHORITY", "XDG_RUNTIME_DIR", "DBUS_SESSION_BUS_ADDRESS"}) {
        const QString value = qEnvironmentVariable(name);
        if (!value.isEmpty())
            assignments << QString::fromLatin1(name) + u'=' + value;
    }
    const QString appData = RoamingAppDataFolder();
    if (!appData.isEmpty())
        assignments << QStringLiteral("XDG_CONFIG_HOME=") + appData;
    return assignments;
}

bool RunAs(const TShellStartRequest& request) {
    const QString pkexec = QStandardPaths::findExecutable(QStringLiteral("pkexec"));
    const QString env = QStandardPaths::findExecutable(QStringLiteral("env"));
    // env would take a program path with "=" for one more assignment.
    if (pkexec.isEmpty() || env.isEmpty() || !request.File.startsWith(u'/') || request.File.contains(u'='))
        return false;
    const QStringList arguments =
        QStringList{env} + SessionEnvironment() + QStringList{request.File} + request.Arguments;
    return QProcess::startDetached(pkexec, arguments, request.WorkingFolder);
}

struct TInvokingUser {
    uid_t Uid = 0;
    gid_t Gid = 0;
    QString Name;
    QString Home;
};

// The user who confirmed a "runas" start, while this program runs elevated by it.
std::optional<TInvokingUser> InvokingUser() {
    if (::geteuid() != 0)
        return std::nullopt;
    bool ok = false;
    const uint uid = qEnvironmentVariable("PKEXEC_UID").toUInt(&ok);
    if (!ok || uid == 0)
        return std::nullopt;
    passwd entry{};
    passwd* found = nullptr;
    std::vector<char> buffer(16384);
    if (::getpwuid_r(uid_t(uid), &entry, buffer.data(), buffer.size(), &found) != 0 || !found)
        return std::nullopt;
    return TInvokingUser{found->pw_uid, found->pw_gid, QString::fromLocal8Bit(found->pw_name),
                         QString::fromLocal8Bit(found->pw_dir)};
}

// "open" from an elevated program still means the user's own rights: a program started as root
// would leave files in the user's folders that the user can no longer write.
bool OpenAsUser(const TShellStartRequest& request, const TInvokingUser& user) {
    const QString setpriv = QStandardPaths::findExecutable(QStringLiteral("setpriv"));
    if (setpriv.isEmpty())
        return false;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("HOME"), user.Home);
    environment.insert(QStringLiteral("USER"), user.Name);
    environment.insert(QStringLiteral("LOGNAME"), user.Name);
    QProcess process;
    process.setProgram(setpriv);
    process.setArguments(QStringList{QStringLiteral("--reuid=%1").arg(user.Uid),
                                     QStringLiteral("--regid=%1").arg(user.Gid),
                                     QStringLiteral("--init-groups"), QStringLiteral("--"), request.File} +
                         request.Arguments);
    process.setProcessEnvironment(environment);
    process.setWorkingDirectory(request.WorkingFolder);
    return process.startDetached();
}

} // namespace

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

void SetShellStartHandler(std::function<bool(const TShellStartRequest&)> handler) {
    Handler() = std::move(handler);
}
