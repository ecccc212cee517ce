#pragma once
// XML bytes as text, for the log: decoded as the document itself says, the way the XML reader
// decodes it.

#include <QByteArray>
#include <QString>

// The encoding comes from a byte-order mark, else from the XML declaration's encoding, else UTF-8.
// An encoding this platform does not know is read as UTF-8; bytes that do not fit it become U+FFFD.
QString XmlToText(const QByteArray& xml);
