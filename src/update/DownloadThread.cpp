#include "update/DownloadThread.h"

#include "core/TextUtils.h"
#include "platform/CodeSignature.h"
#include "platform/HttpDownload.h"
#include "platform/ShellStart.h"
#include "update/HttpDate.h"
#include "update/Manifest.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLocale>
#include <QProcess>
#include <QStandardPaths>
#include <chrono>
#include <filesystem>
#include <memory>
#include <system_error>
#include <thread>

namespace fs = std::filesystem;

namespace {

const QString ManifestName = QStringLiteral("ordvikagent.xml");
const QString FailedItem = QStringLiteral("   Ошибка или операция прервана.");

QString Quoted(const QString& text) {
    return u'"' + text + u'"';
}

fs::path FsPath(const QString& fileName) {
    return fs::path(QFile::encodeName(fileName).toStdString());
}

// Moves from over to, replacing a file there, also across file systems; the target is replaced in
// one step or not at all, and from stays where it was when the move fails.
bool MoveReplacing(const fs::path& from, const fs::path& to) {
    std::error_code ec;
    fs::rename(from, to, ec);
    if (!ec)
        return true;
    if (ec != std::errc::cross_device_link)
        return false;
    fs::path sibling = to;
    sibling += ".ordvik-new";
    if (!fs::copy_file(from, sibling, fs::copy_options::overwrite_existing, ec)) {
        fs::remove(sibling, ec);
        return false;
    }
    fs::rename(sibling, to, ec);
    if (ec) {
        fs::remove(sibling, ec);
        return false;
    }
    fs::remove(from, ec);
    return true;
}

// A replaced file keeps its permissions; a new program or library gets the execute bits of its
// read bits, so an installed program can run.
void TakePermissions(const fs::path& from, const fs::path& to) {
    std::error_code ec;
    const fs::file_status target = fs::status(to, ec);
    if (!ec && fs::is_regular_file(target)) {
        fs::permissions(from, target.permissions() & fs::perms::all, ec);
        return;
    }
    if (TestExecutableImage(QFile::decodeName(from.c_str())) != TImageTest::Image)
        return;
    const fs::perms current = fs::status(from, ec).permissions();
    if (ec)
        return;
    fs::perms exec = fs::perms::none;
    if ((current & fs::perms::owner_read) != fs::perms::none)
        exec |= fs::perms::owner_exec;
    if ((current & fs::perms::group_read) != fs::perms::none)
        exec |= fs::perms::group_exec;
    if ((current & fs::perms::others_read) != fs::perms::none)
        exec |= fs::perms::others_exec;
    fs::permissions(from, exec, fs::perm_options::add, ec);
}

// The program of a command as the shell would find it: a relative name with a folder part, or one
// that names a file in the current folder, resolves against the current folder; a bare name is
// looked up in PATH. Empty when there is no such program.
QString ProgramPath(const QString& program) {
    if (program.isEmpty() || QDir::isAbsolutePath(program))
        return program;
    if (program.contains(u'/') || QFileInfo(QDir::current().filePath(program)).isFile())
        return QDir::current().absoluteFilePath(program);
    return QStandardPaths::findExecutable(program);
}

// Started directly with its parameters split like a command line, never through a shell, so that
// the manifest's parameter text cannot start anything else.
bool StartCommand(const QString& program, const QString& param, const QString& path) {
    const QString file = ProgramPath(program);
    return !file.isEmpty() && ShellStart({ShellVerbOpen, file, QProcess::splitCommand(param), path});
}

} // namespace

TDownloadThread::TDownloadThread(bool createSuspended) {
    if (!createSuspended)
        Resume();
}

TDownloadThread::~TDownloadThread() {
    Terminate();
    InterruptHttp();
    WaitFor();
}

void TDownloadThread::InterruptHttp() {
    std::lock_guard lock(FHttpLock);
    if (FHttp) {
        try {
            FHttp->Interrupt();
        } catch (...) {
        }
    }
}

void TDownloadThread::AbortUpdate() {
    Terminate();
    InterruptHttp();
    if (OnLog)
        OnLog(this, QStringLiteral("Обновление прервано."));
}

void TDownloadThread::Execute() {
    // ThreadState returns to -1 however the run ends, and only after OnFinished has returned.
    struct TStateGuard {
        std::atomic<int>& State;
        ~TStateGuard() { State = -1; }
    } stateGuard{ThreadState};
    ThreadState = 1;
    DoStarted();
    QStringList preRunList, updateList, postRunList, deleteList;
    const QString manifestFile = WorkFolder + u'/' + ManifestName;
    if (QFileInfo(manifestFile).isFile()) {
        DoLog(QStringLiteral("Сбор информации."));
        if (ReadManifest(
                preRunList, updateList, postRunList, deleteList, manifestFile,
                [this](const QString& text) { DoLog(text); }, [this] { return Terminated(); })) {
            int steps = int(updateList.size() / 3) + 1;
            for (const QStringList* list : {&preRunList, &updateList, &postRunList, &deleteList})
                steps += list->isEmpty() ? 0 : 1;
            DoStepCount(steps);
            ++FCurrentStep;
            DoProgress(100, FCurrentStep);

            // A phase runs only after every earlier one succeeded; one that does not run counts as
            // succeeded only when it had nothing to do.
            bool succeeded = true;
            const auto phase = [&](const QStringList& list, const auto& run) {
                if (list.isEmpty())
                    return;
                succeeded = succeeded && !Terminated() && run(list);
            };
            phase(updateList, [this](const QStringList& l) { return RunDownloadPhase(l); });
            phase(preRunList, [this](const QStringList& l) {
                return RunPhase(QStringLiteral("Запуск задач перед обновлением:"), l, 3,
                                [this, &l](qsizetype i) { return RunCommand(l, i); });
            });
            phase(updateList, [this](const QStringList& l) {
                return RunPhase(QStringLiteral("Установка обновлений:"), l, 3,
                                [this, &l](qsizetype i) { return InstallItem(l, i); });
            });
            phase(postRunList, [this](const QStringList& l) {
                return RunPhase(QStringLiteral("Запуск задач после обновления:"), l, 3,
                                [this, &l](qsizetype i) { return RunCommand(l, i); });
            });
            phase(deleteList, [this](const QStringList& l) {
                return RunPhase(QStringLiteral("Удаление файлов перед обновлением:"), l, 2,
                                [this, &l](qsizetype i) { return DeleteItem(l, i); });
            });
            FSucceeded = succeeded;
        }
    }
    DoFinished();
}

QString TDownloadThread::TempFile(qsizetype offset) const {
    return WorkFolder + QStringLiteral("/download") + QString::number(offset) + QStringLiteral(".tmp");
}

bool TDownloadThread::RunDownloadPhase(const QStringList& updateList) {
    DoProgress(0, FCurrentStep);
    DoLog(QStringLiteral("Загрузка обновлений:"));
    bool succeeded = true;
    for (qsizetype i = 0; i + 2 < updateList.size(); i += 3) {
        if (Terminated()) {
            succeeded = false;
            break;
        }
        DoProgress(0, FCurrentStep);
        const QString& url = updateList[i + 1];
        DoLog(QStringLiteral("   Загрузка ") + Quoted(url) + u'.');
        const QString tempFile = TempFile(i);
        // Every file is still fetched and tested after a failure, so the log names all that fail.
        if (!DownloadFile(url, tempFile) || !SignatureTest(tempFile)) {
            DoLog(FailedItem);
            succeeded = false;
        }
        DoProgress(100, FCurrentStep);
        ++FCurrentStep;
    }
    DoProgress(100, FCurrentStep);
    return succeeded;
}

bool TDownloadThread::RunPhase(const QString& header, const QStringList& list, int stride,
                               const std::function<bool(qsizetype)>& item) {
    ++FCurrentStep;
    DoProgress(0, FCurrentStep);
    DoLog(header);
    const int share = 100 / int(list.size() / stride);
    int done = 0;
    bool succeeded = true;
    for (qsizetype i = 0; i + stride <= list.size(); i += stride) {
        if (Terminated()) {
            succeeded = false;
            break;
        }
        DoProgress(done * share, FCurrentStep);
        if (item(i))
            ++done;
        else
            succeeded = false;
    }
    DoProgress(100, FCurrentStep);
    return succeeded;
}

bool TDownloadThread::RunCommand(const QStringList& list, qsizetype offset) {
    const QString& program = list[offset];
    const QString& param = list[offset + 1];
    const QString& path = list[offset + 2];
    DoLog(QStringLiteral("   Запуск ") + Quoted(program + u' ' + param) +
          QStringLiteral(" c рабочей папкой ") + Quoted(path) + u'.');
    const bool started = StartCommand(program, param, path);
    if (!started)
        DoLog(QStringLiteral("   Ошибка запуска."));
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    return started;
}

bool TDownloadThread::InstallItem(const QStringList& updateList, qsizetype offset) {
    const QString& fileName = updateList[offset];
    DoLog(QStringLiteral("   Установка ") + Quoted(fileName) + u'.');
    const bool installed = InstallFile(TempFile(offset), fileName, updateList[offset + 2]);
    if (!installed)
        DoLog(QStringLiteral("   Ошибка установки."));
    return installed;
}

bool TDownloadThread::DeleteItem(const QStringList& deleteList, qsizetype offset) {
    const QString& fileName = deleteList[offset + 1];
    DoLog(QStringLiteral("   Удаление ") + Quoted(fileName) + u'.');
    const bool isFile = QLocale::system().toLower(deleteList[offset]) == u"file";
    const bool deleted = isFile ? QFile::remove(fileName) : QDir().rmdir(fileName);
    if (!deleted)
        DoLog(QStringLiteral("   Ошибка удаления."));
    return deleted;
}

bool TDownloadThread::DownloadFile(const QString& url, const QString& tempFile) {
    if (url.isEmpty())
        return false;
    if (!tempFile.isEmpty())
        QFile::remove(tempFile);
    auto http = std::make_unique<THttpDownload>();
    if (!ProxyAddr.isEmpty()) {
        http->ProxyServer = ProxyAddr;
        http->ProxyPort = ProxyPort;
        http->ProxyUser = ProxyUser;
        http->ProxyPassword = ProxyPass;
    }
    http->OnTransfer = [this](qint64, int percentDone) { TransferHandler(percentDone); };
    http->OnError = [this](int errorCode, const QString& description) {
        HttpErrorHandler(errorCode, description);
    };
    http->LocalFile = tempFile;
    {
        std::lock_guard lock(FHttpLock);
        FHttp = http.get();
        // An abort that came before the component was stored must still stop this download.
        if (Terminated())
            http->Interrupt();
    }
    bool succeeded = true;
    try {
        http->Get(url);
    } catch (...) {
        succeeded = false;
    }
    {
        std::lock_guard lock(FHttpLock);
        FHttp = nullptr;
    }
    return succeeded;
}

// A program or library is installed only with a valid signature of the running executable's
// publisher; other files are not tested.
bool TDownloadThread::SignatureTest(const QString& tempFile) {
    switch (TestExecutableImage(tempFile)) {
    case TImageTest::NoImage:
        return true;
    case TImageTest::Unreadable:
        DoLog(QStringLiteral("   Не удалось прочитать загруженный файл."));
        return false;
    case TImageTest::Image:
        break;
    }
    if (!FPublisherLooked) {
        FPublisherLooked = true;
        FPublisher = EmbeddedSigner(PublisherReferenceFile());
    }
    if (!FPublisher) {
        DoLog(QStringLiteral(
            "   Программа обновления не подписана: загруженные программы и библиотеки не могут "
            "быть проверены."));
        return false;
    }
    const TX509Ptr signer = EmbeddedSigner(tempFile);
    if (!signer) {
        DoLog(QStringLiteral("   Подпись загруженного файла отсутствует или не действительна."));
        return false;
    }
    if (X509_cmp(signer.get(), FPublisher.get()) != 0) {
        DoLog(QStringLiteral("   Загруженный файл подписан другим издателем."));
        return false;
    }
    return true;
}

bool TDownloadThread::InstallFile(const QString& tempFile, const QString& fileName, const QString& date) {
    const QString folder = QFileInfo(fileName).absolutePath();
    if (!QFileInfo(folder).isDir())
        QDir().mkpath(folder);
    const fs::path from = FsPath(tempFile);
    const fs::path to = FsPath(fileName);
    TakePermissions(from, to);
    if (!MoveReplacing(from, to))
        return false;
    try {
        return SetFileDateFromHttpDate(fileName, date, [this](const QString& text) { DoLog(text); });
    } catch (const EConvertError&) {
        return false;
    }
}

void TDownloadThread::TransferHandler(int percentDone) {
    DoProgress(percentDone, FCurrentStep);
}

void TDownloadThread::HttpErrorHandler(int errorCode, const QString& description) {
    DoLog(QStringLiteral("   Ошибка HTTP: ") + description + QStringLiteral(". ") +
          QString::number(errorCode));
}

void TDownloadThread::DoStarted() {
    if (OnStarted)
        Synchronize([this] { OnStarted(this); });
    DoLog(QStringLiteral("Старт обновления."));
}

void TDownloadThread::DoLog(const QString& text) {
    if (OnLog)
        Synchronize([this, &text] { OnLog(this, text); });
}

void TDownloadThread::DoProgress(int percent, int step) {
    if (OnProgress && !Terminated())
        Synchronize([this, percent, step] { OnProgress(this, percent, step); });
}

void TDownloadThread::DoStepCount(int count) {
    if (OnStepCount && !Terminated())
        Synchronize([this, count] { OnStepCount(this, count); });
}

void TDownloadThread::DoFinished() {
    DoLog(FSucceeded ? QStringLiteral("Обновление завершено успешно.")
                     : QStringLiteral("Обновление завершено не удачно."));
    Synchronize([this] { SyncFinished(); });
}

void TDownloadThread::SyncFinished() {
    if (OnFinished)
        OnFinished(this);
}
