#include "update/Manifest.h"

#include "platform/FileDescriptor.h"
#include "platform/ProgramFolder.h"
#include "platform/UserFile.h"
#include "platform/XmlNodes.h"

#include "core/TextUtils.h"

#include <QDir>
#include <QFile>

#include <libxml/parser.h>
#include <libxml/tree.h>

#include <cerrno>
#include <fcntl.h>
#include <limits>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

class EManifestError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The manifest is outside input: no network, no external subset or entity loaded, no entity
// substituted, and libxml2's default size and depth limits (no XML_PARSE_HUGE).
constexpr int ManifestParseOptions = XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING;

TXmlDocument LoadDocument(const QByteArray& bytes) {
    static std::once_flag parserReady;
    std::call_once(parserReady, xmlInitParser);
    if (bytes.size() > std::numeric_limits<int>::max())
        throw EManifestError("manifest too large");
    const TXmlParser parser(xmlNewParserCtxt());
    if (!parser)
        throw EManifestError("no XML parser");
    TXmlDocument doc(xmlCtxtReadMemory(parser.get(), bytes.constData(), int(bytes.size()), nullptr, nullptr,
                                       ManifestParseOptions));
    if (!doc || !parser->wellFormed)
        throw EManifestError("manifest is not well-formed XML");
    return doc;
}

// Never waits for a FIFO or a device at the name; a refused file says why through doLog.
QByteArray ReadWholeFile(const QString& fileName, const TDownloadLogFunc& doLog) {
    QString refusal;
    const int fd = OpenUserFileForReading(fileName, TUserFileLinks::FollowOwn, &refusal, MaxUserFileSize);
    if (fd < 0) {
        if (!refusal.isEmpty())
            doLog(refusal);
        throw EManifestError("manifest file cannot be opened");
    }
    QFile file;
    if (!file.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
        ::close(fd);
        throw EManifestError("manifest file cannot be opened");
    }
    QByteArray bytes = file.readAll();
    if (file.error() != QFileDevice::NoError)
        throw EManifestError("manifest file cannot be read");
    return bytes;
}

// Names are compared exactly; a prefixed name never equals one of ours.
bool IsElementNamed(const xmlNode* node, const char* name) {
    return node->type == XML_ELEMENT_NODE && !(node->ns && node->ns->prefix) &&
           xmlStrEqual(node->name, reinterpret_cast<const xmlChar*>(name));
}

xmlNode* RequireChild(xmlNode* firstChild, const char* name) {
    for (xmlNode* node = firstChild; node; node = node->next)
        if (IsElementNamed(node, name))
            return node;
    throw EManifestError(std::string("no element ") + name);
}

// Every child node of a section is an item, whatever its kind; white space between elements is none.
std::vector<xmlNode*> SectionItems(xmlNode* section) {
    return ChildNodes(section);
}

// The text of the item's child element, unchanged; anything but plain text fails the read. Entity
// references stay nodes of their own, so a manifest never gets an entity's text into a value.
QString ItemValue(const xmlNode* item, const char* name) {
    if (item->type != XML_ELEMENT_NODE)
        throw EManifestError(std::string("item without ") + name);
    const xmlNode* child = RequireChild(item->children, name);
    QByteArray text;
    for (const xmlNode* node = child->children; node; node = node->next) {
        if (node->type != XML_TEXT_NODE && node->type != XML_CDATA_SECTION_NODE)
            throw EManifestError(std::string(name) + " is not plain text");
        text += reinterpret_cast<const char*>(node->content);
    }
    return QString::fromUtf8(text);
}

QString Quoted(const QString& text) {
    return u'"' + text + u'"';
}
QString OpenErrorLine(const QString& fileName) {
    return QStringLiteral("Ошибка проверки файла ") + Quoted(fileName) + u'.';
}
QString InfoErrorLine(const QString& fileName) {
    return QStringLiteral("Ошибка получения информации о файле ") + Quoted(fileName) + u'.';
}
QString OutsideLine(const QString& fileName) {
    return QStringLiteral("Имя файла ") + Quoted(fileName) +
           QStringLiteral(" выходит за пределы папки программы.");
}

// The manifest travels over plain HTTP without a signature of its own, and only programs and libraries
// have theirs verified: a name that leaves the program folder (the current one) would let it replace,
// remove or open any file the updater may reach. A name is taken as the program folder's walk takes
// it, so an absolute name or a ".." that stays inside is one of its files.
bool LeavesProgramFolder(const QString& fileName) {
    return NameLeavesFolder(QDir::currentPath(), ManifestPath(fileName));
}

enum class TFileState { Missing, OpenError, InfoError, Older, Current };

struct TRuleResult {
    TFileState State;
    int Error = 0;
};

// The update rule: a missing file (or a folder) needs updating, as does one whose modification time
// (UTC, milliseconds kept) is strictly earlier than the date. The date is parsed only for a file.
TRuleResult ApplyUpdateRule(const QString& fileName, const QString& dateText) {
    const QByteArray path = QFile::encodeName(ManifestPath(fileName));
    struct stat info {};
    if (::stat(path.constData(), &info) != 0 || S_ISDIR(info.st_mode))
        return {TFileState::Missing};
    const TFileDescriptor fd(::open(path.constData(), O_PATH | O_CLOEXEC));
    if (!fd.Valid())
        return {TFileState::OpenError, errno};
    const int rc = ::fstat(fd.Get(), &info);
    const int error = errno;
    if (rc != 0)
        return {TFileState::InfoError, error};
    const qint64 msecs = qint64(info.st_mtim.tv_sec) * 1000 + info.st_mtim.tv_nsec / 1000000;
    const QDateTime lastWrite = QDateTime::fromMSecsSinceEpoch(msecs, Qt::UTC);
    return {lastWrite < ParseHttpDate(dateText) ? TFileState::Older : TFileState::Current};
}

} // namespace

QString ManifestPath(const QString& fileName) {
    QString path = fileName;
    return path.replace(u'\\', u'/');
}

void CheckManifest(QStringList& foundList, const QByteArray& xml, const TThreadLogFunc& doLog,
                   const TTerminatedFunc& terminated) {
    if (terminated())
        return;
    try {
        errno = 0;
        const TXmlDocument doc = LoadDocument(xml);
        if (terminated()) {
            const int error = errno;
            doLog(QStringLiteral("XML - не удалось загрузить скачаный XML для разбора."), error);
            return;
        }
        xmlNode* application = RequireChild(doc->children, "application");
        const std::vector<xmlNode*> items = SectionItems(RequireChild(application->children, "update"));
        if (items.empty())
            doLog(QStringLiteral("XML - не обнаружено обновляемых объектов."), -1);
        for (size_t i = 0; !terminated() && i < items.size(); ++i) {
            const QString fileName = ItemValue(items[i], "filename");
            const QString date = ItemValue(items[i], "date");
            const QString url = ItemValue(items[i], "url");
            doLog(fileName + QStringLiteral(" === ") + date + QStringLiteral(" (") +
                      DateTimeText(ParseHttpDate(date)) + QStringLiteral(") === ") + url,
                  0);
            if (LeavesProgramFolder(fileName)) {
                doLog(OutsideLine(fileName), -1);
                continue;
            }
            const TRuleResult rule = ApplyUpdateRule(fileName, date);
            switch (rule.State) {
            case TFileState::Missing:
                foundList << fileName << url;
                doLog(QStringLiteral("Локальный файл не найден, необходимо обновить."), 0);
                break;
            case TFileState::OpenError:
                doLog(OpenErrorLine(fileName), rule.Error);
                break;
            case TFileState::InfoError:
                doLog(InfoErrorLine(fileName), rule.Error);
                break;
            case TFileState::Older:
                foundList << fileName << url;
                doLog(QStringLiteral("Локальный файл младше, необходимо обновить."), 0);
                break;
            case TFileState::Current:
                doLog(QStringLiteral("Локальный файл не требует обновления."), 0);
                break;
            }
        }
    } catch (...) {
        const int error = errno;
        doLog(QStringLiteral("Ошибка разбора XML ответа сервера. "), error);
    }
}

bool ReadManifest(QStringList& preRunList, QStringList& updateList, QStringList& postRunList,
                  QStringList& deleteList, const QString& fileName, const TDownloadLogFunc& doLog,
                  const TTerminatedFunc& terminated) {
    if (terminated())
        return true;
    bool result = true;
    try {
        const TXmlDocument doc = LoadDocument(ReadWholeFile(fileName, doLog));
        if (terminated()) {
            doLog(QStringLiteral("Не удалось загрузить скачаный XML для разбора."));
            return false;
        }
        // Each section is looked up afresh, also after a stop request has ended the reading of items.
        const auto forEachItem = [&](const char* section, const auto& read) {
            xmlNode* application = RequireChild(doc->children, "application");
            const std::vector<xmlNode*> items = SectionItems(RequireChild(application->children, section));
            for (size_t i = 0; !terminated() && i < items.size(); ++i)
                read(items[i]);
        };
        const auto fail = [&](const QString& line) {
            doLog(line);
            result = false;
        };
        const auto readCommand = [&fail](QStringList& list) {
            return [&list, &fail](const xmlNode* item) {
                const QString program = ItemValue(item, "filename");
                const QString param = ItemValue(item, "param");
                const QString path = ItemValue(item, "path");
                if (LeavesProgramFolder(program))
                    return fail(OutsideLine(program));
                list << program << param << path;
            };
        };
        forEachItem("pre_run", readCommand(preRunList));
        forEachItem("update", [&](const xmlNode* item) {
            ItemValue(item, "name");
            const QString target = ItemValue(item, "filename");
            const QString date = ItemValue(item, "date");
            const QString url = ItemValue(item, "url");
            if (LeavesProgramFolder(target))
                return fail(OutsideLine(target));
            switch (ApplyUpdateRule(target, date).State) {
            case TFileState::Missing:
            case TFileState::Older:
                updateList << target << url << date;
                break;
            case TFileState::OpenError:
                fail(OpenErrorLine(target));
                break;
            case TFileState::InfoError:
                fail(InfoErrorLine(target));
                break;
            case TFileState::Current:
                break;
            }
        });
        forEachItem("post_run", readCommand(postRunList));
        forEachItem("delete", [&](const xmlNode* item) {
            const QString name = ItemValue(item, "name");
            const QString target = ItemValue(item, "filename");
            if (LeavesProgramFolder(target))
                return fail(OutsideLine(target));
            deleteList << name << target;
        });
    } catch (...) {
        doLog(QStringLiteral("Ошибка разбора XML."));
        return false;
    }
    return result;
}
