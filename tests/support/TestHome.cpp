#include "TestHome.h"

QString TestHome() {
    return qEnvironmentVariable("HOME");
}
QString TestWorkFolder() {
    return qEnvironmentVariable("XDG_CONFIG_HOME") + QStringLiteral("/Ordvik/OrdvikAgent");
}
