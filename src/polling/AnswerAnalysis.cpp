#include "polling/AnswerAnalysis.h"

#include <QFile>
#include <climits>
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <memory>
#include <stdexcept>
#include <vector>

#include "core/Options.h"
#include "core/SqlStatement.h"
#include "core/TextUtils.h"
#include "platform/XmlNodes.h"
#include "platform/XmlStream.h"
#include "polling/DataThread.h"
#include "polling/MsgListSync.h"

namespace {

struct TXmlCharFree {
    void operator()(xmlChar* text) const { xmlFree(text); }
};
using TXmlText = std::unique_ptr<xmlChar, TXmlCharFree>;

// No network, no external entities or DTD, libxml2's size and depth limits left in force, and white
// space between elements dropped as the system parser drops it.
constexpr int ParseOptions = XML_PARSE_NONET | XML_PARSE_NOBLANKS | XML_PARSE_NOERROR | XML_PARSE_NOWARNING;

class EXmlParseError : public std::runtime_error {
public:
    EXmlParseError() : std::runtime_error("XML answer is not well-formed") {}
};

QString FromXml(const xmlChar* text) {
    return text ? QString::fromUtf8(reinterpret_cast<const char*>(text)) : QString();
}

// The element's name with its prefix, "p:doc".
QString NodeName(const xmlNode* element) {
    const QString local = FromXml(element->name);
    if (element->ns && element->ns->prefix)
        return FromXml(element->ns->prefix) + u':' + local;
    return local;
}

bool HasLocalName(const xmlNode* node, const char* name) {
    return node->type == XML_ELEMENT_NODE && xmlStrEqual(node->name, reinterpret_cast<const xmlChar*>(name));
}

QString Attribute(xmlNode* element, const char* name) {
    const TXmlText value(xmlGetNoNsProp(element, reinterpret_cast<const xmlChar*>(name)));
    return FromXml(value.get());
}

// The fields ChildValue reads of an item, in either layout; the stream keeps no other child of it.
const TXmlFieldNames ItemFields{"hid", "chid", "code", "name", "date", "smgs", "subject", "text", "link", "brow"};

// The first direct child element of that name; its text when it holds one text or CDATA node, else empty.
QString ChildValue(xmlNode* item, const char* name) {
    for (xmlNode* child = item->children; child; child = child->next) {
        if (!HasLocalName(child, name))
            continue;
        const std::vector<xmlNode*> nodes = ChildNodes(child);
        if (nodes.size() == 1 &&
            (nodes[0]->type == XML_TEXT_NODE || nodes[0]->type == XML_CDATA_SECTION_NODE))
            return FromXml(nodes[0]->content);
        return {};
    }
    return {};
}

void WriteAnswerFile(const QByteArray& body) {
    QFile file(AnswerFilePath());
    if (file.open(QIODevice::WriteOnly | QIODevice::Truncate,
                  QFileDevice::ReadOwner | QFileDevice::WriteOwner))
        file.write(body);
}

bool RunOnDb(TDataThread& thread, const QString& sql) {
    QString error;
    const int rc = ExecSql(thread.Db, sql, &error);
    if (error.isEmpty() && rc == SQLITE_OK)
        return true;
    thread.DoLog(QStringLiteral("Ошибка работы с локальной БД. ") + error, -1);
    return false;
}

void StoreItem(TDataThread& thread, xmlNode* item, const QString& version, const QString& statusType,
               const QString& received) {
    QString type = statusType, hid, chid, code, name, date, smgs, subject, text, link, brow;
    if (!version.isEmpty()) {
        type = Attribute(item, "type");
        hid = ChildValue(item, "hid");
        chid = ChildValue(item, "chid");
        date = ChildValue(item, "date");
        subject = ChildValue(item, "subject");
        text = ChildValue(item, "text");
        link = ChildValue(item, "link");
        brow = ChildValue(item, "brow");
    } else {
        hid = ChildValue(item, "hid");
        chid = ChildValue(item, "chid");
        code = ChildValue(item, "code");
        name = ChildValue(item, "name");
        date = ChildValue(item, "date");
        smgs = ChildValue(item, "smgs");
    }
    StoreMessage(thread, type, hid, chid, code, name, date, smgs, subject, text, version, link, brow,
                 received);
}

// The answer read once through, each child of status seen, with the fields given, and let go as soon
// as it has ended; false when the answer is not well-formed.
bool ReadAnswer(xmlParserCtxt* parser, const QByteArray& body, const TXmlFieldNames& fields,
                const TXmlChildVisitor& visit, TXmlDocument* doc = nullptr) {
    TXmlStreamResult read = ReadXmlStream(parser, body.constData(), static_cast<int>(body.size()),
                                          ParseOptions, fields, visit);
    if (doc)
        *doc = std::move(read.Doc);
    return read.WellFormed || read.Stopped;
}

// The steps after the raw answer was saved; throws on a failure that ends the analysis. The answer is
// read twice: first whole, so that an answer that is not well-formed touches no row, then for its items.
bool AnalyseDocument(TDataThread& thread, const QByteArray& body, TXmlDocument& doc) {
    const TXmlParser ctxt(xmlNewParserCtxt());
    if (!ctxt) {
        thread.DoLog(QStringLiteral("XML - не удалось загрузить скачаный XML для разбора."), -1);
        return false;
    }
    if (body.size() > INT_MAX)
        throw EXmlParseError();
    bool hasChildren = false;
    if (!ReadAnswer(
            ctxt.get(), body, {},
            [&hasChildren](xmlNode* child) {
                hasChildren = hasChildren || !IsBlankText(child);
                return true;
            },
            &doc))
        throw EXmlParseError();
    if (thread.Terminated())
        return true;

    xmlNode* status = nullptr;
    for (xmlNode* node = doc->children; node && !status; node = node->next)
        if (HasLocalName(node, "status"))
            status = node;
    if (!status) {
        thread.DoLog(QStringLiteral("XML - ответ сервера не распознан."), -1);
        return false;
    }
    if (thread.Terminated())
        return true;

    const QString refresh = Attribute(status, "refresh_timeout");
    if (!refresh.isEmpty())
        thread.RefreshTimeout = static_cast<std::uint32_t>(StrictToInt(refresh));
    const QString version = Attribute(status, "version");
    const QString statusType = version.isEmpty() ? Attribute(status, "type") : QString();
    doc.reset();

    if (!RunOnDb(thread, QStringLiteral("UPDATE MSGLIST SET ISDEL=1 WHERE (ISCHECK=0) AND (DTREAD IS NULL)")))
        return true;
    if (!hasChildren)
        thread.DoLog(QStringLiteral("XML - не обнаружено обновляемых объектов."), 0);
    // Taken once: items stored on both sides of a second would otherwise list the newest below
    // older ones of the same answer.
    const QString received = ReceiptTime();
    bool stopped = false;
    const bool read = ReadAnswer(ctxt.get(), body, ItemFields, [&](xmlNode* child) {
        if (IsBlankText(child))
            return true;
        if (thread.Terminated()) {
            stopped = true;
            return false;
        }
        if (child->type == XML_ELEMENT_NODE && NodeName(child).toLower() == u"doc")
            StoreItem(thread, child, version, statusType, received);
        return true;
    });
    if (!read)
        throw EXmlParseError();
    // A stop leaves items unread that may list marked rows: those rows stay as they were.
    if (stopped)
        RunOnDb(thread, QStringLiteral("UPDATE MSGLIST SET ISDEL=0 WHERE (ISDEL>0)"));
    else
        RunOnDb(thread, QStringLiteral("DELETE FROM MSGLIST WHERE (ISDEL>0)"));
    return true;
}

} // namespace

QString AnswerFilePath() {
    return WorkFile(ExeFileNameWithExt(QStringLiteral(".answer.xml")));
}

bool AnalyseResponse(TDataThread& thread, const QByteArray& body) {
    if (thread.Terminated())
        return true;
    static const bool parserReady = (xmlInitParser(), true); // once, before any parse on any thread
    (void)parserReady;
    thread.DoLog(QStringLiteral("Анализ и сохранение полученных данных."), 0);
    bool result = false;
    bool failed = false;
    {
        TXmlDocument doc; // released before the failure line, like every node of it
        try {
            WriteAnswerFile(body);
            result = AnalyseDocument(thread, body, doc);
        } catch (...) {
            failed = true;
        }
    }
    if (failed) {
        thread.DoLog(QStringLiteral("Ошибка разбора XML ответа сервера. "), -1);
        return false;
    }
    return result;
}
