#pragma once
// The demo server's sample notifications and rendered documents.

#include <QByteArray>
#include <QDateTime>
#include <QString>

// A notification answer in the newer layout with notifications of the last weeks; days > 0 keeps
// only those of the last days days.
QByteArray SampleNoticeAnswer(const QDateTime& now, int days);
// A one-page PDF that shows the text (Latin-1 characters only).
QByteArray SamplePdf(const QString& text);
