#include "update/DownloadThread.h"

#include "core/TextUtils.h"
#include "platform/CodeSignature.h"
#include "platform/FileDescriptor.h"
#include "platform/FileReplace.h"
#include "platform/HttpDownload.h"
#include "platform/PrivateFolder.h"
#include "platform/ProgramFolder.h"
#include "platform/ShellStart.h"
#include "platform/UserFile.h"
#include "platform/UserFileIdentity.h"
#include "update/HttpDate.h"
#include "update/Manifest.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLocale>
#include <QProcess>
#include <QStandardPaths>
#include <chrono>
#include <map>
#include <optional>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>

namespace {

const QString ManifestName = QStringLiteral("ordvikagent.xml");
const QString RunFolderPrefix = QStringLiteral("update.");
const QString FailedItem = QStringLiteral("   Ошибка или операция прервана.");
const QString NotASignedProgram =
    QStringLiteral("   Файл заменил бы программу, но сам не является подписанной программой.");

QString Quoted(const QString& text) {
    return u'"' + text + u'"';
}

// The regular file name in the folder open at folder, links followed; nullopt when there is none.
std::optional<struct stat> RegularFileAt(int folder, const QByteArray& name) {
    struct stat info {};
    if (::fstatat(folder, name.constData(), &info, 0) != 0 || !S_ISREG(info.st_mode))
        return std::nullopt;
    return info;
}

std::optional<struct stat> RegularFile(const QString& fileName) {
    return RegularFileAt(AT_FDCWD, QFile::encodeName(fileName));
}

bool IsExecutable(const std::optional<struct stat>& file) {
    return file && (file->st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0;
}

// One downloaded file from its check to its installation.
struct TDownloadedFile {
    TFileDescriptor File;
    QByteArray Sha256;
    qint64 Size = 0;
    bool SignedProgram = false;
};

} // namespace

struct TDownloadThread::TRunFiles {
    explicit TRunFiles(const QString& workFolder) : Folder(workFolder, RunFolderPrefix) {}
    TPrivateFolder Folder;
    std::map<qsizetype, TDownloadedFile> Files; // by the item's offset in UpdateList
};

TDownloadThread::TDownloadThread(bool createSuspended) {
    if (!createSuspended)
        Resume();
}

TDownloadThread::~TDownloadThread() {
    Terminate();
    InterruptHttp();
    WaitFor();
    FRunFiles.reset();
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
    // Elevated, the work folder is used only when it is the user's own and no link.
    QString refusal;
    const TFileDescriptor workFolder(OpenUserFolder(WorkFolder, &refusal));
    if (!refusal.isEmpty())
        DoLog(refusal);
    else // what a run that was killed left behind goes at the next one
        TPrivateFolder::RemoveStale(WorkFolder, RunFolderPrefix);
    QStringList preRunList, updateList, postRunList, deleteList;
    const QString manifestFile = WorkFolder + u'/' + ManifestName;
    // Anything at the manifest's name is read, so that a FIFO or a link there is refused with a line.
    if (refusal.isEmpty() && UserEntryExists(manifestFile)) {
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
    // The downloads and their folder go before the run reports its end, whatever became of it.
    FRunFiles.reset();
    DoFinished();
}

bool TDownloadThread::RunDownloadPhase(const QStringList& updateList) {
    DoProgress(0, FCurrentStep);
    DoLog(QStringLiteral("Загрузка обновлений:"));
    FRunFiles = std::make_unique<TRunFiles>(WorkFolder);
    if (!FRunFiles->Folder.Valid())
        DoLog(QStringLiteral("   Не удалось создать папку для загрузки обновлений."));
    bool succeeded = true;
    for (qsizetype i = 0; i + 2 < updateList.size(); i += 3) {
        if (Terminated()) {
            succeeded = false;
            break;
        }
        DoProgress(0, FCurrentStep);
        const QString& url = updateList[i + 1];
        DoLog(QStringLiteral("   Загрузка ") + Quoted(url) + u'.');
        // Every file is still fetched and tested after a failure, so the log names all that fail.
        if (!DownloadItem(i, url, updateList[i])) {
            DoLog(FailedItem);
            succeeded = false;
        }
        DoProgress(100, FCurrentStep);
        ++FCurrentStep;
    }
    DoProgress(100, FCurrentStep);
    return succeeded;
}

bool TDownloadThread::DownloadItem(qsizetype offset, const QString& url, const QString& fileName) {
    if (!FRunFiles->Folder.Valid())
        return false;
    TDownloadedFile& item = FRunFiles->Files[offset];
    item.File.Reset(FRunFiles->Folder.CreateFile(QStringLiteral("download") + QString::number(offset) +
                                                 QStringLiteral(".tmp")));
    if (!item.File.Valid()) {
        DoLog(QStringLiteral("   Не удалось создать файл для загрузки."));
        return false;
    }
    return DownloadFile(url, item.File.Get()) && SignatureTest(offset, ManifestPath(fileName));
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
    const bool started = StartCommand(ManifestPath(program), param, path);
    if (!started)
        DoLog(QStringLiteral("   Ошибка запуска."));
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    return started;
}

// A command starts only a program of the publisher inside the program folder, from the descriptor its
// signature was verified on, with its parameters as an argument list and never through a shell; a
// document goes to the desktop's handler. Anything else is refused with its reason.
bool TDownloadThread::StartCommand(const QString& program, const QString& param, const QString& path) {
    const auto refuse = [this](const QString& why) {
        DoLog(QStringLiteral("   Запуск отклонён: ") + why + u'.');
        return false;
    };
    const QString notFound = QStringLiteral("файл не найден или не открывается");
    const QString notAFile = QStringLiteral("это не файл");
    // Reached through the program folder's own descriptors, and opened only once it is known to be a
    // file in it: opening a device or a FIFO can act by itself.
    TFolderEntry entry;
    if (!program.isEmpty())
        entry = ProgramFolderOfRun().Target(program);
    if (entry.Outside)
        return refuse(QStringLiteral("файл находится вне папки программы"));
    struct stat found {};
    if (!entry.Valid() ||
        ::fstatat(entry.Folder.Get(), entry.Name.constData(), &found, AT_SYMLINK_NOFOLLOW) != 0)
        return refuse(notFound);
    if (!S_ISREG(found.st_mode))
        return refuse(notAFile);
    const TFileDescriptor file(::openat(entry.Folder.Get(), entry.Name.constData(),
                                        O_RDONLY | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
    struct stat info {};
    if (!file.Valid() || ::fstat(file.Get(), &info) != 0)
        return refuse(notFound);
    if (!S_ISREG(info.st_mode) || info.st_dev != found.st_dev || info.st_ino != found.st_ino)
        return refuse(notAFile);
    const QString resolved = OpenedFilePath(file.Get());
    if (resolved.isEmpty())
        return refuse(notFound);

    const TOpenFileCheck check = CheckOpenFile(file.Get());
    if (!check.Read)
        return refuse(QStringLiteral("файл не читается"));
    if (check.Kind == TContentKind::Elf) {
        switch (PublisherTest(check)) {
        case TPublisherTest::NoReference:
            return refuse(
                QStringLiteral("программа обновления не подписана, программы не могут быть проверены"));
        case TPublisherTest::Unsigned:
            return refuse(QStringLiteral("подпись программы отсутствует или не действительна"));
        case TPublisherTest::OtherPublisher:
            return refuse(QStringLiteral("программа подписана другим издателем"));
        case TPublisherTest::Signed:
            break;
        }
        return ShellStartImage(file.Get(), {ShellVerbOpen, resolved, QProcess::splitCommand(param), path});
    }
    if (check.Kind == TContentKind::Script || (info.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0 ||
        resolved.endsWith(QStringLiteral(".desktop"), Qt::CaseInsensitive))
        return refuse(QStringLiteral("исполняемый файл не является подписанной программой"));
    const QString handler = QStandardPaths::findExecutable(QStringLiteral("xdg-open"));
    if (handler.isEmpty())
        return refuse(QStringLiteral("не найдена программа открытия документов xdg-open"));
    return ShellStart({ShellVerbOpen, handler, {resolved}, path});
}

bool TDownloadThread::InstallItem(const QStringList& updateList, qsizetype offset) {
    const QString& fileName = updateList[offset];
    DoLog(QStringLiteral("   Установка ") + Quoted(fileName) + u'.');
    const bool installed = InstallFile(offset, ManifestPath(fileName), updateList[offset + 2]);
    if (!installed)
        DoLog(QStringLiteral("   Ошибка установки."));
    return installed;
}

bool TDownloadThread::DeleteItem(const QStringList& deleteList, qsizetype offset) {
    const QString& fileName = deleteList[offset + 1];
    DoLog(QStringLiteral("   Удаление ") + Quoted(fileName) + u'.');
    const bool isFile = QLocale::system().toLower(deleteList[offset]) == u"file";
    // A name that leads nowhere fails as a missing file does.
    const bool deleted = RemoveEntry(
        PlaceInProgramFolder(ManifestPath(fileName), false, QStringLiteral("   Удаление отклонено")),
        !isFile);
    if (!deleted)
        DoLog(QStringLiteral("   Ошибка удаления."));
    return deleted;
}

bool TDownloadThread::DownloadFile(const QString& url, int localFile) {
    if (url.isEmpty())
        return false;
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
    http->LocalDescriptor = localFile;
    http->MaxBytes = MaxDownloadSize;
    {
        std::lock_guard lock(FHttpLock);
        FHttp = http.get();
        // An abort that came before the component was stored must still stop this download.
        if (Terminated())
            http->Interrupt();
    }
    // The download lies in the user's folder and is the user's: elevated, it is written as the user
    // writes, within the user's quota.
    const TUserFileIdentity asUser;
    bool succeeded = asUser.Held();
    try {
        if (succeeded)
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

TDownloadThread::TPublisherTest TDownloadThread::PublisherTest(const TOpenFileCheck& check) {
    if (!FPublisherLooked) {
        FPublisherLooked = true;
        FPublisher = EmbeddedSigner(PublisherReferenceFile());
    }
    if (!FPublisher)
        return TPublisherTest::NoReference;
    if (!check.Signer)
        return TPublisherTest::Unsigned;
    return X509_cmp(check.Signer.get(), FPublisher.get()) == 0 ? TPublisherTest::Signed
                                                               : TPublisherTest::OtherPublisher;
}

// A program or library is taken only with a valid signature of the running executable's publisher;
// any other file may not take the place of a program. The check reads the download once, and the
// installation later copies exactly the bytes it found.
bool TDownloadThread::SignatureTest(qsizetype offset, const QString& fileName) {
    TDownloadedFile& item = FRunFiles->Files[offset];
    const TOpenFileCheck check = CheckOpenFile(item.File.Get());
    if (!check.Read) {
        DoLog(QStringLiteral("   Не удалось прочитать загруженный файл."));
        return false;
    }
    item.Sha256 = check.Sha256;
    item.Size = check.Size;
    if (check.Kind != TContentKind::Elf) {
        if (IsExecutable(RegularFile(fileName))) {
            DoLog(NotASignedProgram);
            return false;
        }
        return true;
    }
    switch (PublisherTest(check)) {
    case TPublisherTest::NoReference:
        DoLog(QStringLiteral(
            "   Программа обновления не подписана: загруженные программы и библиотеки не могут "
            "быть проверены."));
        return false;
    case TPublisherTest::Unsigned:
        DoLog(QStringLiteral("   Подпись загруженного файла отсутствует или не действительна."));
        return false;
    case TPublisherTest::OtherPublisher:
        DoLog(QStringLiteral("   Загруженный файл подписан другим издателем."));
        return false;
    case TPublisherTest::Signed:
        break;
    }
    item.SignedProgram = true;
    return true;
}

const TProgramFolder& TDownloadThread::ProgramFolderOfRun() {
    if (!FProgramFolder)
        FProgramFolder = std::make_unique<TProgramFolder>();
    return *FProgramFolder;
}

TFolderEntry TDownloadThread::PlaceInProgramFolder(const QString& fileName, bool makeFolders,
                                                   const QString& refusal) {
    TFolderEntry entry = ProgramFolderOfRun().Entry(fileName, makeFolders);
    if (entry.Outside)
        DoLog(refusal + QStringLiteral(": путь ведёт за пределы папки программы, в ") +
              Quoted(entry.Reached) + u'.');
    return entry;
}

// From the open download into a new file beside the target, which then takes the target's name in one
// step with its mode and date: a failure leaves the old file as it was. A new file is 0644, a new
// signed program 0755; a replaced file keeps its mode, less group and other write; only a signed
// program may be or become executable. Nothing is put, and no folder made, where a link would take
// it out of the program folder: all of it happens in the folder the walk opened.
bool TDownloadThread::InstallFile(qsizetype offset, const QString& fileName, const QString& date) {
    if (!FRunFiles)
        return false;
    const auto found = FRunFiles->Files.find(offset);
    if (found == FRunFiles->Files.end())
        return false;
    const TDownloadedFile& item = found->second;
    const TFolderEntry entry = PlaceInProgramFolder(fileName, true, QStringLiteral("   Установка отклонена"));
    if (!entry.Valid())
        return false;
    const std::optional<struct stat> target = RegularFileAt(entry.Folder.Get(), entry.Name);
    // The target may have become a program since the download was checked.
    if (IsExecutable(target) && !item.SignedProgram) {
        DoLog(NotASignedProgram);
        return false;
    }
    // Never the download's own mode, nor one that lets anybody but the owner change the file.
    mode_t mode =
        target ? target->st_mode & 0777 & ~mode_t(S_IWGRP | S_IWOTH) : (item.SignedProgram ? 0755 : 0644);
    if (!item.SignedProgram)
        mode &= ~mode_t(S_IXUSR | S_IXGRP | S_IXOTH);
    const TReplaceResult result =
        ReplaceFileFrom(item.File.Get(), item.Sha256, item.Size, entry.Folder.Get(), entry.Name, mode,
                        [this, &fileName, &date](int fd) {
                            try {
                                return SetFileDateFromHttpDate(fd, fileName, date,
                                                               [this](const QString& text) { DoLog(text); });
                            } catch (const EConvertError&) {
                                return false;
                            }
                        });
    if (result == TReplaceResult::Changed)
        DoLog(QStringLiteral("   Загруженный файл изменился после проверки."));
    return result == TReplaceResult::Replaced;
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
