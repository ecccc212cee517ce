#include "core/PdfDownload.h"

#include "core/Log.h"
#include "core/Options.h"
#include "platform/FileDescriptor.h"
#include "platform/PrivateFolder.h"
#include "platform/Shell.h"

#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QMetaObject>
#include <QTimer>
#include <algorithm>
#include <cerrno>
#include <climits>
#include <exception>
#include <fcntl.h>
#include <sys/stat.h>

namespace {

constexpr quint32 RequestFlags = INTERNET_FLAG_NO_CACHE_WRITE | INTERNET_FLAG_SECURE |
                                 INTERNET_FLAG_KEEP_CONNECTION | INTERNET_FLAG_PRAGMA_NOCACHE;
constexpr int DefaultAgentTimeout = 1000;
constexpr int FirstCheckDelayMs = 1000;
// The header buffer of 32 bytes holds 15 characters and the terminating NUL.
constexpr int AgentTimeoutMaxChars = 15;
constexpr quint32 NotReadyStatus = 808;
constexpr quint32 NotReadyStatusAlt = 488;

QString Quoted(const QString& text) {
    return u'"' + text + u'"';
}

bool NotReady(quint32 status) {
    return status == NotReadyStatus || status == NotReadyStatusAlt;
}

bool Success(quint32 status) {
    return status >= 200 && status <= 299;
}

} // namespace

QString PdfBaseAddress(const QString& urlServer) {
    // The host and port are the ones the polling connects to; an address without a scheme is as valid
    // for it as one with, and the download always speaks TLS.
    const qsizetype slashes = urlServer.indexOf(QStringLiteral("//"));
    const QString scheme = slashes >= 0 ? urlServer.left(slashes + 2) : QStringLiteral("https://");
    const QString rest = slashes >= 0 ? urlServer.mid(slashes + 2) : urlServer;
    const QString host = rest.left(rest.indexOf(u'/'));
    return host.isEmpty() ? QString() : scheme + host + u'/';
}

QString PdfRequestObject(const QString& address) {
    QString rest = address;
    const qsizetype slashes = rest.indexOf(QStringLiteral("//"));
    if (slashes >= 0)
        rest = rest.mid(slashes + 2);
    const qsizetype slash = rest.indexOf(u'/');
    if (slash > 0)
        rest = rest.mid(slash);
    return rest;
}

QString PdfCheckAddress(const QString& base, const QString& link, const QString& id) {
    const qsizetype last = link.lastIndexOf(u'/');
    QString folder;
    if (last > 0) {
        folder = link.left(last + 1);
        if (folder.startsWith(u'/'))
            folder.remove(0, 1);
    }
    return base + folder + QStringLiteral("pdfCheck?fid=") + id + QStringLiteral("&receive");
}

bool IsPlainFileName(const QString& name) {
    for (const QChar c : name) {
        if (c.unicode() < 0x20)
            return false;
        switch (c.unicode()) {
        case u'\\':
        case u'/':
        case u':':
        case u'*':
        case u'?':
        case u'"':
        case u'<':
        case u'>':
        case u'|':
            return false;
        default:
            break;
        }
    }
    return true;
}

QString PdfFolder() {
    const QString runtime = UserRuntimeFolder();
    if (!runtime.isEmpty())
        return runtime + QStringLiteral("ordvikagent/");
    const QString temp = TempFolder();
    return temp.isEmpty() ? QString()
                          : temp + QStringLiteral("ordvikagent-") + QString::number(CurrentUserId()) + u'/';
}

namespace {
// The line for a folder that must not be used; empty when it may.
QString PdfFolderProblem(const QString& folder, const TPrivateFolderCheck& check, bool created) {
    const QString name = QStringLiteral("Папка для PDF ") + Quoted(folder);
    switch (check.State) {
    case TPrivateFolderState::Usable:
        return {};
    case TPrivateFolderState::Missing:
        return name + QStringLiteral(" не найдена.");
    case TPrivateFolderState::Link:
        return name + QStringLiteral(" не используется: это символическая ссылка.");
    case TPrivateFolderState::NotFolder:
        return name + QStringLiteral(" не используется: это не папка.");
    case TPrivateFolderState::OtherOwner:
        return name + QStringLiteral(" не используется: она принадлежит другому пользователю.");
    case TPrivateFolderState::OpenToOthers:
        return name + QStringLiteral(" не используется: запись в неё разрешена другим пользователям.");
    case TPrivateFolderState::Failed:
        break;
    }
    return (created ? QStringLiteral("Не удалось создать папку для PDF ")
                    : QStringLiteral("Не удалось проверить папку для PDF ")) +
           Quoted(folder) + QStringLiteral(". ") + QString::number(check.Error);
}

bool UsablePdfFolder(const QString& folder) {
    const QString problem = PdfFolderProblem(folder, CheckPrivateFolder(folder), false);
    if (!problem.isEmpty())
        LogMessage(problem);
    return problem.isEmpty();
}
} // namespace

bool PreparePdfFolder(const QString& folder) {
    const QString problem = PdfFolderProblem(folder, MakePrivateFolder(folder), true);
    if (!problem.isEmpty())
        LogMessage(problem);
    return problem.isEmpty();
}

void DeletePdfFiles(const QString& folder) {
    if (folder.isEmpty() || CheckPrivateFolder(folder).State == TPrivateFolderState::Missing)
        return;
    if (!UsablePdfFolder(folder))
        return;
    const QDir dir(folder);
    for (const QString& name : dir.entryList({QStringLiteral("*.pdf")}, QDir::Files | QDir::Hidden))
        QFile::remove(dir.filePath(name));
}

int ReadAgentTimeout(const QString& value) {
    qsizetype i = 0;
    while (i < value.size() && (value[i] == u' ' || value[i] == u'\t'))
        ++i;
    bool negative = false;
    if (i < value.size() && (value[i] == u'+' || value[i] == u'-'))
        negative = value[i++] == u'-';
    qint64 number = 0;
    for (; i < value.size() && value[i] >= u'0' && value[i] <= u'9'; ++i) {
        number = number * 10 + (value[i].unicode() - u'0');
        if (number > qint64(INT_MAX) + 1)
            break;
    }
    if (negative)
        number = -number;
    return static_cast<int>(qBound(qint64(INT_MIN), number, qint64(INT_MAX)));
}

TPdfDownloader::TPdfDownloader(const TOptions& options, TClientCertSource clientCert)
    : FOptions(options), FClientCertSource(std::move(clientCert)),
      FInet([this](const QString& text, int code) { LogInetStep(text, code); },
            [this] { return FCancel.load(); }) {}

TPdfDownloader::~TPdfDownloader() {
    CancelTransfer();
}

void TPdfDownloader::Release() {
    if (FBusy && !FReleased)
        LogMessage(QStringLiteral("Скачивание PDF прервано."));
    FReleased = true;
    // What the transfer uses (the certificate above all) is released right after this returns.
    CancelTransfer();
    if (FLoop)
        FLoop->quit();
    if (!FBusy)
        CloseHandles();
}

void TPdfDownloader::CancelTransfer() {
    FCancel = true;
    if (FTransfer.joinable())
        FTransfer.join();
}

// The download's own lines carry only failures; a code of -1 marks a line that is complete as it is.
void TPdfDownloader::LogInetStep(const QString& text, int code) {
    if (code != 0)
        Failed(code == -1 ? text : text + u' ' + QString::number(code));
}

void TPdfDownloader::Failed(const QString& line) {
    LogMessage(line);
    FFailure = line;
}

void TPdfDownloader::CloseHandles() {
    FInet.CloseRequest();
    FInet.CloseConnection();
    FInet.CloseSession();
}

qint64 TPdfDownloader::TimeLeft() const {
    return DownloadLimitMs - FStarted.elapsed();
}

TPdfDownloader::TWait TPdfDownloader::Wait(int ms) {
    if (FReleased)
        return TWait::Abandoned;
    QEventLoop loop;
    QTimer timer;
    timer.setSingleShot(true);
    timer.setTimerType(Qt::PreciseTimer);
    bool elapsed = false;
    QObject::connect(&timer, &QTimer::timeout, &loop, [&] {
        elapsed = true;
        loop.quit();
    });
    FLoop = &loop;
    timer.start(ms);
    // Returns early when the window closed (Release) or the application quits all its loops.
    loop.exec();
    FLoop = nullptr;
    return elapsed && !FReleased ? TWait::Done : TWait::Abandoned;
}

TPdfDownloader::TStep TPdfDownloader::Send() {
    if (FCancel)
        return TStep::Abandoned;
    FInet.Request()->SetTimeLimit(std::max<qint64>(TimeLeft(), 1));
    return OnTransferThread([this] { return FInet.Send(); });
}

TPdfDownloader::TStep TPdfDownloader::OnTransferThread(const std::function<bool()>& work) {
    if (FCancel)
        return TStep::Abandoned;
    QEventLoop loop;
    bool succeeded = false;
    std::exception_ptr failure;
    std::atomic<bool> done{false};
    // Nothing on this thread touches the client while the transfer runs: a second download is
    // refused, and Release only cancels and waits.
    FTransfer = std::thread([&work, &loop, &succeeded, &failure, &done] {
        try {
            succeeded = work();
        } catch (...) {
            failure = std::current_exception();
        }
        done = true;
        QMetaObject::invokeMethod(&loop, &QEventLoop::quit, Qt::QueuedConnection);
    });
    if (!done) {
        FLoop = &loop;
        // Returns when the transfer ended, or early when the window closed (Release, which has
        // waited for the cancelled transfer already) or the application quits all its loops.
        loop.exec();
        FLoop = nullptr;
    }
    if (FTransfer.joinable()) {
        if (!done)
            FCancel = true;
        FTransfer.join();
    }
    if (failure)
        std::rethrow_exception(failure);
    if (FCancel)
        return TStep::Abandoned;
    return succeeded ? TStep::Done : TStep::Failed;
}

QString TPdfDownloader::DownloadPdf(const QString& link, const QString& folder) {
    LogMessage(QStringLiteral("Вызов скачивания ЭД в формате PDF ") + Quoted(link) + QStringLiteral(" в ") +
               Quoted(folder) + u'.');
    if (link.isEmpty() || folder.isEmpty())
        return {};
    if (FBusy) {
        const QString busy = QStringLiteral("Скачивание PDF уже выполняется, новый вызов пропущен.");
        LogMessage(busy);
        if (OnFailure)
            OnFailure(busy);
        return {};
    }
    if (FReleased)
        return {};
    FBusy = true;
    FCancel = false;
    FFailure.clear();
    QString result;
    try {
        // Only now, with no other download running: the files of the one before go, never the file
        // that another download is writing.
        const QString folderProblem = PdfFolderProblem(folder, MakePrivateFolder(folder), true);
        if (folderProblem.isEmpty()) {
            DeletePdfFiles(folder);
            result = Download(link, folder);
        } else {
            Failed(folderProblem);
        }
    } catch (...) {
        CloseHandles();
        FBusy = false;
        throw;
    }
    CloseHandles();
    FBusy = false;
    // The user asked for the document and gets nothing: the window says why.
    if (result.isEmpty() && !FReleased) {
        if (FFailure.isEmpty())
            Failed(QStringLiteral("Не удалось скачать PDF ") + Quoted(link) + u'.');
        if (OnFailure)
            OnFailure(FFailure);
    }
    return result;
}

QString TPdfDownloader::Download(const QString& link, const QString& folder) {
    const TClientCertContext* cert = FClientCertSource ? FClientCertSource() : nullptr;
    if (FReleased)
        return {};
    if (!cert) {
        Failed(QStringLiteral("Не указан сертификат пользователя, скачивание PDF невозможно."));
        return {};
    }
    const QString base = PdfBaseAddress(FOptions.UrlServer);
    if (base.isEmpty()) {
        Failed(FOptions.UrlServer.isEmpty()
                   ? QStringLiteral("Адрес сервера уведомлений не задан, скачивание PDF невозможно.")
                   : QStringLiteral("В адресе сервера уведомлений ") + Quoted(FOptions.UrlServer) +
                         QStringLiteral(" нет имени сервера, скачивание PDF невозможно."));
        return {};
    }
    const QString firstAddress = base + (link.startsWith(u'/') ? link.mid(1) : link);
    LogMessage(QStringLiteral("Сформирована ссылка на формирование PDF ") + Quoted(firstAddress) + u'.');

    FInet.ProgramVersion = FOptions.ProgramVersion;
    FInet.ProxyAddr = FOptions.ProxyAddr;
    FInet.ProxyPort = FOptions.ProxyPort;
    FInet.ProxyUser = FOptions.ProxyUser;
    FInet.ProxyPass = FOptions.ProxyPass;
    FInet.OpenSession();
    FInet.Connect(firstAddress, NotificationServerPort);
    if (!FInet.HasConnection())
        return {};

    const QString requestFailure = QStringLiteral("Не удалось создать запрос на прием данных.");
    LogMessage(QStringLiteral("Запрос запуска формирования PDF."));
    FStarted.start();
    QString id;
    int agentTimeout = DefaultAgentTimeout;
    if (FInet.OpenRequest(QStringLiteral("GET"), PdfRequestObject(firstAddress), RequestFlags, {},
                          requestFailure)) {
        FInet.SetClientCert(cert);
        const TStep sent = Send();
        if (sent == TStep::Abandoned)
            return Abandoned();
        if (sent == TStep::Failed) {
            FInet.LogFailure(QStringLiteral("Не удалось запустить формирование PDF."));
            EndedByTheLimit(FInet.LastError());
        } else {
            QString header;
            if (FInet.Request()->QueryCustomHeader(QStringLiteral("agentTimeout"), header,
                                                   AgentTimeoutMaxChars)) {
                agentTimeout = ReadAgentTimeout(header);
                LogMessage(QStringLiteral("Сервер сообщил время ожидания между перезапросами - ") +
                           QString::number(agentTimeout) + u'.');
            }
            QByteArray body;
            if (FInet.ReadAnswer(body) == TInetClient::TReadResult::Complete)
                id = QString::fromUtf8(body);
            else if (!FReleased) {
                FInet.LogFailure(QStringLiteral("Не удалось получить идентификатор PDF."));
                EndedByTheLimit(FInet.LastError());
            }
        }
        FInet.CloseRequest();
    }
    if (id.isEmpty())
        return {};

    const QString checkAddress = PdfCheckAddress(base, link, id);
    LogMessage(QStringLiteral("Сформирована ссылка на PDF ") + Quoted(checkAddress) + u'.');
    LogMessage(QStringLiteral("Запрос скачивания PDF."));
    // The id becomes the file name: a name that could leave the folder is refused before anything is
    // deleted, created or asked.
    if (!IsPlainFileName(id)) {
        Failed(QStringLiteral("Идентификатор PDF не является именем файла, скачивание прекращено."));
        return {};
    }
    const QString folderProblem = PdfFolderProblem(folder, CheckPrivateFolder(folder), false);
    if (!folderProblem.isEmpty()) {
        Failed(folderProblem);
        return {};
    }
    const QString target = folder + id + QStringLiteral(".pdf");
    QFile::remove(target);
    if (!FInet.OpenRequest(QStringLiteral("GET"), PdfRequestObject(checkAddress), RequestFlags, {},
                           requestFailure))
        return {};
    FInet.SetClientCert(cert);
    const QString result = Poll(target, agentTimeout);
    FInet.CloseRequest();
    return result;
}

QString TPdfDownloader::Poll(const QString& target, int agentTimeout) {
    const int pause = agentTimeout < 0 ? DefaultAgentTimeout : agentTimeout;
    QString result = target;
    quint32 status = NotReadyStatus;
    QString statusLine;
    qint64 wait = FirstCheckDelayMs;
    bool lastCheck = false;
    while (NotReady(status)) {
        const qint64 left = TimeLeft();
        if (left <= 0 || lastCheck) {
            LimitReached();
            break;
        }
        // A wait that does not fit in the time left is cut to half of it: the document may have come
        // meanwhile, and the check after the wait keeps the other half.
        if (wait >= left) {
            wait = left / 2;
            lastCheck = true;
        }
        if (Wait(static_cast<int>(wait)) == TWait::Abandoned)
            return Abandoned();
        const TStep sent = Send();
        if (sent == TStep::Abandoned)
            return Abandoned();
        if (sent == TStep::Failed) {
            status = 0;
            FInet.LogFailure(QStringLiteral("Не удалось запустить скачивание PDF."));
            EndedByTheLimit(FInet.LastError());
            break;
        }
        FInet.Request()->QueryStatusCode(status);
        statusLine = QStringLiteral("Статус запроса ") + QString::number(status) + u'.';
        LogMessage(statusLine);
        if (Success(status)) {
            const TStep saved = SaveBody(target);
            if (saved == TStep::Abandoned)
                return Abandoned();
            if (saved == TStep::Failed)
                result.clear();
        }
        wait = pause;
    }
    if (!Success(status) && !NotReady(status) && status != 0)
        FFailure = statusLine; // the server's refusal is the download's failure
    return Success(status) ? result : QString();
}

void TPdfDownloader::EndedByTheLimit(int code) {
    // A request is bounded by the time left: its time-out then is the download's.
    if (code == static_cast<int>(ERROR_INTERNET_TIMEOUT) && TimeLeft() <= 0)
        LimitReached();
}

void TPdfDownloader::LimitReached() {
    Failed(QStringLiteral("PDF не получен за ") + QString::number(DownloadLimitMs) +
           QStringLiteral(" мс, скачивание прекращено."));
}

QString TPdfDownloader::Abandoned() {
    // Release wrote the line while the program was still running; nothing comes after its last one.
    if (!FReleased)
        Failed(QStringLiteral("Скачивание PDF прервано."));
    return {};
}

TPdfDownloader::TStep TPdfDownloader::SaveBody(const QString& target) {
    LogMessage(QStringLiteral("Сохранение данных в файл ") + Quoted(target) + u'.');
    // A name planted in the folder (a link to another file) is neither followed nor reused.
    TFileDescriptor file(::open(QFile::encodeName(target).constData(),
                                O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, S_IRUSR | S_IWUSR));
    const auto saveFailure = [this, &target](int code) {
        Failed(QStringLiteral("Не удалось сохранить PDF в ") + Quoted(target) + QStringLiteral(". ") +
               QString::number(code));
    };
    if (!file.Valid()) {
        saveFailure(errno);
        return TStep::Failed;
    }
    // The body goes to the file as it arrives, on the transfer's thread, while this one serves its
    // events; the codes come back to be logged here.
    quint32 readError = 0;
    int writeError = 0;
    const TStep copied = OnTransferThread([this, &file, &readError, &writeError] {
        QByteArray buffer(InetReadBufferSize, '\0');
        bool read = true;
        bool written = true;
        qint64 count = InetReadBufferSize;
        while (read && written && count > 0) {
            buffer.fill('\0');
            read = FInet.Request()->Read(buffer.data(), InetReadBufferSize, count);
            if (read && count > 0) {
                errno = 0;
                written = WriteAllBytes(file.Get(), buffer.constData(), static_cast<std::size_t>(count));
                writeError = written ? 0 : (errno != 0 ? errno : EIO);
            }
        }
        readError = read ? 0 : GetLastInetError();
        return read && written;
    });
    struct stat written {};
    const bool known = ::fstat(file.Get(), &written) == 0;
    file.Reset();
    if (copied != TStep::Done) {
        // A part of the document is no document.
        ::unlink(QFile::encodeName(target).constData());
        if (copied == TStep::Abandoned)
            return copied;
    }
    if (readError != 0) {
        Failed(QStringLiteral("Не удалось скачать PDF. ") + QString::number(readError));
        EndedByTheLimit(static_cast<int>(readError));
        return TStep::Failed;
    }
    if (writeError != 0) {
        saveFailure(writeError);
        return TStep::Failed;
    }
    // The path is handed on only while it still names the file just written: one removed or put in
    // its place meanwhile is no document of this download.
    struct stat standing {};
    if (!known || ::lstat(QFile::encodeName(target).constData(), &standing) != 0 ||
        standing.st_dev != written.st_dev || standing.st_ino != written.st_ino) {
        Failed(QStringLiteral("Файл PDF ") + Quoted(target) +
               QStringLiteral(" удалён или заменён после сохранения."));
        return TStep::Failed;
    }
    return TStep::Done;
}
