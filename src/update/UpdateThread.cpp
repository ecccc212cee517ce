/*
 * Runs the update check loop. Each pass visits every address of UrlList in order through FClient
 * and fetches the manifest. While ApplyUpdate is unset the manifest is compared with the installed
 * files through CheckManifest; once it is set, the manifest is saved into WorkFolder for the
 * updater instead. Between passes the thread waits on FEvents for CheckInterval milliseconds:
 * ForceCheck wakes the wait early, and StopCheck or the destructor end it. ThreadState tells the
 * UI thread which phase is running, and results and log lines reach the UI thread through
 * Synchronize.
 */
#include "update/UpdateThread.h"

#include "core/TextUtils.h"
#include "update/Manifest.h"

#include <QFile>

namespace {

const QString ManifestName = QStringLiteral("ordvikagent.xml");
// The request neither writes to the cache nor accepts a cached copy, so every check sees the
// manifest as the server holds it at that moment.
constexpr quint32 ManifestRequestFlags =
    INTERNET_FLAG_NO_CACHE_WRITE | INTERNET_FLAG_KEEP_CONNECTION | INTERNET_FLAG_PRAGMA_NOCACHE;

} // namespace

// FClient logs through this thread's DoLog and reads its Terminated flag, so the client's lines
// carry the same prefix and its reads end with the thread.
TUpdateThread::TUpdateThread(bool createSuspended)
    : FClient([this](const QString& text, int code) { DoLog(text, code); }, [this] { return Terminated(); }) {
    if (!createSuspended)
        Resume();
}

TUpdateThread::~TUpdateThread() {
    // The flag is set first so a running check stops at its next test; SetStop then ends a pending
    // wait, so WaitFor does not sit out CheckInterval.
    Terminate();
    FEvents.SetStop();
    WaitFor();
}

void TUpdateThread::Execute() {
    ThreadState = 1;
    DoStarted();
    std::uint32_t waitResult = WAIT_TIMEOUT; // the first check starts at once
    // Only a timeout or a wake leads to another pass; any other wait result ends the routine.
    while (!Terminated() && (waitResult == TEventPair::Wake || waitResult == WAIT_TIMEOUT)) {
        ThreadState = 2;
        DoLog(QStringLiteral("Проверка обновлений запущена."), 0);
        if (UrlList.isEmpty()) {
            DoLog(QStringLiteral("Список адресов обновлений пуст."), -1);
        } else if (!Terminated()) {
            // The session is kept across passes; version and proxy settings are copied only while
            // no session exists.
            if (!FClient.HasSession()) {
                FClient.ProgramVersion = ProgramVersion;
                FClient.ProxyAddr = ProxyAddr;
                FClient.ProxyPort = ProxyPort;
                FClient.ProxyUser = ProxyUser;
                FClient.ProxyPass = ProxyPass;
                FClient.OpenSession();
            }
            if (FClient.HasSession() && !Terminated()) {
                for (const QString& address : UrlList) {
                    if (Terminated())
                        break;
                    CheckAddress(address);
                }
            }
        }
        // State 1 marks the wait, the only state in which StopCheck signals FEvents.
        ThreadState = 1;
        DoLog(QStringLiteral("Проверка обновлений завершена."), 0);
        if (!Terminated())
            waitResult = FEvents.Wait(CheckInterval);
    }
    ThreadState = 0;
    // Handles close in the reverse order of their opening, and ThreadState becomes -1 only after
    // OnFinished.
    FClient.CloseRequest();
    FClient.CloseConnection();
    FClient.CloseSession();
    DoFinished();
    ThreadState = -1;
}

// Each address gets its own connection and request, both closed at the end whatever happened, so
// the next address starts afresh.
void TUpdateThread::CheckAddress(const QString& address) {
    DoLog(QStringLiteral("Проверка обновлений по ссылке ") + address, 0);
    FClient.Connect(address, UpdateServerPort);
    // No INTERNET_FLAG_SECURE and no client certificate: the manifest always travels over plain HTTP.
    FClient.OpenRequest(QStringLiteral("GET"), ObjectPath(address, ManifestName), ManifestRequestFlags,
                        QStringLiteral("Запрос создан."), QStringLiteral("Не удалось создать запрос."));
    // A stop request or a request that could not be created skips the send; the handles are still
    // closed below.
    if (!Terminated() && FClient.HasRequest()) {
        if (FClient.Send()) {
            DoLog(QStringLiteral("Запрос отослан."), 0);
            QByteArray manifest;
            switch (FClient.ReadAnswer(manifest)) {
            case TInetClient::TReadResult::Complete:
                DoLog(QStringLiteral("Данные получены."), 0);
                ProcessManifest(manifest);
                break;
            case TInetClient::TReadResult::Failed:
                FClient.LogFailure(QStringLiteral("Не удалось получить часть или все данные."));
                break;
            // A stop is not a failure, so it gets no line.
            case TInetClient::TReadResult::Stopped:
                break;
            }
        } else {
            FClient.LogFailure(QStringLiteral("Не удалось послать запрос."));
        }
    }
    FClient.CloseRequest();
    FClient.CloseConnection();
}

// With ApplyUpdate the manifest is only saved, never compared.
void TUpdateThread::ProcessManifest(const QByteArray& xml) {
    if (Terminated())
        return;
    if (ApplyUpdate) {
        DoLog(QStringLiteral("Сохранение xml для обновления и вызов функции на закрытие программы."), 0);
        SaveManifest(xml);
        return;
    }
    DoLog(QStringLiteral("Разбор xml и проверка обновлений."), 0);
    QStringList foundList;
    CheckManifest(
        foundList, xml, [this](const QString& text, int code) { DoLog(text, code); },
        [this] { return Terminated(); });
    // A stop during the check drops the result, since the list may be partial.
    if (Terminated())
        return;
    // FManifest and FUpdateMessage carry the values to SyncUpdateInfo on the UI thread; they are
    // cleared once Synchronize has returned.
    FManifest = xml;
    FUpdateMessage = foundList.isEmpty() ? QString() : QStringLiteral("Обнаружено обновление программы.");
    Synchronize([this] { SyncUpdateInfo(); });
    FUpdateMessage.clear();
    FManifest.clear();
}

void TUpdateThread::SaveManifest(const QByteArray& xml) {
    const QString fileName = WorkFolder + u'/' + ManifestName;
    // Removing the old file first means a failed open leaves no manifest rather than the previous
    // one.
    QFile::remove(fileName);
    QFile file(fileName);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate,
                   QFileDevice::ReadOwner | QFileDevice::WriteOwner))
        return;
    // A manifest cut short would hand the updater a broken run, so only a complete file is handed over.
    const bool written = file.write(xml) == xml.size() && file.flush();
    file.close();
    // A short write, a failed flush or an error on close removes the file, and OnManifestSaved is
    // not raised.
    if (!written || file.error() != QFileDevice::NoError) {
        QFile::remove(fileName);
        return;
    }
    if (OnManifestSaved)
        Synchronize([this] { OnManifestSaved(this); });
}

void TUpdateThread::SyncUpdateInfo() {
    if (OnUpdateInfo)
        OnUpdateInfo(this, FManifest, FUpdateMessage);
}

void TUpdateThread::ForceCheck() {
    if (Terminated())
        return;
    // The state is read once so the switch decides on a single value while the thread moves on.
    const int state = ThreadState;
    switch (state) {
    case -1:
        LogNow(QStringLiteral(
            " UpdateThread: Поток обновлений завершен или не стартовал, принудительный запуск невозможен."));
        break;
    case 0:
        LogNow(
            QStringLiteral(" UpdateThread: Поток обновлений завершается, принудительный запуск невозможен."));
        break;
    // Both states set the wake event; the loop treats a Wake result like a timeout and checks
    // again.
    case 1:
    case 2:
        LogNow(QStringLiteral(" UpdateThread: Проверка обновлений запущена принудительно."));
        FEvents.SetWake();
        break;
    default:
        LogNow(QStringLiteral(" UpdateThread: Поток обновлений имеет не известное состояние, принудительный "
                              "запуск невозможен."));
        break;
    }
}

void TUpdateThread::StopCheck() {
    Terminate();
    LogNow(QStringLiteral(" UpdateThread: Поток обновлений прерван."));
    // During a check the Terminated flag alone ends the loop at its next test.
    if (ThreadState == 1)
        FEvents.SetStop();
}

void TUpdateThread::LogNow(const QString& text) {
    if (OnLog)
        OnLog(this, DateTimeText() + text, 0);
}

void TUpdateThread::DoLog(const QString& text, int code) {
    if (!OnLog)
        return;
    QString line = DateTimeText() + QStringLiteral(" UpdateThread: ") + text;
    // Other codes print as unsigned 32-bit numbers: -2 becomes 4294967294.
    if (code != 0 && code != -1)
        line += QStringLiteral(" Ошибка ") + QString::number(static_cast<quint32>(code)) + u'.';
    // The lambda captures line by reference, which holds because Synchronize returns only after
    // OnLog did.
    Synchronize([&] { OnLog(this, line, code); });
}

void TUpdateThread::DoStarted() {
    if (OnStarted)
        OnStarted(this);
    DoLog(QStringLiteral("Поток обновлений запущен."), 0);
}

void TUpdateThread::DoFinished() {
    DoLog(QStringLiteral("Поток обновлений завершен."), 0);
    if (OnFinished)
        OnFinished(this);
}
