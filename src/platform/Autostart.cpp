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

// The lines of a desktop entry and where its "Desktop Entry" group lies in them.
struct TEntryLines {
    QStringList Lines;
    qsizetype Header = -1; // the group's line; -1 when there is none
    qsizetype End = 0;     // the line after the group

    explicit TEntryLines(const QByteArray& content) {
        Lines = QString::fromUtf8(content).split(u'\n');
        if (!Lines.isEmpty() && Lines.back().isEmpty())
            Lines.removeLast(); // after the last line's line feed
        for (qsizetype i = 0; i < Lines.size(); ++i) {
            const QString line = Lines[i].trimmed();
            if (!line.startsWith(u'['))
                continue;
            if (Header >= 0)
                break;
            if (line == u"[Desktop Entry]")
                Header = i;
        }
        End = Header;
        if (Header >= 0)
            while (++End < Lines.size() && !Lines[End].trimmed().startsWith(u'['))
                ;
    }

    // The group's lines that hold key, first to last.
    QList<qsizetype> KeyLines(QStringView key) const {
        QList<qsizetype> found;
        for (qsizetype i = Header + 1; Header >= 0 && i < End; ++i) {
            const QString line = Lines[i].trimmed();
            const qsizetype eq = line.indexOf(u'=');
            if (!line.startsWith(u'#') && eq > 0 && QStringView(line).left(eq).trimmed() == key)
                found << i;
        }
        return found;
    }
    std::optional<QString> Value(QStringView key) const {
        const QList<qsizetype> found = KeyLines(key);
        if (found.isEmpty())
            return std::nullopt;
        const QString line = Lines[found.front()].trimmed();
        return QStringView(line).mid(line.indexOf(u'=') + 1).trimmed().toString();
    }
    // Every line of key gets value; without one, a line is added after the group's line.
    void Set(QStringView key, const QString& value, qsizetype& added) {
        const QString line = key.toString() + u'=' + value;
        const QList<qsizetype> found = KeyLines(key);
        for (const qsizetype i : found)
            Lines[i] = line;
        if (found.isEmpty()) {
            Lines.insert(Header + 1 + added++, line);
            ++End;
        }
    }
};

// The desktop's own switches: "Hidden" takes the entry away, GNOME's key turns it off.
constexpr QStringView HiddenKey = u"Hidden";
constexpr QStringView GnomeEnabledKey = u"X-GNOME-Autostart-enabled";

// A desktop-entry boolean; GLib takes "1" and "0" as well. No value for anything else.
std::optional<bool> Boolean(const std::optional<QString>& value) {
    if (value == QLatin1StringView("true") || value == QLatin1StringView("1"))
        return true;
    if (value == QLatin1StringView("false") || value == QLatin1StringView("0"))
        return false;
    return std::nullopt;
}

bool SwitchedOff(const TEntryLines& entry) {
    return Boolean(entry.Value(HiddenKey)) == true || Boolean(entry.Value(GnomeEnabledKey)) == false;
}

std::optional<QByteArray> EntryContent(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    return file.readAll();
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
    const std::optional<QByteArray> content = EntryContent(path);
    if (!content)
        return std::nullopt;
    const TEntryLines entry(*content);
    // Under the XDG rules an entry switched off counts as absent.
    const std::optional<QString> exec = entry.Value(u"Exec");
    if (!exec || SwitchedOff(entry))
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
    // An entry that is there keeps its other lines and keys; the desktop's switches turn it on.
    TEntryLines entry(EntryContent(path).value_or(QByteArray()));
    if (entry.Header < 0)
        entry = TEntryLines("[Desktop Entry]\n");
    qsizetype added = 0;
    entry.Set(u"Type", QStringLiteral("Application"), added);
    entry.Set(u"Name", EscapeValue(name), added);
    entry.Set(u"Exec", DesktopExecValue(program), added);
    if (entry.Value(HiddenKey))
        entry.Set(HiddenKey, QStringLiteral("false"), added);
    if (entry.Value(GnomeEnabledKey))
        entry.Set(GnomeEnabledKey, QStringLiteral("true"), added);
    const QString text = entry.Lines.join(u'\n') + u'\n';
    // Readable by all, as desktop entries are.
    return ReplaceFileContents(path, text.toUtf8(), S_IRUSR | S_IWUSR | S_IRGRP | S_IROTH);
}

bool DeleteAutostartEntry(const QString& name) {
    const QString path = AutostartEntryPath(name);
    if (path.isEmpty())
        return false;
    // One the desktop switched off is off already, and may hide a system-wide entry of its name.
    if (const std::optional<QByteArray> content = EntryContent(path);
        content && SwitchedOff(TEntryLines(*content)))
        return true;
    return QFile::remove(path) || !QFileInfo::exists(path);
}
