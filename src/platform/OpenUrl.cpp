#include "platform/OpenUrl.h"

#include <QFileInfo>
#include <QProcess>

namespace {
std::function<bool(const QUrl&)>& Handler() {
    static std::function<bool(const QUrl&)> handler;
    return handler;
}

bool Launch(const QUrl& url, const QString& argument) {
    if (Handler())
        return Handler()(url);
    // Arguments go to the handler as they are; no shell reads them.
    return QProcess::startDetached(QStringLiteral("xdg-open"), {argument});
}

// Servers write links as people type them: blanks, "|", "{" or quotes are percent-encoded rather
// than refused.
QUrl WebLink(const QString& link) {
    const QUrl url(link, QUrl::TolerantMode);
    const QString scheme = url.scheme();
    if (!url.isValid() || (scheme != u"http" && scheme != u"https") || url.host().isEmpty())
        return {};
    return url;
}
} // namespace

void SetOpenUrlHandler(std::function<bool(const QUrl&)> handler) {
    Handler() = std::move(handler);
}

bool IsWebLink(const QString& link) {
    return WebLink(link).isValid();
}

bool OpenUrl(const QString& link) {
    const QUrl url = WebLink(link);
    if (!url.isValid())
        return false;
    return Launch(url, url.toString(QUrl::FullyEncoded));
}

bool OpenDocument(const QString& path) {
    const QFileInfo info(path);
    if (path.isEmpty() || !info.isFile())
        return false;
    const QString file = info.absoluteFilePath();
    return Launch(QUrl::fromLocalFile(file), file);
}
