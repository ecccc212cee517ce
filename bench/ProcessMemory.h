#pragma once
// The memory figures of this process, from /proc/self.

#include <QByteArray>
#include <QFile>

// A /proc/self/status value in kB (VmRSS, VmHWM); -1 when it cannot be read.
inline qint64 ProcessStatusKb(const QByteArray& key) {
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : status.readAll().split('\n'))
        if (line.startsWith(key + ':'))
            return line.mid(key.size() + 1).trimmed().split(' ').value(0).toLongLong();
    return -1;
}

// Starts a new peak (VmHWM) at the present resident size; false when the kernel does not allow it.
inline bool ResetPeakResident() {
    QFile clear(QStringLiteral("/proc/self/clear_refs"));
    return clear.open(QIODevice::WriteOnly) && clear.write("5") == 1;
}
