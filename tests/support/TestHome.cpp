/*
 * Reads back the HOME and config folder this process was given, and builds a child environment
 * that moves HOME, the XDG folders and TMPDIR under a chosen folder.
 */
#include "TestHome.h"

QString TestHome() {
    return qEnvironmentVariable("HOME");
}
QString TestWorkFolder() {
    return qEnvironmentVariable("XDG_CONFIG_HOME") + QStringLiteral("/Ordvik/OrdvikAgent");
}
QProcessEnvironment EnvironmentWithHome(const QString& home) {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("HOME"), home);
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), home + QStringLiteral("/.config"));
    env.insert(QStringLiteral("XDG_DATA_HOME"), home + QStringLiteral("/.local/share"));
    env.insert(QStringLiteral("TMPDIR"), home + QStringLiteral("/tmp"));
    return env;
}
