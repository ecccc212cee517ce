#pragma once
// Turns one notification answer of the server into the state of MSGLIST.

#include <QByteArray>
#include <QString>

class TDataThread;

// WorkFolder/<exe>.answer.xml: the raw bytes of the last answer, read by nothing. It keeps clear of the
// manifest "ordvikagent.xml" that the update-check thread saves for the updater.
QString AnswerFilePath();

// Runs on the polling thread: keeps the raw answer in AnswerFilePath(), adopts the server's
// refresh_timeout, stores every item and deletes the unread rows without acknowledgement that the
// answer no longer lists; a stop before the last item deletes nothing. False when the answer was not
// recognised; true also when the thread is stopping. Logs through thread.DoLog.
bool AnalyseResponse(TDataThread& thread, const QByteArray& body);
