// Peak resident memory and time of the analysis of large notification answers, each analysed in a
// process of its own with the answer in memory, against that of an empty answer: 60 MB of tiny
// elements, of comments and of processing instructions inside status, the same inside one doc and
// inside its text, 200000 items of the newer layout stored into a database file, and one element
// with 100000 attributes beside an answer of the same size with one long text.
// Usage: bench_answer_memory [folder] (default: a temporary folder in the current one).

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <cstdio>
#include <functional>
#include <sys/wait.h>
#include <unistd.h>

#include "AnswerSample.h"
#include "ProcessMemory.h"
#include "core/Database.h"
#include "core/Options.h"
#include "platform/FileDescriptor.h"
#include "polling/AnswerAnalysis.h"
#include "polling/DataThread.h"

namespace {

// One item whose doc element carries count attributes with names of their own.
QByteArray AttributesAnswer(int count) {
    QByteArray answer = "<status version=\"1\"><doc";
    for (int i = 0; i < count; ++i)
        answer += " a" + QByteArray::number(i) + "=\"\"";
    return answer + "><hid>1</hid></doc></status>";
}

// One item of the newer layout whose doc holds part count times before its end, or its text does.
QByteArray InOneItem(const QByteArray& part, int count, bool inText = false) {
    const QByteArray open = inText ? "<text>" : "", close = inText ? "</text>" : "";
    return "<status version=\"1\"><doc><hid>1</hid>" + open + part.repeated(count) + close +
           "</doc></status>";
}

// Empty elements of count names of their own, "<e0/><e1/>...".
QByteArray DistinctElements(int count) {
    QByteArray elements;
    elements.reserve(count * 10);
    for (int i = 0; i < count; ++i)
        elements += "<e" + QByteArray::number(i, 36) + "/>";
    return elements;
}

struct TCase {
    const char* Label;
    std::function<QByteArray()> Answer;
};

struct TFigures {
    double SizeMiB = 0;
    double PeakMiB = 0;
    double Seconds = 0;
    int Parsed = 0;
    int ErrorLines = 0;
};

// In the child: builds the answer, analyses it into a fresh database in folder, reports the figures.
TFigures Analyse(const TCase& c, const QString& folder) {
    TFigures figures;
    ProgramOptions.WorkFolder = folder;
    const QString path = folder + QStringLiteral("/answer.db3");
    QFile::remove(path);
    TDatabaseOpenResult opened = OpenDatabase(path);
    if (opened.Result != SQLITE_OK || !CheckDatabase(opened.Db).isEmpty())
        return figures;
    TDataThread thread(true, nullptr);
    thread.Db = opened.Db;
    thread.OnLog = [&figures](TThread*, const QString&, int code) { figures.ErrorLines += code != 0; };
    const QByteArray answer = c.Answer();
    figures.SizeMiB = answer.size() / 1048576.0;
    ResetPeakResident();
    QElapsedTimer timer;
    timer.start();
    figures.Parsed = AnalyseResponse(thread, answer);
    figures.Seconds = timer.nsecsElapsed() / 1e9;
    figures.PeakMiB = ProcessStatusKb("VmHWM") / 1024.0;
    CloseDatabase(opened.Db);
    return figures;
}

// Runs the case in a child process, so that no heap of an earlier case counts.
bool Measure(const TCase& c, const QString& folder, TFigures& figures) {
    int channel[2];
    if (::pipe(channel) != 0)
        return false;
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(channel[0]);
        QDir().mkpath(folder);
        const TFigures measured = Analyse(c, folder);
        WriteAllBytes(channel[1], &measured, sizeof measured);
        ::_exit(0);
    }
    ::close(channel[1]);
    const bool read = child > 0 && ::read(channel[0], &figures, sizeof figures) == sizeof figures;
    ::close(channel[0]);
    int status = 0;
    if (child > 0)
        ::waitpid(child, &status, 0);
    return read && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QTemporaryDir temp(QDir::currentPath() + QStringLiteral("/bench_answer_memory-XXXXXX"));
    const QString folder = argc > 1 ? QString::fromLocal8Bit(argv[1]) : temp.path();
    EnsureSerializedSqlite();
    const TCase cases[] = {
        {"empty answer", [] { return QByteArray("<status version=\"1\"/>"); }},
        {"60 MB of <a/> in status",
         [] { return "<status>" + QByteArray("<a/>").repeated(15000000) + "</status>"; }},
        {"60 MB of <!----> in status",
         [] { return "<status>" + QByteArray("<!---->").repeated(9000000) + "</status>"; }},
        {"60 MB of <?a?> in status",
         [] { return "<status>" + QByteArray("<?a?>").repeated(12600000) + "</status>"; }},
        {"60 MB of <!----> in a doc", [] { return InOneItem("<!---->", 9000000); }},
        {"60 MB of <?a?> in a doc", [] { return InOneItem("<?a?>", 12600000); }},
        {"60 MB of <a/> in a doc", [] { return InOneItem("<a/>", 15000000); }},
        {"60 MB of named <eN/> in a doc", [] { return InOneItem(DistinctElements(6600000), 1); }},
        {"60 MB of <!----> in a text", [] { return InOneItem("<!---->", 9000000, true); }},
        {"200000 items", [] { return SampleAnswer(200000); }},
        {"100000 attributes on a doc", [] { return AttributesAnswer(100000); }},
        {"one text of the same size",
         [] {
             const qsizetype size = AttributesAnswer(100000).size();
             const QByteArray frame = "<status version=\"1\"><doc><hid>1</hid><text></text></doc></status>";
             QByteArray answer = frame;
             return answer.insert(frame.indexOf("</text>"), QByteArray(size - frame.size(), 't'));
         }},
    };
    std::printf("%-30s %9s %13s %15s %9s %9s\n", "answer", "size MiB", "peak RSS MiB", "above empty MiB",
                "× size", "seconds");
    double emptyPeak = 0;
    for (const TCase& c : cases) {
        TFigures f;
        if (!Measure(c, folder + u'/' + QString::number(&c - cases), f)) {
            std::printf("%-30s the analysis did not end normally\n", c.Label);
            continue;
        }
        if (&c == cases)
            emptyPeak = f.PeakMiB;
        const double above = f.PeakMiB - emptyPeak;
        if (&c == cases)
            std::printf("%-30s %9.1f %13.1f %15s %9s %9.2f\n", c.Label, f.SizeMiB, f.PeakMiB, "-", "-",
                        f.Seconds);
        else
            std::printf("%-30s %9.1f %13.1f %15.1f %9.2f %9.2f\n", c.Label, f.SizeMiB, f.PeakMiB, above,
                        above / f.SizeMiB, f.Seconds);
        if (!f.Parsed || f.ErrorLines)
            std::printf("  (recognised %s, %d error lines)\n", f.Parsed ? "yes" : "no", f.ErrorLines);
    }
    return 0;
}
