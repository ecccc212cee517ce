/*
 * Runs the polling loop on its own thread: each pass opens the internet session when none is open,
 * runs one Exchange and then sleeps on the wake/stop event pair for WaitTimeout(). ThreadState
 * tells ForcePoll and StopPoll, called from the UI thread, whether to signal those events. Answers
 * are analysed here, and the raw bytes, the outcome and every log line reach the UI thread through
 * Synchronize.
 */
#include "polling/DataThread.h"

#include "core/TextUtils.h"
#include "polling/AnswerAnalysis.h"

TDataThread::TDataThread(bool createSuspended, const TClientCertContext* clientCert)
    : ClientCert(clientCert),
      FInet([this](const QString& text, int code) { DoLog(text, code); }, [this] { return Terminated(); }) {
    if (!createSuspended)
        Resume();
}

TDataThread::~TDataThread() {
    // Execute uses this object's members, so it has to end before they go.
    Terminate();
    // Wakes a waiting loop, so WaitFor returns without sitting out the rest of the timeout.
    FEvents.SetStop();
    WaitFor();
}

void TDataThread::Execute() {
    ThreadState = 1;
    DoStarted();
    std::uint32_t waitResult = WAIT_TIMEOUT; // the first poll starts at once
    // Any other wait result ends the loop, as Terminate does.
    while (!Terminated() && (waitResult == TEventPair::Wake || waitResult == WAIT_TIMEOUT)) {
        LastError = 0;
        ThreadState = 2;
        DoLog(QStringLiteral("Опрос запущен."), 0);
        // Read once per pass, since the UI thread may set the certificate after the thread
        // started.
        const TClientCertContext* const cert = ClientCert.load();
        if (!Terminated() && cert && !UrlServer.isEmpty()) {
            // The proxy settings are copied only while no session is open yet.
            if (!FInet.HasSession()) {
                FInet.ProgramVersion = ProgramVersion;
                FInet.ProxyAddr = ProxyAddr;
                FInet.ProxyPort = ProxyPort;
                FInet.ProxyUser = ProxyUser;
                FInet.ProxyPass = ProxyPass;
                FInet.OpenSession();
            }
            if (Exchange)
                Exchange(*this);
        } else {
            if (!cert)
                DoLog(QStringLiteral("Не указан сертификат пользователя."), -1);
            if (UrlServer.isEmpty())
                DoLog(QStringLiteral("Не указан адрес сервера."), -1);
        }
        ThreadState = 1;
        DoLog(QStringLiteral("Опрос завершен. ") + QString::number(RefreshTimeout.load()) +
                  QStringLiteral(", ") + QString::number(PollInterval.load()),
              0);
        if (!Terminated())
            waitResult = FEvents.WaitLong(WaitTimeout());
    }
    ThreadState = 0;
    FInet.CloseRequest();
    FInet.CloseConnection();
    FInet.CloseSession();
    DoFinished();
    ThreadState = -1;
}

std::uint64_t TDataThread::WaitTimeout() const {
    // Read as signed: a stored 30 gives 30000 ms, while 0 or a value with the top bit set falls
    // back to PollInterval.
    const auto seconds = static_cast<std::int32_t>(RefreshTimeout.load());
    if (seconds <= 0)
        return PollInterval.load();
    return std::uint64_t(seconds) * 1000;
}

void TDataThread::ForcePoll() {
    if (Terminated())
        return;
    const int state = ThreadState.load();
    QString text;
    switch (state) {
    case -1:
        text = QStringLiteral(
            " DataThread: Поток опроса завершен или не стартовал, принудительный запуск невозможен.");
        break;
    case 0:
        text = QStringLiteral(" DataThread: Поток опроса завершается, принудительный запуск невозможен.");
        break;
    case 1:
        text = QStringLiteral(" DataThread: Опрос запущен принудительно.");
        break;
    case 2:
        text = QStringLiteral(" DataThread: Опрос запущен, принудительный запуск не требуется.");
        break;
    default:
        text = QStringLiteral(
            " DataThread: Поток опроса имеет не известное состояние, принудительный запуск невозможен.");
        break;
    }
    if (OnLog)
        OnLog(this, DateTimeText() + text, 0);
    // Only a waiting thread is woken; a running poll is left alone, and a stopping thread cannot
    // poll again.
    if (state == 1)
        FEvents.SetWake();
}

void TDataThread::StopPoll() {
    Terminate();
    if (OnLog)
        OnLog(this, DateTimeText() + QStringLiteral(" DataThread: Поток опроса прерван."), 0);
    if (ThreadState.load() == 1)
        FEvents.SetStop();
}

void TDataThread::DoLog(const QString& Text, int Code) {
    if (!OnLog)
        return;
    QString line = DateTimeText() + QStringLiteral(" DataThread: ") + Text;
    // -1 marks an error line that carries no code of its own.
    if (Code != 0 && Code != -1)
        line += QStringLiteral(" Ошибка ") + QString::number(static_cast<std::uint32_t>(Code)) + u'.';
    Synchronize([&] { OnLog(this, line, Code); });
    if (Code != 0)
        LastError = Code;
}

void TDataThread::DoStarted() {
    if (OnStarted)
        OnStarted(this);
    DoLog(QStringLiteral("Поток опроса запущен."), 0);
}

void TDataThread::DoFinished() {
    DoLog(QStringLiteral("Поток опроса завершен."), 0);
    if (OnFinished)
        OnFinished(this);
}

void TDataThread::ProcessResponse(const QByteArray& Xml) {
    if (Terminated())
        return;
    // FResponse holds the answer for SyncData, which runs on the UI thread; it is cleared once
    // Synchronize has returned.
    FResponse = Xml;
    FResponseParsed = AnalyseResponse(*this, Xml);
    Synchronize([this] { SyncData(); });
    FResponse.clear();
}

void TDataThread::SyncData() {
    if (OnData)
        OnData(this, FResponse, FResponseParsed);
}
