#pragma once
// The window of updater mode: waits until the agent has ended, installs the update with
// TDownloadThread, shows its lines and progress, and offers to start the agent again.

#include <QString>
#include <QWidget>
#include <functional>
#include <memory>

class QFrame;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;
class QTimer;
class TDownloadThread;

// The window's installing thread, or null before it is created and after FormClose; the window owns it.
extern TDownloadThread* ActiveDownloadThread;

class TUpdateForm : public QWidget {
    Q_OBJECT
public:
    // Sets WorkFolder, ProgramVersion and the four proxy fields of ProgramOptions and starts the wait.
    explicit TUpdateForm(QWidget* parent = nullptr);
    ~TUpdateForm() override;

    void Timer1Timer();
    // False keeps the window open.
    bool FormCloseQuery();
    // Appends the log block to "ordvikagent.log" in WorkFolder and destroys the thread; runs once.
    void FormClose();
    void BitBtn1Click();
    void BitBtn2Click();

    void DownloadLog(const QString& text);
    void DownloadProgress(int percent, int step);
    void DownloadStepCount(int count);
    void DownloadFinished();

    // Memo1's lines, each ended by a carriage return and a line feed.
    QString MemoText() const;
    bool ThreadStarted() const { return FThreadStarted; }
    bool UpdateFinished() const { return FUpdateFinished; }

    // Test seam for the wait: while set, it answers whether the agent has ended instead of the file
    // and process tests.
    static void SetAgentEndedTest(std::function<bool()> test);
    // Both at once: the agent's executable in the current folder opens for writing (or is this very
    // updater's image), and no running process but this one, of any user, runs that executable (or
    // the file that stood at its name when it started).
    static bool AgentEnded();

    QFrame* Panel1 = nullptr;
    QProgressBar* ProgressBar1 = nullptr; // percent of the current step
    QProgressBar* ProgressBar2 = nullptr; // step of the run
    QPushButton* BitBtn1 = nullptr;       // "Отмена", then "Закрыть"
    QPlainTextEdit* Memo1 = nullptr;
    QPushButton* BitBtn2 = nullptr; // "Запустить"
    QTimer* Timer1 = nullptr;
    int Timer1Tag = 0; // ticks of the close watch; never reset

    static constexpr int DesignWidth = 492;
    static constexpr int DesignHeight = 266;
    static constexpr int CloseWatchTicks = 100;

protected:
    void closeEvent(QCloseEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    void BuildLayout();
    void PlaceAnchored();
    void ShowWaitLine();
    void StartDownloadThread();
    void AppendLogBlock();

    bool FThreadStarted = false;
    bool FWaitMsgPending = true;
    bool FUpdateFinished = false;
    bool FClosed = false;
    qsizetype FMemoLines = 0;
    std::unique_ptr<TDownloadThread> FDownloadThread;
};
