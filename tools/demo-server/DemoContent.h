#pragma once
// The demo server's sample notifications and rendered documents.

#include <QByteArray>
#include <QDateTime>
#include <QSet>
#include <QString>
#include <mutex>

// The sample notifications as a real server keeps them for one user: each carries an acknowledgement
// id, and once that id was acknowledged the notification is no longer listed. Newer notifications
// have higher ids. Safe to use from the server's handler threads.
class TDemoNotices {
public:
    // A notification answer in the newer layout with the notifications of the last weeks that were
    // not acknowledged; days > 0 keeps only those of the last days days.
    QByteArray Answer(const QDateTime& now, int days) const;
    // The body of a notice_check.do request ("chids=" and ids separated by ","): the notifications of
    // those ids are no longer listed.
    void Acknowledge(const QByteArray& body);

private:
    mutable std::mutex FLock;
    QSet<int> FAcknowledged;
};

// A one-page PDF that shows the text (Latin-1 characters only).
QByteArray SamplePdf(const QString& text);
