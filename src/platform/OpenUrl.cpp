/*
 * Sends both web links and local files through Launch. Launch hands the URL to the handler set
 * with SetOpenUrlHandler, or starts xdg-open with a single argument. ProblemOf checks the scheme
 * first, then validity, then the host, so a malformed ftp link reports NotWeb.
 */
#include "platform/OpenUrl.h"

#include <QFileInfo>
#include <QProcess>

namespace {
std::function<bool(const QUrl&)>& Handler() {
    static std::function<bool(const QUrl&)> handler;
    return handler;
}

bool Launch(const QUrl& url, const QString& argument) {
    // Once a handler is set, xdg-open is not started at all.
    if (Handler())
        return Handler()(url);
    // Arguments go to the handler as they are; no shell reads them.
    return QProcess::startDetached(QStringLiteral("xdg-open"), {argument});
}

// Servers write links as people type them: blanks, "|", "{" or quotes are percent-encoded rather
// than refused.
QUrl ReadLink(const QString& link) {
    return QUrl(link, QUrl::TolerantMode);
}

TWebLinkProblem ProblemOf(const QUrl& url) {
    const QString scheme = url.scheme();
    if (scheme != u"http" && scheme != u"https")
        return TWebLinkProblem::NotWeb;
    if (!url.isValid())
        return TWebLinkProblem::Malformed;
    if (url.host().isEmpty())
        return TWebLinkProblem::NoHost;
    return TWebLinkProblem::None;
}

QUrl WebLink(const QString& link) {
    const QUrl url = ReadLink(link);
    // An empty, invalid QUrl marks a rejected link, and OpenUrl checks for that.
    return ProblemOf(url) == TWebLinkProblem::None ? url : QUrl();
}
} // namespace

void SetOpenUrlHandler(std::function<bool(const QUrl&)> handler) {
    Handler() = std::move(handler);
}

TWebLinkProblem WebLinkProblem(const QString& link) {
    return ProblemOf(ReadLink(link));
}

bool OpenUrl(const QString& link) {
    const QUrl url = WebLink(link);
    if (!url.isValid())
        return false;
    // Blanks and quotes in the link reach xdg-open percent-encoded.
    return Launch(url, url.toString(QUrl::FullyEncoded));
}

bool OpenDocument(const QString& path) {
    const QFileInfo info(path);
    // Folders and missing paths are refused. The absolute path always starts with "/", so xdg-open
    // never gets an argument that begins with "-".
    if (path.isEmpty() || !info.isFile())
        return false;
    const QString file = info.absoluteFilePath();
    return Launch(QUrl::fromLocalFile(file), file);
}
