#pragma once
// Hands a web link or a local document to the desktop's handler, never to a shell, so a link cannot
// start a program.

#include <QString>
#include <QUrl>
#include <functional>

// Why a link is no web link that may be opened.
enum class TWebLinkProblem {
    None,      // an absolute http or https address with a host
    NotWeb,    // another scheme, or none
    Malformed, // http or https, but the address cannot be read (a host with blanks, say)
    NoHost,    // http or https without a host ("http:///etc/passwd")
};
// Links are read tolerantly: characters that an address may not hold as they stand are
// percent-encoded.
TWebLinkProblem WebLinkProblem(const QString& link);
// Opens a web link, percent-encoded; a link with a problem is not opened. False when
// nothing was started.
bool OpenUrl(const QString& link);
// Opens an existing local file with the handler for its type.
bool OpenDocument(const QString& path);

// Test seam: every URL about to be opened goes to the handler instead of the desktop.
void SetOpenUrlHandler(std::function<bool(const QUrl&)> handler);
