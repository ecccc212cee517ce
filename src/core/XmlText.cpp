#include "core/XmlText.h"

#include <QRegularExpression>
#include <QStringDecoder>

namespace {

// The encoding named by the declaration at the very start of an ASCII-compatible document.
QByteArray DeclaredEncoding(const QByteArray& xml) {
    if (!xml.startsWith("<?xml"))
        return {};
    const qsizetype end = xml.indexOf("?>");
    if (end < 0)
        return {};
    static const QRegularExpression encoding(
        QStringLiteral("\\sencoding\\s*=\\s*([\"'])([A-Za-z][A-Za-z0-9._-]*)\\1"));
    const QRegularExpressionMatch match = encoding.match(QString::fromLatin1(xml.left(end)));
    return match.hasMatch() ? match.captured(2).toLatin1() : QByteArray();
}

} // namespace

QString XmlToText(const QByteArray& xml) {
    // A byte-order mark, or UTF-16 or UTF-32 without one, shows in the bytes of the first "<".
    if (const std::optional<QStringConverter::Encoding> unicode =
            QStringConverter::encodingForData(xml, u'<');
        unicode && (*unicode != QStringConverter::Utf8 || xml.startsWith("\xEF\xBB\xBF")))
        return QStringDecoder(*unicode).decode(xml);
    const QByteArray name = DeclaredEncoding(xml);
    if (!name.isEmpty()) {
        QStringDecoder declared(name.constData());
        if (declared.isValid())
            return declared.decode(xml);
    }
    return QString::fromUtf8(xml);
}
