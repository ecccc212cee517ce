#pragma once
// A notification answer of the newer layout with many items, for the tests and the sync benchmark.

#include <QByteArray>

// Items with the ids first .. first+count-1, each with its own acknowledgement id and texts.
inline QByteArray SampleAnswer(int count, int first = 1, const QByteArray& version = "2") {
    QByteArray xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<status version=\"" + version +
                     "\" refresh_timeout=\"0\">\n";
    for (int i = first; i < first + count; ++i) {
        const QByteArray id = QByteArray::number(i);
        xml += "  <doc type=\"" + QByteArray(i % 2 ? "int" : "ext") + "\"><hid>" + id + "</hid><chid>" +
               QByteArray::number(i + 100000) +
               "</chid><date>2024-02-01 10:00:00</date><subject>Уведомление " + id +
               "</subject><text><![CDATA[Текст уведомления <b>" + id +
               "</b> о поступлении документа.]]></text><link>https://example.invalid/notice_doc.do?id=" + id +
               "</link><brow>1</brow></doc>\n";
    }
    xml += "</status>\n";
    return xml;
}
