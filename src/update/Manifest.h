#pragma once
// The two readers of the update manifest "ordvikagent.xml": the check of the update-check thread and
// the full read of the installing thread, with the rule that decides which files need updating.

#include "update/HttpDate.h"

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <functional>

// One line for the update-check thread's DoLog: the text and its code (0 information, -1 an error
// found by the program, otherwise a system error number); DoLog adds the date-time, prefix and suffix.
using TThreadLogFunc = std::function<void(const QString& text, int code)>;
// The calling thread's stop request (its Terminated flag), read at the start, after the load and
// before every item. Both readers need both callbacks set.
using TTerminatedFunc = std::function<bool()>;

// A file name of the manifest as a path of the program folder. Manifests are written with either
// separator, so a backslash is one as well, wherever the name is used.
QString ManifestPath(const QString& fileName);

// Checks the update section of the manifest body as downloaded and appends filename and url of every
// file that needs updating to foundList. Writes every line through doLog; failures end the check
// with a line, and what was appended before stays in foundList.
void CheckManifest(QStringList& foundList, const QByteArray& xml, const TThreadLogFunc& doLog,
                   const TTerminatedFunc& terminated);

// Reads the saved manifest fileName into the four lists (pre_run and post_run: filename, param, path;
// update, only files that need updating: filename, url, date; delete: name, filename). False after a
// line through doLog; the lists may then hold some of the items and the caller runs nothing.
bool ReadManifest(QStringList& preRunList, QStringList& updateList, QStringList& postRunList,
                  QStringList& deleteList, const QString& fileName, const TDownloadLogFunc& doLog,
                  const TTerminatedFunc& terminated);
