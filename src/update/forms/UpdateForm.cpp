/*
 * Window of the installing step. A 100 ms timer first waits until the agent program has ended,
 * showing a wait line once, and then starts a TDownloadThread whose log, progress and finish
 * events feed the memo, the two bars and the buttons. While the thread runs, a close request can
 * restart the same timer as a close watch, which closes the window once the thread has ended or
 * after CloseWatchTicks ticks. FormClose appends the memo to the log file and destroys the thread;
 * ActiveDownloadThread points to that thread only while it exists.
 */
#include "update/forms/UpdateForm.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFrame>
#include <QGuiApplication>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QTimer>
#include <algorithm>
#include <cstdio>

#include "core/Log.h"
#include "core/Options.h"
#include "core/Settings.h"
#include "core/Version.h"
#include "platform/FileDescriptor.h"
#include "platform/ProcessList.h"
#include "platform/ShellStart.h"
#include "platform/UserFile.h"
#include "platform/dialogs/MessageBox.h"
#include "update/DownloadThread.h"

// Cleared by FormClose and by the destructor before the thread object is destroyed.
TDownloadThread* ActiveDownloadThread = nullptr;

namespace {

// When it is set through SetAgentEndedTest, its answer replaces the process check in AgentEnded.
std::function<bool()>& AgentEndedOverride() {
    static std::function<bool()> test;
    return test;
}

QString AgentExecutablePath() {
    return QDir::current().absoluteFilePath(AgentExecutableName);
}

// 93 equals signs and a newline frame each memo block in the log file.
const QString LogBlockRule = QString(93, u'=') + u'\n';

} // namespace

// The flags are set before the timer starts; the first tick, 100 ms later, runs the agent check.
TUpdateForm::TUpdateForm(QWidget* parent) : QWidget(parent, Qt::Window | Qt::WindowStaysOnTopHint) {
    BuildLayout();
    FThreadStarted = false;
    FWaitMsgPending = true;
    FUpdateFinished = false;
    SetupWorkFolder(ProgramOptions);
    ProgramOptions.ProgramVersion = ProgramVersionText(QStringLiteral("1.0"));
    const QString refusal = ReadProxySettings(WorkFile(QStringLiteral("ordvikagent.ini")), ProgramOptions);
    if (!refusal.isEmpty())
        DownloadLog(refusal);
    Timer1->start();
}

TUpdateForm::~TUpdateForm() {
    Timer1->stop();
    // The global is cleared only while it still points at this form's thread.
    if (ActiveDownloadThread == FDownloadThread.get())
        ActiveDownloadThread = nullptr;
    FDownloadThread.reset(); // while the memo its hand-overs write to still exists
}

void TUpdateForm::BuildLayout() {
    setWindowTitle(QStringLiteral("Веларин - обновление"));
    QFont tahoma(QStringLiteral("Tahoma"));
    tahoma.setPixelSize(13);
    setFont(tahoma);
    resize(DesignWidth, DesignHeight);

    Panel1 = new QFrame(this);
    Panel1->setFrameShape(QFrame::Panel);
    Panel1->setFrameShadow(QFrame::Sunken);

    auto makeBar = [this] {
        auto* bar = new QProgressBar(Panel1);
        bar->setRange(0, 100);
        bar->setValue(0);
        bar->setTextVisible(false);
        return bar;
    };
    ProgressBar1 = makeBar();
    ProgressBar2 = makeBar();

    BitBtn1 = new QPushButton(QStringLiteral("Отмена"), this);
    connect(BitBtn1, &QPushButton::clicked, this, &TUpdateForm::BitBtn1Click);

    Memo1 = new QPlainTextEdit(Panel1);
    Memo1->setReadOnly(true);
    Memo1->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);

    BitBtn2 = new QPushButton(QStringLiteral("Запустить"), this);
    BitBtn2->hide();
    connect(BitBtn2, &QPushButton::clicked, this, &TUpdateForm::BitBtn2Click);

    Timer1 = new QTimer(this);
    Timer1->setInterval(100);
    Timer1->setSingleShot(false);
    connect(Timer1, &QTimer::timeout, this, &TUpdateForm::Timer1Timer);

    PlaceAnchored();
    // Centred like a form placed over an owner it does not have.
    if (const QScreen* screen = QGuiApplication::primaryScreen())
        move(screen->availableGeometry().center() - rect().center());
}

// The design's anchors: the panel and the memo grow with the window, the bars keep to the bottom
// and follow the width, the buttons keep to the bottom right corner.
void TUpdateForm::PlaceAnchored() {
    // The offsets are measured from the design size: a window 100 px wider than DesignWidth widens
    // the panel, memo and bars by 100 and moves both buttons 100 to the right.
    const int dw = width() - DesignWidth;
    const int dh = height() - DesignHeight;
    Panel1->setGeometry(8, 8, 476 + dw, 219 + dh);
    Memo1->setGeometry(16, 14, 450 + dw, 148 + dh);
    ProgressBar1->setGeometry(16, 168 + dh, 450 + dw, 17);
    ProgressBar2->setGeometry(16, 191 + dh, 450 + dw, 17);
    BitBtn1->setGeometry(409 + dw, 233 + dh, 75, 26);
    BitBtn2->setGeometry(328 + dw, 233 + dh, 75, 26);
}

void TUpdateForm::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    PlaceAnchored();
}

void TUpdateForm::SetAgentEndedTest(std::function<bool()> test) {
    AgentEndedOverride() = std::move(test);
}

bool TUpdateForm::AgentEnded() {
    if (AgentEndedOverride())
        return AgentEndedOverride()();
    const QString agent = AgentExecutablePath();
    // Elevated, the updater is the agent's own file of the program folder: it keeps that file busy
    // itself and is one of its processes, so only the others count.
    QList<qint64> processes = ProcessesOfExecutable(agent);
    processes.removeAll(QCoreApplication::applicationPid());
    // True only when no process other than this one runs the agent file and either IsRunningImage
    // or CanOpenForWriting accepts it.
    return (IsRunningImage(agent) || CanOpenForWriting(agent)) && processes.isEmpty();
}

void TUpdateForm::ShowWaitLine() {
    // The wait line appears once, on the first tick that finds the agent still running.
    if (!FWaitMsgPending)
        return;
    FWaitMsgPending = false;
    DownloadLog(QStringLiteral("Ожидание закрытия программы."));
}

void TUpdateForm::Timer1Timer() {
    // The timer is stopped on every tick and restarted only on paths that want another tick, so
    // the other paths leave it stopped.
    Timer1->stop();
    if (!FThreadStarted) {
        if (!AgentEnded()) {
            ShowWaitLine();
            Timer1->start();
            return;
        }
        // Once the agent has ended the timer stays stopped, and the thread's events drive the
        // window.
        StartDownloadThread();
        return;
    }

    // The close watch.
    setEnabled(false);
    // The watch runs only after FormCloseQuery restarted the timer; the disabled window takes no
    // input meanwhile.
    if (!ActiveDownloadThread)
        return;
    // At CloseWatchTicks the window closes even while the thread runs, and FormCloseQuery lets
    // that close through; a negative thread state counts as ended.
    ++Timer1Tag;
    if (ActiveDownloadThread->ThreadState < 0)
        FThreadStarted = false;
    if (Timer1Tag >= CloseWatchTicks || !FThreadStarted) {
        FThreadStarted = false;
        close();
        return;
    }
    Timer1->start();
}

void TUpdateForm::StartDownloadThread() {
    // The thread is created suspended so every handler and setting is in place before Resume.
    FDownloadThread = std::make_unique<TDownloadThread>(true);
    ActiveDownloadThread = FDownloadThread.get();
    TDownloadThread& thread = *FDownloadThread;
    thread.OnLog = [this](TThread*, const QString& text) { DownloadLog(text); };
    thread.OnProgress = [this](TThread*, int percent, int step) { DownloadProgress(percent, step); };
    thread.OnStepCount = [this](TThread*, int count) { DownloadStepCount(count); };
    thread.OnFinished = [this](TThread*) { DownloadFinished(); };
    thread.ProxyAddr = ProgramOptions.ProxyAddr;
    thread.ProxyPort = ProgramOptions.ProxyPort;
    thread.ProxyUser = ProgramOptions.ProxyUser;
    thread.ProxyPass = ProgramOptions.ProxyPass;
    thread.WorkFolder = ProgramOptions.WorkFolder;
    thread.Resume();
    FThreadStarted = true;
}

bool TUpdateForm::FormCloseQuery() {
    TDownloadThread* thread = ActiveDownloadThread;
    // While the thread works and the update is unfinished, the user is asked; Yes aborts the
    // update and turns the buttons into Close and Start, but the window stays either way.
    if (FThreadStarted && thread && thread->ThreadState > 0 && !FUpdateFinished) {
        const auto answer =
            ShowMessageBox(this, {QStringLiteral("Вы уверены, что хотите прервать обновление?"),
                                  QStringLiteral("Выход из программы."), QMessageBox::Question,
                                  QMessageBox::Yes | QMessageBox::No});
        if (answer == QMessageBox::Yes) {
            thread->AbortUpdate();
            BitBtn1->setText(QStringLiteral("Закрыть"));
            BitBtn2->show();
            FUpdateFinished = true;
        }
        return false;
    }
    // With no thread started, or once the watch has run out, or once the thread has ended, the
    // window closes.
    if (!FThreadStarted || Timer1Tag >= CloseWatchTicks)
        return true;
    if (!thread || thread->ThreadState <= 0)
        return true;
    // A finished update whose thread still runs is aborted, and the close watch decides when the
    // window goes.
    thread->AbortUpdate();
    DownloadLog(QStringLiteral("Завершение работы программы..."));
    Timer1->setInterval(100);
    Timer1->start();
    return false;
}

void TUpdateForm::closeEvent(QCloseEvent* event) {
    // Once FClosed is set, a further close passes without the query.
    if (!FClosed && !FormCloseQuery()) {
        event->ignore();
        return;
    }
    FormClose();
    event->accept();
}

QString TUpdateForm::MemoText() const {
    // Empty when nothing was logged; otherwise every memo line ends with CR LF, the last one
    // included.
    if (FMemoLines == 0)
        return {};
    QString text;
    const QStringList lines = Memo1->toPlainText().split(u'\n');
    for (const QString& line : lines)
        text += line + QStringLiteral("\r\n");
    return text;
}

void TUpdateForm::AppendLogBlock() {
    QString refusal;
    // Opened for appending with mode 0600, so each close adds one framed block.
    const TFileDescriptor log(
        OpenUserFileForAppend(WorkFile(QStringLiteral("ordvikagent.log")), 0600, &refusal));
    if (!log.Valid()) {
        // A log that cannot be opened loses the block without a word; one that was refused says why.
        if (!refusal.isEmpty())
            std::fprintf(stderr, "%s\n", refusal.toLocal8Bit().constData());
        return;
    }
    const QByteArray block = ToAnsi(LogBlockRule + MemoText() + LogBlockRule);
    WriteAllBytes(log.Get(), block.constData(), size_t(block.size()));
}

void TUpdateForm::FormClose() {
    if (FClosed)
        return;
    FClosed = true;
    Timer1->stop(); // no tick may start an installation after the window has closed
    AppendLogBlock();
    // The global is cleared before the thread is destroyed, so no code reaches the thread through
    // it meanwhile.
    ActiveDownloadThread = nullptr;
    FDownloadThread.reset(); // a running thread is stopped and waited for
}

void TUpdateForm::BitBtn1Click() {
    close();
}

void TUpdateForm::BitBtn2Click() {
    const QString folder = QDir::currentPath();
    // The agent starts in the current folder, and the window then closes through the usual close
    // query.
    ShellStart({ShellVerbOpen, AgentExecutablePath(), {}, folder});
    close();
}

void TUpdateForm::DownloadLog(const QString& text) {
    Memo1->appendPlainText(text);
    // The line count tells MemoText whether anything was logged.
    ++FMemoLines;
}

// A position beyond the bar's range stands at its end, as the class library's bars do.
void TUpdateForm::DownloadProgress(int percent, int step) {
    ProgressBar1->setValue(std::clamp(percent, ProgressBar1->minimum(), ProgressBar1->maximum()));
    ProgressBar2->setValue(std::clamp(step, ProgressBar2->minimum(), ProgressBar2->maximum()));
}

void TUpdateForm::DownloadStepCount(int count) {
    // Only the maximum follows the step count; the minimum stays 0.
    ProgressBar2->setMaximum(count);
}

void TUpdateForm::DownloadFinished() {
    // FUpdateFinished keeps FormCloseQuery from asking the user again.
    BitBtn1->setText(QStringLiteral("Закрыть"));
    BitBtn2->show();
    FUpdateFinished = true;
}
