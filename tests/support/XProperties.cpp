/*
 * Runs xprop and xwininfo as child processes and turns their text output into numbers, window ids
 * and rectangles. Output launches a tool and returns its standard output; XProperty builds xprop's
 * arguments, XPropertyNumbers parses what it printed, XWindowId formats an id that either tool
 * accepts, and XWindowRect picks labelled fields out of xwininfo's report.
 */
#include "XProperties.h"

#include <QProcess>
#include <QRegularExpression>

namespace {
// Waits at most 10 s. A tool that does not start or does not finish in time gives an empty string,
// and standard error is not read.
QString Output(const QString& program, const QStringList& args) {
    QProcess p;
    p.start(program, args);
    if (!p.waitForFinished(10000))
        return {};
    return QString::fromUtf8(p.readAllStandardOutput());
}
} // namespace

QList<qint64> XPropertyNumbers(const QString& answer) {
    QList<qint64> numbers;
    // Numbers follow '=' ("NAME = 1, 2") or, in window-list answers, '#' ("NAME: window id # 0x1,
    // 0x2"). An answer with neither gives an empty list.
    qsizetype at = answer.indexOf(u'=');
    if (at < 0)
        at = answer.indexOf(u'#');
    if (at < 0)
        return numbers;
    for (const QString& item : answer.mid(at + 1).split(u',', Qt::SkipEmptyParts)) {
        bool ok = false;
        // Base 0 reads "0x1f" as hex and "31" as decimal. Items that fail to parse are skipped.
        const qint64 n = item.trimmed().toLongLong(&ok, 0);
        if (ok)
            numbers.append(n);
    }
    return numbers;
}

QString XProperty(const QString& window, const QString& name) {
    const QStringList target =
        window == u"-root" ? QStringList{window} : QStringList{QStringLiteral("-id"), window};
    return Output(QStringLiteral("xprop"), target + QStringList{QStringLiteral("-notype"), name}).trimmed();
}

QString XWindowId(quint64 window) {
    return QStringLiteral("0x") + QString::number(window, 16);
}

QRect XWindowRect(const QString& window) {
    const QString info = Output(QStringLiteral("xwininfo"), {QStringLiteral("-id"), window});
    const auto value = [&](const QString& label) {
        const QRegularExpressionMatch m =
            QRegularExpression(QRegularExpression::escape(label) + QStringLiteral(":\\s*(-?\\d+)"))
                .match(info);
        // A label missing from the report reads as 0, so a failed xwininfo gives QRect(0, 0, 0,
        // 0).
        return m.hasMatch() ? m.captured(1).toInt() : 0;
    };
    return QRect(value(QStringLiteral("Absolute upper-left X")),
                 value(QStringLiteral("Absolute upper-left Y")), value(QStringLiteral("Width")),
                 value(QStringLiteral("Height")));
}
