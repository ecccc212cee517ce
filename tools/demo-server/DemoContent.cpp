/*
 * Serves the demo server's sample notifications as an XML status answer and renders one-page PDF
 * documents. Answer walks the fixed Notices table under FLock and skips rows that are too old or
 * whose Chid Acknowledge has recorded, so an acknowledgement hides a notice from every later
 * answer. SamplePdf assembles a minimal PDF byte by byte, recording each object's offset for the
 * cross-reference table.
 */
#include "DemoContent.h"

#include <QList>
#include <QUrlQuery>

namespace {

// One sample row: Chid is the id Acknowledge records, Hid also staggers the listed time, AgeDays
// counts days back from now.
struct TSampleNotice {
    int Hid;
    int Chid;
    bool External; // "ext": a notification about a document; "int": a message of the service
    int AgeDays;
    const char16_t* Subject;
    const char16_t* Text;
    const char* Link;
    const char* Brow;
};

// Newest first, as the server numbers them. Texts carry the list's markup; the newest links to a
// document the server renders as PDF, the next to a web page.
const TSampleNotice Notices[] = {
    {1005, 5005, true, 0, u"Требование о представлении пояснений",
     u"Налоговый орган просит представить пояснения к декларации за [b]3 квартал[/b].\n"
     u"[color=255]Срок ответа — 5 рабочих дней.[/color] Документ откроется в формате PDF.",
     "/notify/pdf.do?hid=1005", "pdf"},
    {1004, 5004, false, 1, u"Плановые работы на сервере уведомлений",
     u"С 22:00 до 23:00 сервис будет недоступен. Подробности на сайте.",
     "https://www.example.org/notices/1004", ""},
    {1003, 5003, true, 3, u"Извещение о вводе сведений",
     u"Сведения приняты. Номер квитанции [b]77-0042[/b]; ответ не требуется & всё в порядке.", "", ""},
    {1002, 5002, false, 9, u"Напоминание о сроке сдачи отчётности",
     u"[b]Внимание![/b] Срок сдачи отчёта — [color=255]до 25-го числа[/color].", "", ""},
    {1001, 5001, true, 40, u"Архивное уведомление",
     u"Уведомление старше месяца: видно без ограничения по дням.", "", ""},
};

} // namespace

QByteArray TDemoNotices::Answer(const QDateTime& now, int days) const {
    std::lock_guard guard(FLock);
    QString xml = QStringLiteral("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<status version=\"2\">\n");
    for (const TSampleNotice& n : Notices) {
        // With days 0 or less every age is listed; with days 3, rows aged 0 and 1 pass and the row
        // aged 3 does not.
        if ((days > 0 && n.AgeDays >= days) || FAcknowledged.contains(n.Chid))
            continue;
        // Hid modulo 7 shifts the hour, e.g. hid 1005 gives 1005 % 7 = 4, so four hours before the
        // day's time.
        const QDateTime when = now.addDays(-n.AgeDays).addSecs(-3600 * (n.Hid % 7));
        xml += QStringLiteral("  <doc type=\"%1\">\n")
                   .arg(n.External ? QStringLiteral("ext") : QStringLiteral("int"));
        xml += QStringLiteral("    <hid>%1</hid>\n    <chid>%2</chid>\n").arg(n.Hid).arg(n.Chid);
        xml += QStringLiteral("    <date>%1</date>\n").arg(when.toString(QStringLiteral("dd.MM.yyyy HH:mm")));
        xml +=
            QStringLiteral("    <subject>%1</subject>\n").arg(QString::fromUtf16(n.Subject).toHtmlEscaped());
        // The text sits in CDATA unescaped, so its list markup and characters such as & reach the
        // client as written.
        xml += QStringLiteral("    <text><![CDATA[%1]]></text>\n").arg(QString::fromUtf16(n.Text));
        xml += QStringLiteral("    <link>%1</link>\n").arg(QString::fromLatin1(n.Link).toHtmlEscaped());
        xml += QStringLiteral("    <brow>%1</brow>\n  </doc>\n").arg(QString::fromLatin1(n.Brow));
    }
    xml += QStringLiteral("</status>\n");
    return xml.toUtf8();
}

void TDemoNotices::Acknowledge(const QByteArray& body) {
    // The body is decoded before the lock is taken; "chids=5003,5004" records 5003 and 5004.
    const QString chids =
        QUrlQuery(QString::fromUtf8(body)).queryItemValue(QStringLiteral("chids"), QUrl::FullyDecoded);
    std::lock_guard guard(FLock);
    for (const QString& item : chids.split(u',', Qt::SkipEmptyParts)) {
        bool ok = false;
        // Items that are not integers are dropped, and a repeated id only lands in the set again.
        const int chid = item.trimmed().toInt(&ok);
        if (ok)
            FAcknowledged.insert(chid);
    }
}

QByteArray SamplePdf(const QString& text) {
    QString escaped = text;
    // Backslashes are doubled first, so the backslashes added before parentheses are not doubled a
    // second time.
    escaped.replace(u'\\', QStringLiteral("\\\\"))
        .replace(u'(', QStringLiteral("\\("))
        .replace(u')', QStringLiteral("\\)"));
    const QByteArray stream = "BT /F1 20 Tf 72 760 Td (" + escaped.toLatin1() + ") Tj ET\n";
    const QList<QByteArray> objects = {
        "<< /Type /Catalog /Pages 2 0 R >>",
        "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Contents 4 0 R "
        "/Resources << /Font << /F1 5 0 R >> >> >>",
        "<< /Length " + QByteArray::number(stream.size()) + " >>\nstream\n" + stream + "endstream",
        "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
    };
    QByteArray pdf = "%PDF-1.4\n";
    QList<qsizetype> offsets;
    // Objects are numbered from 1 in list order, matching the references 1 0 R to 5 0 R; each
    // offset is where its "obj" line starts.
    for (qsizetype i = 0; i < objects.size(); ++i) {
        offsets << pdf.size();
        pdf += QByteArray::number(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
    }
    const qsizetype xref = pdf.size();
    // Entry 0 is the free-list head, so the table holds one entry more than there are objects;
    // offsets are padded to ten digits.
    pdf += "xref\n0 " + QByteArray::number(objects.size() + 1) + "\n0000000000 65535 f \n";
    for (const qsizetype offset : offsets)
        pdf += QByteArray::number(offset).rightJustified(10, '0') + " 00000 n \n";
    // startxref gives the byte offset of the xref keyword recorded above.
    pdf += "trailer\n<< /Size " + QByteArray::number(objects.size() + 1) + " /Root 1 0 R >>\nstartxref\n" +
           QByteArray::number(xref) + "\n%%EOF\n";
    return pdf;
}
