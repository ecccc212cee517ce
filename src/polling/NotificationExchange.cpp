#include "polling/DataThread.h"

#include "core/TextUtils.h"
#include "polling/MsgListSync.h"

#include <optional>

namespace {

constexpr quint32 AcknowledgeFlags = INTERNET_FLAG_SECURE;
// How much of the acknowledgement answer its line shows.
constexpr qsizetype AnswerLineChars = 1000;
constexpr quint32 NoticeViewFlags = INTERNET_FLAG_NO_CACHE_WRITE | INTERNET_FLAG_SECURE |
                                    INTERNET_FLAG_KEEP_CONNECTION | INTERNET_FLAG_PRAGMA_NOCACHE;

bool CanSend(TDataThread& thread) {
    return !thread.Terminated() && thread.Inet().HasRequest();
}

// Request step, then the client certificate on the new request.
void OpenSecureRequest(TDataThread& thread, const QString& verb, const QString& object, quint32 flags,
                       const QString& successText, const QString& failureText) {
    if (thread.Inet().OpenRequest(verb, object, flags, successText, failureText))
        thread.Inet().SetClientCert(thread.ClientCert.load());
}

// The read loop of a sent request: the whole answer, or nothing after a failure (logged with
// failureText) or a stop (not logged).
std::optional<QByteArray> ReadWholeAnswer(TInetClient& inet, const QString& failureText) {
    QByteArray answer;
    const TInetClient::TReadResult result = inet.ReadAnswer(answer);
    if (result == TInetClient::TReadResult::Complete)
        return answer;
    if (result == TInetClient::TReadResult::Failed)
        inet.LogFailure(failureText);
    return std::nullopt;
}

// The POST of the read notifications' ids; the rows get DTSEND once it went out and DTCHECK on "OK".
void Acknowledge(TDataThread& thread, const QString& chids) {
    TInetClient& inet = thread.Inet();
    OpenSecureRequest(thread, QStringLiteral("POST"),
                      ObjectPath(thread.UrlServer, QStringLiteral("notice_check.do")), AcknowledgeFlags,
                      QStringLiteral("Запрос на отправку данных создан."),
                      QStringLiteral("Не удалось создать запрос на отправку данных."));
    if (CanSend(thread)) {
        const QByteArray body = "chids=" + chids.toUtf8();
        thread.DoLog(QStringLiteral("Гашение прочитанных сообщений."), 0);
        if (inet.Send(QStringLiteral("Content-Type: application/x-www-form-urlencoded\r\n"), body)) {
            thread.DoLog(QString::fromUtf8(body), 0);
            thread.DoLog(QStringLiteral("Запрос на гашение сообщений отослан."), 0);
            MarkChids(thread, chids, false);
            if (const std::optional<QByteArray> answer = ReadWholeAnswer(
                    inet, QStringLiteral(
                              "Не удалось получить часть или весь ответ на запрос гашения сообщений."))) {
                thread.DoLog(QStringLiteral("Ответ на гашение сообщений получен."), 0);
                // A line for the log and the status bar, whatever size the server chose.
                thread.DoLog(Utf8Prefix(*answer, AnswerLineChars), 0);
                if (*answer == "OK")
                    MarkChids(thread, chids, true);
            }
        } else {
            inet.LogFailure(QStringLiteral("Не удалось послать запрос на гашение сообщений."));
        }
    }
    inet.CloseRequest(QStringLiteral("Запрос на отправку данных закрыт."));
}

// The GET of the notifications the server holds; a complete answer goes to the analysis.
void FetchNotifications(TDataThread& thread) {
    TInetClient& inet = thread.Inet();
    QString object = ObjectPath(thread.UrlServer, QStringLiteral("notice_view.do"));
    const int days = thread.Days.load();
    if (days > 0)
        object += QStringLiteral("?days=") + QString::number(days);
    OpenSecureRequest(thread, QStringLiteral("GET"), object, NoticeViewFlags,
                      QStringLiteral("Запрос на прием данных создан."),
                      QStringLiteral("Не удалось создать запрос на прием данных."));
    if (CanSend(thread)) {
        thread.DoLog(QStringLiteral("Загрузка новых сообщений."), 0);
        if (inet.Send()) {
            thread.DoLog(QStringLiteral("Запрос отослан."), 0);
            thread.DoLog(QStringLiteral("Получение данных с сервера."), 0);
            if (const std::optional<QByteArray> answer =
                    ReadWholeAnswer(inet, QStringLiteral("Не удалось получить часть или все данные."))) {
                thread.DoLog(QStringLiteral("Данные получены."), 0);
                thread.ProcessResponse(*answer);
            }
        } else {
            inet.LogFailure(QStringLiteral("Не удалось послать запрос."));
        }
    }
    inet.CloseRequest(QStringLiteral("Запрос на прием данных закрыт."));
}

} // namespace

void NotificationExchange(TDataThread& thread) {
    TInetClient& inet = thread.Inet();
    inet.Connect(thread.UrlServer, NotificationServerPort);
    const QString chids = CollectReadChids(thread);
    if (chids.isEmpty())
        MarkChids(thread, QString(), true);
    else
        Acknowledge(thread, chids);
    FetchNotifications(thread);
    inet.CloseConnection();
}
