#pragma once
// The main window's download of a document that the notification server renders as PDF on demand:
// start the rendering, ask until the file is ready, save it in the PDF folder.

#include "core/InetClient.h"

#include <QElapsedTimer>
#include <QString>
#include <atomic>
#include <functional>
#include <thread>

class QEventLoop;
class TClientCertContext;
struct TOptions;

// Scheme, host and port of UrlServer and a "/": the server the polling connects to. An address
// without a scheme ("host:port", "host:port/path/") gets "https://"; empty when no host is named.
QString PdfBaseAddress(const QString& urlServer);
// The object of a request to address: the address without its scheme and host, so "/" + the path
// and query.
QString PdfRequestObject(const QString& address);
// base + the link's folder (without a leading "/") + "pdfCheck?fid=" + id + "&receive".
QString PdfCheckAddress(const QString& base, const QString& link, const QString& id);
// A name without "\", "/", ":", control characters, "*", "?", '"', "<", ">" or "|".
bool IsPlainFileName(const QString& name);
// The header value as a signed decimal: leading blanks and a sign, digits up to the first other
// character; no digits give 0; values beyond 32 bits are clamped.
int ReadAgentTimeout(const QString& value);

// The folder of downloaded PDF files, the user's own: "ordvikagent/" in $XDG_RUNTIME_DIR, or
// "ordvikagent-<uid>/" in the temporary folder when that is not set.
QString PdfFolder();
// Creates the folder (0700) when it is missing and checks that only the user can change it: a
// directory of the user, no link, not writable by its group or others. False with one log line
// otherwise; nothing may then be deleted or created in it.
bool PreparePdfFolder(const QString& folder);
// Deletes the "*.pdf" files directly in the folder when it passes that check (one log line when it
// does not, nothing for a folder that does not exist); the folder and other files stay.
void DeletePdfFiles(const QString& folder);

// DownloadPdf with the session and connection it holds while it runs (FPdfSession, FPdfConnection).
// Runs on the UI thread; while it waits for the server, and while a request or the document is on its
// way, it keeps the event loop running, so the window stays responsive and the program can be closed
// meanwhile.
class TPdfDownloader {
public:
    // Called once per download before anything is sent: acquires the main window's client
    // certificate when none is loaded (with RunTimer paused) and returns it; nullptr: none.
    using TClientCertSource = std::function<const TClientCertContext*()>;

    // options is read at every download (UrlServer, ProgramVersion, the proxy settings).
    TPdfDownloader(const TOptions& options, TClientCertSource clientCert);
    // Must not run while DownloadPdf does: call Release() and destroy it after that call returned.
    ~TPdfDownloader();
    TPdfDownloader(const TPdfDownloader&) = delete;
    TPdfDownloader& operator=(const TPdfDownloader&) = delete;

    // The full path of the saved PDF file in folder, while it names the file this call wrote, or the
    // empty text on any failure. A call made while another one runs returns the empty text at once,
    // the folder untouched; otherwise the folder is prepared (PreparePdfFolder) and emptied of its PDF
    // files (DeletePdfFiles) before anything is asked.
    QString DownloadPdf(const QString& link, const QString& folder);

    // The exit: a running download ends at once, its transfer cancelled and ended before this
    // returns (so nothing it uses may be in use afterwards), without another request and without
    // touching the certificate again, its line written now; every later call returns the empty text.
    // The handles are closed now, or by the running call as it returns.
    void Release();
    bool Busy() const { return FBusy; }

    // Called with the line of every download that ends without a file (not while the window closes),
    // for the window to show; the line is logged as well.
    std::function<void(const QString& line)> OnFailure;

    // The longest time one download may take from its first request on, every request and wait
    // included: each request is bounded by the time left.
    int DownloadLimitMs = 300000;

private:
    enum class TWait { Done, Abandoned };
    TWait Wait(int ms);
    // How a step of the transfer ended.
    enum class TStep { Done, Failed, Abandoned };
    // Sends the open request on a helper thread, bounded by the time left, while this thread serves
    // its events; Failed leaves the code for LogFailure.
    TStep Send();
    // Runs one step of the transfer (work, whose result says whether it succeeded) on the helper
    // thread while this thread serves its events.
    TStep OnTransferThread(const std::function<bool()>& work);
    void CancelTransfer();
    qint64 TimeLeft() const;
    QString Download(const QString& link, const QString& folder);
    QString Poll(const QString& target, int agentTimeout);
    // The end of a download that an exit cut short.
    QString Abandoned();
    void LimitReached();
    // After a failed step with this code: the limit line when the time ran out.
    void EndedByTheLimit(int code);
    // Streams the answer's body into the target file; Failed has logged its line, and a file that
    // did not get the whole document is removed.
    TStep SaveBody(const QString& target);
    void CloseHandles();
    void LogInetStep(const QString& text, int code);
    // Logs a failure line and keeps it as the download's failure.
    void Failed(const QString& line);

    const TOptions& FOptions;
    TClientCertSource FClientCertSource;
    // Asked by the transfer on its own thread.
    std::atomic<bool> FCancel{false};
    TInetClient FInet;
    bool FBusy = false;
    bool FReleased = false;
    QString FFailure;
    QElapsedTimer FStarted;
    std::thread FTransfer;
    QEventLoop* FLoop = nullptr;
};
