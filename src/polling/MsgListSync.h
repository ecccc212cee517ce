#pragma once
// The writes to MSGLIST that keep it in step with the notification server. All run on the polling
// thread over thread.Db, log their failures through thread.DoLog and return no error.

#include <QString>

class TDataThread;

// Inserts one item of the answer as a new unread row, or updates the row of the same HID, also when
// it was stored under another MSGVERSION. Empty texts are stored as NULL. Reads NotNotifyAgain.
// received ("yyyy-MM-dd HH:mm:ss") is the DTRECV of a new row: one time for every item of a poll,
// so that the HID order decides among them in the list.
void StoreMessage(TDataThread& thread, const QString& type, const QString& hid, const QString& chid,
                  const QString& code, const QString& name, const QString& date, const QString& smgs,
                  const QString& subject, const QString& text, const QString& version, const QString& link,
                  const QString& brow, const QString& received);

// The local time now as DTRECV is stored.
QString ReceiptTime();

// At most 900 distinct CHIDs of read, unconfirmed rows, in decimal joined by ","; empty when there are
// none or the query failed.
QString CollectReadChids(TDataThread& thread);

// Sets DTSEND (confirmed false) or DTCHECK (confirmed true) on every row with a CHID of the list
// ("," between ids). After a confirmation, deletes every confirmed row while ClearHistoryAtSynch is on.
void MarkChids(TDataThread& thread, const QString& list, bool confirmed);
