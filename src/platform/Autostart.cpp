#include "platform/Autostart.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStringList>

#include <sys/stat.h>

#include "platform/FileReplace.h"
#include "platform/Shell.h"

namespace {
bool IsExecBlank(QChar c) {
    return c == u' ' || c == u'\t' || c == u'\n';
}

// The escapes of a desktop-entry string value.
QString EscapeValue(const QString& text) {
    QString out;
    out.reserve(text.size());
    for (const QChar c : text) {
        switch (c.unicode()) {
        case u'\\':
            out += QStringLiteral("\\\\");
            break;
        case u'\n':
            out += QStringLiteral("\\n");
            break;
        case u'\t':
            out += QStringLiteral("\\t");
            break;
        case u'\r':
            out += QStringLiteral("\\r");
            break;
        default:
            out += c;
        }
    }
    return out;
}

QString UnescapeValue(const QString& text) {
    QString out;
    out.reserve(text.size());
    for (qsizetype i = 0; i < text.size(); ++i) {
        if (text[i] != u'\\' || i + 1 == text.size()) {
            out += text[i];
            continue;
        }
        switch (text[i + 1].unicode()) {
        case u's':
            out += u' ';
            break;
        case u'n':
            out += u'\n';
            break;
        case u't':
            out += u'\t';
            break;
        case u'r':
            out += u'\r';
            break;
        case u'\\':
            out += u'\\';
            break;
        default: // not a string escape; the Exec quoting may own it
            out += text[i];
            continue;
        }
        ++i;
    }
    return out;
}

// Splits an unescaped Exec value into its arguments; no value when a quote is left open.
std::optional<QStringList> SplitExec(const QString& exec) {
    QStringList args;
    qsizetype i = 0;
    while (true) {
        while (i < exec.size() && IsExecBlank(exec[i]))
            ++i;
        if (i == exec.size())
            break;
        QString arg;
        if (exec[i] == u'"') {
            ++i;
            bool closed = false;
            while (i < exec.size()) {
                const QChar c = exec[i++];
                if (c == u'"') {
                    closed = true;
                    break;
                }
                if (c == u'\\' && i < exec.size() && QStringView(u"\"`$\\").contains(exec[i]))
                    arg += exec[i++];
                else
                    arg += c;
            }
            if (!closed)
                return std::nullopt;
        } else {
            while (i < exec.size() && !IsExecBlank(exec[i]))
                arg += exec[i++];
        }
        args << arg.replace(QStringLiteral("%%"), QStringLiteral("%"));
    }
    return args;
}

std::optional<QString> ExecValueOf(const QByteArray& content) {
    bool inEntry = false;
    for (const QByteArray& raw : content.split('\n')) {
        const QString line = QString::fromUtf8(raw).trimmed();
        if (line.isEmpty() || line.startsWith(u'#'))
            continue;
        if (line.startsWith(u'[')) {
            inEntry = line == u"[Desktop Entry]";
            continue;
        }
        const qsizetype eq = line.indexOf(u'=');
        if (inEntry && eq > 0 && QStringView(line).left(eq).trimmed() == u"Exec")
            return QStringView(line).mid(eq + 1).trimmed().toString();
    }
    return std::nullopt;
}
} // namespace

QString AutostartFolder() {
    const QString config = RoamingAppDataFolder();
    return config.isEmpty() ? QString() : config + QStringLiteral("/autostart");
}

QString AutostartEntryPath(const QString& name) {
    const QString folder = AutostartFolder();
    return folder.isEmpty() ? QString() : folder + u'/' + name + QStringLiteral(".desktop");
}

bool AutostartEntryExists(const QString& name) {
    const QString path = AutostartEntryPath(name);
    return !path.isEmpty() && QFileInfo::exists(path);
}

std::optional<QString> ReadAutostartEntry(const QString& name) {
    const QString path = AutostartEntryPath(name);
    if (path.isEmpty())
        return std::nullopt;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    const std::optional<QString> exec = ExecValueOf(file.readAll());
    if (!exec)
        return std::nullopt;
    const std::optional<QStringList> args = SplitExec(UnescapeValue(*exec));
    if (!args)
        return std::nullopt;
    return args->join(u' ');
}

QString DesktopExecValue(const QString& program) {
    QString quoted = QStringLiteral("\"");
    for (const QChar c : program) {
        if (QStringView(u"\"`$\\").contains(c))
            quoted += u'\\';
        quoted += c;
        if (c == u'%')
            quoted += u'%';
    }
    quoted += u'"';
    return EscapeValue(quoted);
}

bool WriteAutostartEntry(const QString& name, const QString& program) {
    const QString path = AutostartEntryPath(name);
    if (path.isEmpty() || !QDir().mkpath(AutostartFolder()))
        return false;
    const QString text = QStringLiteral("[Desktop Entry]\nType=Application\nName=") + EscapeValue(name) +
                         QStringLiteral("\nExec=") + DesktopExecValue(program) + u'\n';
    // Readable by all, as desktop entries are.
    return ReplaceFileContents(path, text.toUtf8(), S_IRUSR | S_IWUSR | S_IRGRP | S_IROTH);
}

bool DeleteAutostartEntry(const QString& name) {
    const QString path = AutostartEntryPath(name);
    if (path.isEmpty())
        return false;
    return QFile::remove(path) || !QFileInfo::exists(path);
}
