#pragma once
// Hands a web link or a local document to the desktop's handler, never to a shell, so a link cannot
// start a program.

#include <QString>
#include <QUrl>
#include <functional>

// An absolute http or https address with a host, read tolerantly: characters that an address may not
// hold as they stand are percent-encoded.
bool IsWebLink(const QString& link);
// Opens a web link, percent-encoded; anything that IsWebLink refuses is not opened. False when
// nothing was started.
bool OpenUrl(const QString& link);
// Opens an existing local file with the handler for its type.
bool OpenDocument(const QString& path);

// Test seam: every URL about to be opened goes to the handler instead of the desktop.
void SetOpenUrlHandler(std::function<bool(const QUrl&)> handler);
