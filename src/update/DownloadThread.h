#pragma once
// The worker of updater mode: one run over the saved manifest "ordvikagent.xml" of the work folder
// that downloads the files to replace, runs the pre_run commands, installs the files, runs the
// post_run commands and removes what the delete section names, each phase only when every earlier
// one succeeded. Every event reaches the UI thread through Synchronize.
//
// Only the publisher's verified bytes are installed or run: downloads go into a private folder of the
// run and stay open from their check to their installation; whatever is or becomes executable has to
// be an ELF file with the running executable's publisher signature; commands start only such programs
// inside the program folder (the current folder), from the very descriptor that was checked, and hand
// documents to the desktop's handler.

#include "platform/OpenSslHandles.h"
#include "platform/Thread.h"

#include <QString>
#include <QStringList>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

// The most bytes one download may have: well above any file of the agent, and short of filling a disk.
inline constexpr qint64 DefaultMaxDownloadSize = qint64(1) << 30;

class THttpDownload;
class TProgramFolder;
struct TFolderEntry;
struct TOpenFileCheck;

// One log line, unchanged: no date-time, prefix or code.
using TDownloadLogEvent = std::function<void(TThread* Sender, const QString& Text)>;
// Percent (0 to 100) of the current step, and the step's number.
using TDownloadProgressEvent = std::function<void(TThread* Sender, int Percent, int Step)>;
// The number of steps of the run.
using TStepCountEvent = std::function<void(TThread* Sender, int Count)>;

class TDownloadThread : public TThread {
public:
    // The thread starts at once unless createSuspended; the updater window passes true.
    explicit TDownloadThread(bool createSuspended);
    // Stops a running thread (the download in progress is interrupted) and waits for it; the UI
    // thread keeps serving the thread's hand-overs meanwhile.
    ~TDownloadThread() override;

    // All raised on the UI thread; the thread waits until the handler returned.
    TNotifyEvent OnStarted;
    TDownloadLogEvent OnLog;
    TDownloadProgressEvent OnProgress;
    TStepCountEvent OnStepCount;
    TNotifyEvent OnFinished;

    // -1 not running (before and after the run), 1 running; -1 only once OnFinished has returned.
    std::atomic<int> ThreadState{-1};
    // Set before Resume.
    QString WorkFolder;
    QString ProxyAddr; // empty: no proxy
    int ProxyPort = 0;
    QString ProxyUser;
    QString ProxyPass;
    // A download that would be longer fails its item with a line that says so.
    qint64 MaxDownloadSize = DefaultMaxDownloadSize;

    // Whether every phase of the run succeeded; false until the run has ended.
    bool Succeeded() const { return FSucceeded.load(); }

    // UI thread: breaks the run off. Sets the stop flag, interrupts the download in progress and
    // writes "Обновление прервано." through OnLog directly. Does not wait.
    void AbortUpdate();

protected:
    void Execute() override;

private:
    void DoStarted();
    void DoLog(const QString& text);
    void DoProgress(int percent, int step);
    void DoStepCount(int count);
    void DoFinished();
    void SyncFinished();

    bool RunDownloadPhase(const QStringList& updateList);
    // Phases 2 to 5: the step, the header line, the percent before each item and at the end; item
    // does the work of the item at an offset of the list and says whether it succeeded.
    bool RunPhase(const QString& header, const QStringList& list, int stride,
                  const std::function<bool(qsizetype)>& item);
    bool RunCommand(const QStringList& list, qsizetype offset);
    bool StartCommand(const QString& program, const QString& param, const QString& path);
    bool InstallItem(const QStringList& updateList, qsizetype offset);
    bool DeleteItem(const QStringList& deleteList, qsizetype offset);
    bool DownloadItem(qsizetype offset, const QString& url, const QString& fileName);
    bool DownloadFile(const QString& url, int localFile);
    bool SignatureTest(qsizetype offset, const QString& fileName);
    bool InstallFile(qsizetype offset, const QString& fileName, const QString& date);
    // The entry a name of the manifest leads to inside the program folder, reached by descriptors from
    // the folder opened once a run; invalid when it leads nowhere, and after refusal's line when it
    // leads out of it.
    TFolderEntry PlaceInProgramFolder(const QString& fileName, bool makeFolders, const QString& refusal);
    // The program folder of the run, opened at its first use.
    const TProgramFolder& ProgramFolderOfRun();
    void TransferHandler(int percentDone);
    void HttpErrorHandler(int errorCode, const QString& description);
    void InterruptHttp();

    enum class TPublisherTest { Signed, NoReference, Unsigned, OtherPublisher };
    // Whether an ELF file's check found the running executable's publisher as its signer.
    TPublisherTest PublisherTest(const TOpenFileCheck& check);

    std::atomic<bool> FSucceeded{false};
    // The download in progress; guarded by FHttpLock between the worker and AbortUpdate.
    THttpDownload* FHttp = nullptr;
    std::mutex FHttpLock;
    int FCurrentStep = 0;
    // The running executable's signer, looked up at the first program or library of a run.
    bool FPublisherLooked = false;
    TX509Ptr FPublisher;
    // The private download folder of the run and the open downloads with their checks; gone once the
    // run has ended, however it ended.
    struct TRunFiles;
    std::unique_ptr<TRunFiles> FRunFiles;
    // The program folder, opened at the first command, installation or deletion of the run.
    std::unique_ptr<TProgramFolder> FProgramFolder;
};
