/*
 * Keeps MSGLIST in step with the notification server from the polling thread. StoreMessage writes
 * each item of an answer by HID, and CollectReadChids gathers the CHIDs of rows read locally but
 * not yet confirmed. MarkChids stamps those rows once the acknowledgement has been sent, and again
 * once the server has confirmed it. Every statement is prepared, bound and stepped on thread.Db,
 * and each failure becomes a DoLog line with code -1 or the SQLite result instead of a return
 * value.
 */
#include "polling/MsgListSync.h"

#include <QDateTime>
#include <optional>

#include "core/Options.h"
#include "core/SqlStatement.h"
#include "core/TextUtils.h"
#include "polling/DataThread.h"

namespace {

// CollectReadChids stops stepping after this many rows, so one acknowledgement carries at most 900
// ids; rows left out stay unconfirmed and are collected by a later poll.
constexpr int MaxChidsPerPoll = 900;

// Any text that StrictToInt refuses becomes no value instead of an exception.
std::optional<int> ToInt(const QString& text) {
    try {
        return StrictToInt(text);
    } catch (const EConvertError&) {
        return std::nullopt;
    }
}

int BindTextOrNull(TSqlStatement& statement, int index, const QString& text) {
    return text.isEmpty() ? statement.BindNull(index) : statement.BindText16(index, text);
}

struct TStoredTimes {
    bool Known = false;
    QString DtRecv;
    QString DtRead;
};

// By HID alone: a notification that the server now sends under another version is the same row
// (HID is the table's key), updated in place rather than refused at every poll.
TStoredTimes LookUpMessage(TDataThread& thread, const QString& hid, std::optional<int> hidValue) {
    TStoredTimes stored;
    TSqlStatement query;
    if (hidValue)
        query.Prepare(thread.Db, QStringLiteral("SELECT HID, STRFTIME('%Y-%m-%d %H:%M:%S', DTRECV), "
                                                "STRFTIME('%Y-%m-%d %H:%M:%S', DTREAD) FROM MSGLIST "
                                                "WHERE (HID=?)"));
    // A HID that is not an integer leaves the query unprepared, so it is logged like a failed
    // prepare and the item counts as new.
    if (!query.Prepared()) {
        thread.DoLog(
            QStringLiteral("Ошибка запроса проверки наличия вставляемого сообщения с идентификатором ") +
                hid + u'.',
            -1);
        return stored;
    }
    query.BindInt64(1, *hidValue);
    if (query.Step() == SQLITE_ROW) {
        stored.Known = true;
        stored.DtRecv = query.ColumnText16(1);
        stored.DtRead = query.ColumnText16(2);
    }
    return stored;
}

} // namespace

QString ReceiptTime() {
    return QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
}

void StoreMessage(TDataThread& thread, const QString& type, const QString& hid, const QString& chid,
                  const QString& code, const QString& name, const QString& date, const QString& smgs,
                  const QString& subject, const QString& text, const QString& version, const QString& link,
                  const QString& brow, const QString& received) {
    QString dtRecv = received;
    QString dtRead;
    // Versioned items get subject, date and text on three lines; the others get document, date and
    // name.
    const QString body = !version.isEmpty() ? subject + u'\n' + date + u'\n' + text
                                            : QStringLiteral("Документ: ") + smgs +
                                                  QStringLiteral("\nДата: ") + date + u'\n' + name;
    const std::optional<int> hidValue = ToInt(hid);
    // An empty CHID is stored as 0, which CollectReadChids never picks up because it asks for
    // CHID>0.
    const std::optional<int> chidValue = chid.isEmpty() ? std::optional<int>(0) : ToInt(chid);

    const TStoredTimes stored = LookUpMessage(thread, hid, hidValue);
    // An existing row keeps its first receipt time. DTREAD survives only while NotNotifyAgain is
    // set; otherwise the update clears it and the notification shows as unread again.
    if (stored.Known) {
        dtRecv = stored.DtRecv;
        if (thread.NotNotifyAgain.load())
            dtRead = stored.DtRead;
    }

    TSqlStatement statement(
        thread.Db,
        stored.Known
            ? QStringLiteral("UPDATE MSGLIST SET HID=?,CHID=?,CODE=?,NAME=?,DATE=?,SMGS=?,MSGBODY=?,DTRECV=?,"
                             "ISCHECK=?,MSGSUBJECT=?,MSGTEXT=?,MSGVERSION=?,ISDEL=?,DTCHECK=?,LINK=?,BROW=?,"
                             "DTREAD=? WHERE (HID=?)")
            : QStringLiteral("INSERT INTO MSGLIST (HID,CHID,CODE,NAME,DATE,SMGS,MSGBODY,DTRECV,ISCHECK,"
                             "MSGSUBJECT,MSGTEXT,MSGVERSION,ISDEL,DTCHECK,LINK,BROW) "
                             "VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)"));
    if (!statement.Prepared()) {
        thread.DoLog(QStringLiteral("Ошибка запроса вставки сообщения в лакольную БД."), -1);
        return;
    }
    bool storedOk = false;
    // A HID or CHID that is not an integer stores nothing and ends in the error line below.
    if (hidValue && chidValue) {
        // All binds run before any result is checked. The UPDATE shares the INSERT's first 16
        // places, so DTREAD and the HID of its WHERE take 17 and 18 only there. Each store resets
        // ISDEL to 0 and DTCHECK to NULL, and ISCHECK is 0 only for type "int" in any case.
        const int binds[] = {
            statement.BindInt64(1, *hidValue),
            statement.BindInt64(2, *chidValue),
            BindTextOrNull(statement, 3, code),
            BindTextOrNull(statement, 4, name),
            BindTextOrNull(statement, 5, date),
            BindTextOrNull(statement, 6, smgs),
            BindTextOrNull(statement, 7, body),
            BindTextOrNull(statement, 8, dtRecv),
            statement.BindInt64(9, type.toLower() == u"int" ? 0 : 1),
            BindTextOrNull(statement, 10, subject),
            BindTextOrNull(statement, 11, text),
            BindTextOrNull(statement, 12, version),
            statement.BindInt64(13, 0),
            statement.BindNull(14),
            BindTextOrNull(statement, 15, TrimText(link)),
            BindTextOrNull(statement, 16, brow),
        };
        bool bound = true;
        for (const int rc : binds)
            bound = bound && rc == SQLITE_OK;
        if (bound && stored.Known) {
            bound = BindTextOrNull(statement, 17, dtRead) == SQLITE_OK &&
                    statement.BindInt64(18, *hidValue) == SQLITE_OK;
        }
        storedOk = bound && statement.Step() == SQLITE_DONE;
    }
    statement.Finalize();
    if (!storedOk)
        thread.DoLog(QStringLiteral("Ошибка вставки сообщения в лакольную БД, HID = ") + hid, -1);
}

QString CollectReadChids(TDataThread& thread) {
    TSqlStatement query(thread.Db, QStringLiteral("SELECT DISTINCT CHID FROM MSGLIST WHERE (CHID>0) AND "
                                                  "(DTREAD IS NOT NULL) AND (DTCHECK IS NULL)"));
    if (!query.Prepared()) {
        thread.DoLog(QStringLiteral("Ошибка запроса гасимых сообщений в лакольную БД."), -1);
        return {};
    }
    QString list;
    int taken = 0;
    // The limit is tested before Step, so no row past the 900th is read; rows 12, 15 and 40, for
    // example, give "12,15,40".
    while (taken < MaxChidsPerPoll && query.Step() == SQLITE_ROW) {
        if (!list.isEmpty())
            list += u',';
        list += QString::number(query.ColumnInt64(0));
        ++taken;
    }
    return list;
}

void MarkChids(TDataThread& thread, const QString& list, bool confirmed) {
    // Splitting "" gives one empty item and "12,15," a trailing one; both are dropped below, so an
    // empty list updates nothing and only the cleanup can run.
    QStringList items = list.split(u',');
    if (items.last().isEmpty()) // nothing after the last ","; an empty list has no items at all
        items.removeLast();
    const QString sql =
        confirmed ? QStringLiteral("UPDATE MSGLIST SET DTCHECK=DATETIME('NOW','LOCALTIME') WHERE (CHID=?)")
                  : QStringLiteral("UPDATE MSGLIST SET DTSEND=DATETIME('NOW','LOCALTIME') WHERE (CHID=?)");
    for (const QString& item : items) {
        const std::optional<int> id = ToInt(item);
        if (!id) {
            thread.DoLog(QStringLiteral("Ошибка извлечения идентификатора ") + item +
                             QStringLiteral(" из списка для обновления в локальной БД."),
                         -1);
            continue;
        }
        // Ids of 0 or below are skipped without a log line, matching the CHID>0 of
        // CollectReadChids.
        if (*id <= 0)
            continue;
        const QString idText = QString::number(*id);
        // Prepared anew for each id, so a failure costs only that id.
        TSqlStatement update(thread.Db, sql);
        if (!update.Prepared()) {
            thread.DoLog(
                QStringLiteral("Ошибка запроса обновления гасимого сообщения в лакольную БД с CHID=") +
                    idText,
                update.PrepareResult());
            continue;
        }
        if (update.BindInt64(1, *id) != SQLITE_OK) {
            thread.DoLog(QStringLiteral("Не удалось установить значение ") + idText +
                             QStringLiteral(" в запрос обновления сообщений."),
                         -1);
            continue;
        }
        const int rc = update.Step();
        if (rc != SQLITE_DONE)
            thread.DoLog(QStringLiteral("Ошибка обновления гасимого сообщения ") + idText +
                             QStringLiteral(" в лакольной БД."),
                         rc);
    }
    // Runs on every confirmation, including when NotificationExchange passes an empty list because
    // nothing was read. Confirmed rows are therefore cleared at each poll while the option is on.
    if (confirmed && ProgramOptions.ClearHistoryAtSynch.load()) {
        QString error;
        const int rc =
            ExecSql(thread.Db, QStringLiteral("DELETE FROM MSGLIST WHERE (DTCHECK IS NOT NULL)"), &error);
        if (rc != SQLITE_OK || !error.isEmpty())
            thread.DoLog(
                QStringLiteral("Ошибка очистки прочитанных синхронизированных сообщений в лакольной БД. ") +
                    error,
                -1);
    }
}
