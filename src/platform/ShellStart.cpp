#include "platform/ShellStart.h"

#include <QProcess>
#include <QStandardPaths>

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
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "XAUTHORITY", "XDG_RUNTIME_DIR"}) {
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

} // namespace

bool ShellStart(const TShellStartRequest& request) {
    if (Handler())
        return Handler()(request);
    if (request.File.isEmpty())
        return false;
    if (request.Verb == ShellVerbOpen)
        return QProcess::startDetached(request.File, request.Arguments, request.WorkingFolder);
    if (request.Verb == ShellVerbRunAs)
        return RunAs(request);
    return false;
}

void SetShellStartHandler(std::function<bool(const TShellStartRequest&)> handler) {
    Handler() = std::move(handler);
}
