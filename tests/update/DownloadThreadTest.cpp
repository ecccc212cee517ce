// The installing thread over real HTTP on 127.0.0.1, real files, real commands and real threads.

#include <gtest/gtest.h>

#include "HangGuard.h"
#include "TestAccount.h"
#include "TestFiles.h"
#include "TestPki.h"
#include "TestServer.h"
#include "UpdateTestSupport.h"
#include "platform/CodeSignature.h"
#include "platform/PrivateFolder.h"
#include "update/DownloadThread.h"
#include "update/HttpDate.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include <cstdio>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

using namespace Qt::StringLiterals;

namespace {

// Two valid HTTP dates used as manifest file dates. Installed files are expected to carry
// ParseHttpDate of them as their modification time.
const QString DateA = u"Sun, 06 Nov 1994 08:49:37 GMT"_s;
const QString DateB = u"Tue, 15 Nov 2022 10:00:00 GMT"_s;
// Log lines of the run, compared verbatim. Item lines start with three blanks and the header lines
// with none.
const QString Started = u"Старт обновления."_s;
const QString Collecting = u"Сбор информации."_s;
const QString DownloadHeader = u"Загрузка обновлений:"_s;
const QString PreRunHeader = u"Запуск задач перед обновлением:"_s;
const QString InstallHeader = u"Установка обновлений:"_s;
const QString PostRunHeader = u"Запуск задач после обновления:"_s;
const QString DeleteHeader = u"Удаление файлов перед обновлением:"_s;
const QString ItemFailed = u"   Ошибка или операция прервана."_s;
const QString Succeeded = u"Обновление завершено успешно."_s;
const QString Failed = u"Обновление завершено не удачно."_s;
const QString Aborted = u"Обновление прервано."_s;
// A small system program that exits with 0. Tests make signed copies of it as needed.
const QString SampleProgram = u"/bin/true"_s;
const QString StartFailed = u"   Ошибка запуска."_s;
const QString Refused = u"   Запуск отклонён: "_s;

// TCommand becomes a run element with filename, param and path. TFileItem becomes a file of the
// update section. TDeleteItem becomes a delete item whose name chooses between file and folder
// handling.
struct TCommand {
    QString File, Param, Path;
};
struct TFileItem {
    QString FileName, Url, Date;
};
struct TDeleteItem {
    QString Name, FileName;
};

// Builds the manifest with its sections in a fixed order: pre_run, update, post_run, delete. Each
// value is HTML-escaped so quotes and '<' in parameters survive, and each file gets the constant
// name "n". Manifest({}, {}, {}, {}) yields four empty sections, which the "nothing to do" case
// expects to succeed.
QByteArray Manifest(const std::vector<TCommand>& pre, const std::vector<TFileItem>& update,
                    const std::vector<TCommand>& post, const std::vector<TDeleteItem>& del) {
    const auto value = [](const char* tag, const QString& text) {
        return u"<%1>%2</%1>"_s.arg(QString::fromLatin1(tag), text.toHtmlEscaped());
    };
    const auto commands = [&value](const std::vector<TCommand>& list) {
        QString items;
        for (const TCommand& c : list)
            items += u"<run>"_s + value("filename", c.File) + value("param", c.Param) +
                     value("path", c.Path) + u"</run>"_s;
        return items;
    };
    QString xml = u"<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<application><pre_run>"_s + commands(pre) +
                  u"</pre_run><update>"_s;
    for (const TFileItem& f : update)
        xml += u"<file>"_s + value("name", u"n"_s) + value("filename", f.FileName) + value("date", f.Date) +
               value("url", f.Url) + u"</file>"_s;
    xml += u"</update><post_run>"_s + commands(post) + u"</post_run><delete>"_s;
    for (const TDeleteItem& d : del)
        xml += u"<item>"_s + value("name", d.Name) + value("filename", d.FileName) + u"</item>"_s;
    return (xml + u"</delete></application>\n"_s).toUtf8();
}

using TProgress = std::pair<int, int>; // percent, step

// Consecutive equal reports collapsed: the transfer reports of a small file repeat the item's own.
std::vector<TProgress> Collapsed(const std::vector<TProgress>& reports) {
    std::vector<TProgress> result;
    for (const TProgress& p : reports)
        if (result.empty() || result.back() != p)
            result.push_back(p);
    return result;
}

QString Quoted(const QString& text) {
    return u'"' + text + u'"';
}

// Whole seconds only; tests check the nanoseconds separately.
time_t ModificationSeconds(const QString& path) {
    return TestFileStat(path).st_mtim.tv_sec;
}

// Permission bits together with setuid, setgid and sticky, without the file-type bits.
mode_t Mode(const QString& path) {
    return TestFileStat(path).st_mode & 07777;
}

// A file as it stands, to show that a refused run left it alone.
struct TFileState {
    bool Exists = false;
    QByteArray Bytes;
    mode_t Mode = 0;
    time_t Modified = 0;
    bool operator==(const TFileState&) const = default;
};
// A file that cannot be opened counts as absent, with every other field zero, so a missing file
// equals a missing file.
TFileState StateOf(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return {true, file.readAll(), Mode(path), ModificationSeconds(path)};
}

} // namespace

// Runs in the program folder that TInProgramFolder makes current, with a work folder "work" inside
// it. It adds an HTTP test server and a signed copy of a system program registered as the
// publisher reference, against which downloaded and started programs are checked.
class DownloadThread : public TInProgramFolder {
protected:
    void SetUp() override {
        TInProgramFolder::SetUp();
        FWorkFolder = QDir::current().filePath(u"work"_s);
        ASSERT_TRUE(QDir().mkdir(FWorkFolder));
        FServer.Http().Get(R"(/files/(.+))",
                           [this](const httplib::Request& request, httplib::Response& response) {
                               std::lock_guard lock(FFilesLock);
                               const auto found = FFiles.find(request.matches[1].str());
                               if (found == FFiles.end()) {
                                   response.status = 404;
                                   return;
                               }
                               response.set_content(found->second.toStdString(), "application/octet-stream");
                           });
        // Half of the announced body, then nothing until the server stops.
        FServer.Http().Get("/stall", [this](const httplib::Request&, httplib::Response& response) {
            // Announces 2000 bytes and sends 1000 on the first call. The next call blocks until
            // the server stops, for at most 30 s, then ends the response, so a download stays at
            // 50 percent until it is aborted.
            response.set_content_provider(2000, "application/octet-stream",
                                          [this](size_t offset, size_t, httplib::DataSink& sink) {
                                              if (offset == 0)
                                                  return sink.write(std::string(1000, 's').data(), 1000);
                                              FServer.WaitForStop(30000);
                                              return false;
                                          });
        });
        ASSERT_TRUE(FServer.Start());
        // This test program carries no signature: a signed copy stands in for the running image.
        ASSERT_TRUE(FOutside.isValid());
        // The reference lies outside the program folder, so it is never one of the files under
        // test.
        FReference = Signed(SampleProgram, FOutside.filePath(u"running"_s), u"client"_s);
        SetPublisherReferenceFile(FReference);
    }

    void TearDown() override {
        // Destroying the thread first ends any run still going before the reference is cleared and
        // the base class removes the program folder.
        delete FThread.release();
        SetPublisherReferenceFile({});
        TInProgramFolder::TearDown();
    }

    // Can be called while the server is running; the same lock guards the handler's lookup.
    void Serve(const std::string& name, const QByteArray& bytes) {
        std::lock_guard lock(FFilesLock);
        FFiles[name] = bytes;
    }
    QString Url(const QString& name) const { return FServer.Url(u"files/"_s + name); }

    void WriteManifest(const QByteArray& manifest) {
        // The manifest always sits in the work folder, under the name the thread reads.
        ASSERT_TRUE(WriteTestFile(FWorkFolder + u"/ordvikagent.xml"_s, manifest));
    }

    TDownloadThread& MakeThread() {
        // Replaces any earlier thread and clears the recorded events. FStartedEvents is not
        // cleared and counts across all threads of one test. Every callback checks that it runs on
        // the UI thread and comes from this object. It compares against FRaw because FThread may
        // already be released while the last callbacks arrive.
        FThread = std::make_unique<TDownloadThread>(true);
        FRaw = FThread.get();
        TDownloadThread& thread = *FThread;
        FLines.clear();
        FProgress.clear();
        FStepCounts.clear();
        FFinished = 0;
        thread.OnStarted = [this](TThread*) { ++FStartedEvents; };
        thread.OnLog = [this](TThread* sender, const QString& text) {
            EXPECT_EQ(sender, FRaw);
            EXPECT_TRUE(TThread::IsUiThread());
            FLines << text;
        };
        thread.OnProgress = [this](TThread* sender, int percent, int step) {
            EXPECT_EQ(sender, FRaw);
            EXPECT_TRUE(TThread::IsUiThread());
            FProgress.emplace_back(percent, step);
        };
        thread.OnStepCount = [this](TThread*, int count) {
            EXPECT_TRUE(TThread::IsUiThread());
            FStepCounts.push_back(count);
        };
        thread.OnFinished = [this](TThread* sender) {
            EXPECT_EQ(sender, FRaw);
            EXPECT_TRUE(TThread::IsUiThread());
            // The thread waits in the hand-over, so it still reports that it runs.
            EXPECT_EQ(FRaw->ThreadState, 1);
            ++FFinished;
        };
        thread.WorkFolder = FWorkFolder;
        return thread;
    }

    // Starts the thread and serves its hand-overs until it has ended.
    bool Run(TDownloadThread& thread) {
        // Resume starts the work. WaitForEnd keeps processing events, which is how the thread's
        // hand-overs to the UI thread get served.
        thread.Resume();
        return WaitForEnd(thread);
    }
    static bool WaitForEnd(TDownloadThread& thread) {
        // True only if Finished turns true within HangGuardMs and the state is back at -1, the
        // value it had before Resume.
        return QTest::qWaitFor([&thread] { return thread.Finished(); }, HangGuardMs) &&
               thread.ThreadState == -1;
    }

    // The first half of the stalled body arrives as a report of 50 percent of the first step.
    bool WaitForHalfOfTheStall() {
        return QTest::qWaitFor(
            [this] {
                // The stall is the only transfer running, so {50, 1} means 1000 of its 2000 bytes
                // have arrived.
                return std::find(FProgress.begin(), FProgress.end(), TProgress{50, 1}) != FProgress.end();
            },
            HangGuardMs);
    }

    // A copy of a system program at path signed by the certificate and key named (client: the
    // publisher); path may lie in the program folder (the current folder) or elsewhere.
    static QString Signed(const QString& source, const QString& path, const QString& by) {
        // The signing pair is loaded from the test PKI by name. A failed load or signature is
        // recorded as a test failure, and the path is still returned so callers go on.
        const auto context = LoadPemClientCert(TestPkiFile(by + u".pem"_s), TestPkiFile(by + u".key"_s));
        EXPECT_TRUE(context);
        // Creates the parent folder first, so paths such as tools/... can be signed into directly.
        QDir().mkpath(QFileInfo(path).absolutePath());
        QString error;
        EXPECT_TRUE(context && SignFile(source, context->Certificate(), context->PrivateKey(), path, &error))
            << error.toStdString();
        return path;
    }
    // The publisher's touch in the program folder, for commands that leave a mark.
    static QString Touch() {
        // Signed once per program folder; later calls reuse the file. The relative path resolves
        // in the current program folder.
        if (!QFile::exists(u"tools/touch"_s))
            Signed(u"/usr/bin/touch"_s, u"tools/touch"_s, u"client"_s);
        return u"tools/touch"_s;
    }
    // The private download folders left in the work folder.
    QStringList RunFolders() const {
        // Hidden and system entries are included, so links and special files with the prefix are
        // listed as well.
        return QDir(FWorkFolder).entryList({u"update.*"_s}, QDir::AllEntries | QDir::Hidden | QDir::System);
    }

    static QByteArray Bytes(const QString& path) {
        QFile file(path);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

    QString FWorkFolder;
    QTemporaryDir FOutside; // outside the program folder
    QString FReference;
    TTestServer FServer;
    // Guards FFiles between the test thread and the server's threads.
    std::mutex FFilesLock;
    std::map<std::string, QByteArray> FFiles;
    std::unique_ptr<TDownloadThread> FThread;
    // Kept apart from FThread so the callbacks can still compare the sender after release.
    TDownloadThread* FRaw = nullptr; // stays valid while the thread object is being destroyed
    QStringList FLines;
    std::vector<TProgress> FProgress;
    std::vector<int> FStepCounts;
    // Counts starts across every thread made in one test.
    int FStartedEvents = 0;
    int FFinished = 0;
};

TEST_F(DownloadThread, RunsTheFivePhasesInOrder) {
    Serve("a.txt", "first file");
    Serve("b.dat", "second file");
    ASSERT_TRUE(WriteTestFile(u"old.txt"_s));
    ASSERT_TRUE(QDir().mkdir(u"emptydir"_s));
    // A signed shell inside the program folder, which the checks accept as a program of the
    // publisher.
    const QString shell = Signed(u"/bin/sh"_s, u"tools/sh"_s, u"client"_s);
    // pre_run copies the second download, so it runs after the downloads; post_run gets a parameter
    // text that only a shell would turn into a second command.
    const TCommand pre{shell, u"-c \"cat update.*/download3.tmp > ../pre-copy\""_s, FWorkFolder};
    const TCommand post{Touch(), u"\"post marker\" $(touch injected)"_s, u""_s};
    // Two downloads, one into a subfolder that does not exist yet, and two deletes, one of a file
    // and one of an empty folder.
    WriteManifest(Manifest({pre},
                           {{u"a.txt"_s, Url(u"a.txt"_s), DateA}, {u"sub/b.dat"_s, Url(u"b.dat"_s), DateB}},
                           {post}, {{u"File"_s, u"old.txt"_s}, {u"folder"_s, u"emptydir"_s}}));

    TDownloadThread& thread = MakeThread();
    // -1 before Resume, the same value WaitForEnd expects once the run is over.
    EXPECT_EQ(thread.ThreadState, -1);
    ASSERT_TRUE(Run(thread));

    // Downloads precede pre_run and the delete phase comes last. Each command line quotes the file
    // and parameter exactly as written, followed by the working folder.
    EXPECT_EQ(
        FLines,
        QStringList(
            {Started, Collecting, DownloadHeader, u"   Загрузка "_s + Quoted(Url(u"a.txt"_s)) + u'.',
             u"   Загрузка "_s + Quoted(Url(u"b.dat"_s)) + u'.', PreRunHeader,
             u"   Запуск \"tools/sh -c \"cat update.*/download3.tmp > ../pre-copy\"\" c рабочей папкой "_s +
                 Quoted(FWorkFolder) + u'.',
             InstallHeader, u"   Установка \"a.txt\"."_s, u"   Установка \"sub/b.dat\"."_s, PostRunHeader,
             u"   Запуск \"tools/touch \"post marker\" $(touch injected)\" c рабочей папкой \"\"."_s,
             DeleteHeader, u"   Удаление \"old.txt\"."_s, u"   Удаление \"emptydir\"."_s, Succeeded}));
    EXPECT_TRUE(thread.Succeeded());
    EXPECT_EQ(FStartedEvents, 1);
    EXPECT_EQ(FFinished, 1);
    // The step count is announced once, before the phases.
    EXPECT_EQ(FStepCounts, std::vector<int>{7});
    const std::vector<TProgress> expected{{100, 1}, {0, 1},   {100, 1}, {0, 2},  {100, 2}, {100, 3},
                                          {0, 4},   {100, 4}, {0, 5},   {50, 5}, {100, 5}, {0, 6},
                                          {100, 6}, {0, 7},   {50, 7},  {100, 7}};
    // Collapsed because a small file's transfer reports repeat the item's own reports.
    EXPECT_EQ(Collapsed(FProgress), expected);

    EXPECT_EQ(Bytes(u"a.txt"_s), "first file");
    EXPECT_EQ(Bytes(u"sub/b.dat"_s), "second file");
    // The pre_run command already saw the third download in the run folder, so commands run after
    // the downloads and before installation.
    EXPECT_EQ(Bytes(u"pre-copy"_s), "second file");
    EXPECT_EQ(ModificationSeconds(u"a.txt"_s), ParseHttpDate(DateA).toSecsSinceEpoch());
    EXPECT_EQ(ModificationSeconds(u"sub/b.dat"_s), ParseHttpDate(DateB).toSecsSinceEpoch());
    // The time comes from the whole-second manifest date, so nanoseconds are 0.
    EXPECT_EQ(TestFileStat(u"a.txt"_s).st_mtim.tv_nsec, 0);
    // A non-program is installed without any execute bit.
    EXPECT_EQ(Mode(u"a.txt"_s) & 0111, 0u);
    // The run's private download folders are gone once the run has ended.
    EXPECT_TRUE(RunFolders().isEmpty());
    EXPECT_FALSE(QFile::exists(u"old.txt"_s));
    EXPECT_FALSE(QFileInfo::exists(u"emptydir"_s));
    // The command is not waited for; it has had its pause of a second already.
    EXPECT_TRUE(QTest::qWaitFor([] { return QFile::exists(u"post marker"_s); }, HangGuardMs));
    // The parameter is split into arguments without a shell, so "$(touch" becomes a file name and
    // no "injected" file is ever made.
    EXPECT_TRUE(QFile::exists(u"$(touch"_s));
    EXPECT_FALSE(QFile::exists(u"injected"_s));
}

TEST_F(DownloadThread, AFailedDownloadStopsTheRunBeforeAnyCommandOrInstallation) {
    Serve("a.txt", "first file");
    ASSERT_TRUE(WriteTestFile(u"old.txt"_s));
    // Markers from pre_run and post_run show whether any command ran.
    WriteManifest(Manifest({{Touch(), u"pre.marker"_s, u""_s}},
                           {{u"gone.txt"_s, Url(u"gone.txt"_s), DateA}, {u"a.txt"_s, Url(u"a.txt"_s), DateA}},
                           {{Touch(), u"post.marker"_s, u""_s}}, {{u"file"_s, u"old.txt"_s}}));
    TDownloadThread& thread = MakeThread();
    ASSERT_TRUE(Run(thread));

    // After the 404 the remaining download is still fetched, then the run ends at once, with no
    // pre_run header.
    EXPECT_EQ(FLines, QStringList({Started, Collecting, DownloadHeader,
                                   u"   Загрузка "_s + Quoted(Url(u"gone.txt"_s)) + u'.',
                                   u"   Ошибка HTTP: 404 Not Found. 404"_s, ItemFailed,
                                   u"   Загрузка "_s + Quoted(Url(u"a.txt"_s)) + u'.', Failed}));
    EXPECT_FALSE(thread.Succeeded());
    EXPECT_EQ(FStepCounts, std::vector<int>{7});
    // The remaining file is still fetched; the downloads go with their folder at the end of the run.
    EXPECT_TRUE(RunFolders().isEmpty());
    // Only the manifest is left in the work folder.
    EXPECT_EQ(QDir(FWorkFolder).entryList(QDir::AllEntries | QDir::NoDotAndDotDot),
              QStringList{u"ordvikagent.xml"_s});
    EXPECT_FALSE(QFile::exists(u"a.txt"_s));
    EXPECT_FALSE(QFile::exists(u"gone.txt"_s));
    EXPECT_TRUE(QFile::exists(u"old.txt"_s));
    EXPECT_FALSE(QFile::exists(u"pre.marker"_s));
    EXPECT_FALSE(QFile::exists(u"post.marker"_s));
}

// Whatever is or becomes executable has to be an ELF file with the running executable's publisher
// signature; anything else may only be installed as a file that cannot run.
TEST_F(DownloadThread, OnlyThePublishersProgramsAreInstalledAsPrograms) {
    const QString good = Signed(SampleProgram, FOutside.filePath(u"good"_s), u"client"_s);
    QByteArray tampered = Bytes(good);
    // One bit flipped at offset 200 of a signed copy, which must invalidate its signature.
    tampered[200] = char(tampered[200] ^ 0x01);
    Serve("good", Bytes(good));
    // Signed with the server key, that is by another publisher.
    Serve("other", Bytes(Signed(SampleProgram, FOutside.filePath(u"other"_s), u"server"_s)));
    Serve("unsigned", Bytes(SampleProgram));
    Serve("tampered", tampered);
    Serve("script", "#!/bin/sh\necho replaced\n");
    Serve("notes.txt", "plain text");
    const QString invalid = u"   Подпись загруженного файла отсутствует или не действительна."_s;
    const QString otherPublisher = u"   Загруженный файл подписан другим издателем."_s;
    const QString notAProgram = u"   Файл заменил бы программу, но сам не является подписанной программой."_s;
    const QString noReference =
        u"   Программа обновления не подписана: загруженные программы и библиотеки не могут быть проверены."_s;
    const QByteArray oldAgent = "old agent";
    // The old agent gets a known mode so the test can check that a replacement keeps it.
    const mode_t agentMode = 0750;

    struct TItem {
        const char* Served;
        QString Target;  // "ordvikagent" stands there as an executable of the old version
        bool Executable; // once installed
    };
    struct TCase {
        const char* Name;
        std::vector<TItem> Items;
        QStringList Reasons; // the line before the failure line of each failing file
        bool UnsignedRunningImage = false;
    };
    const TCase cases[] = {
        {"signed program replacing the agent", {{"good", u"ordvikagent"_s, true}}, {}},
        {"signed program under a new name", {{"good", u"bin/tool"_s, true}}, {}},
        {"script under a new name", {{"script", u"bin/tool.sh"_s, false}}, {}},
        {"unsigned program", {{"unsigned", u"ordvikagent"_s, false}}, {invalid}},
        {"program of another publisher", {{"other", u"ordvikagent"_s, false}}, {otherPublisher}},
        {"signed program changed by one byte", {{"tampered", u"bin/tool"_s, false}}, {invalid}},
        {"script for the agent", {{"script", u"ordvikagent"_s, false}}, {notAProgram}},
        {"text for the agent", {{"notes.txt", u"ordvikagent"_s, false}}, {notAProgram}},
        {"one bad among good files",
         {{"notes.txt", u"notes.txt"_s, false},
          {"good", u"bin/tool"_s, true},
          {"other", u"bin/other"_s, false}},
         {otherPublisher}},
        {"running image unsigned", {{"good", u"ordvikagent"_s, true}}, {noReference}, true},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        QDir(u"bin"_s).removeRecursively();
        QFile::remove(u"notes.txt"_s);
        QFile::remove(u"pre.marker"_s);
        QFile::remove(u"ordvikagent"_s);
        // Rewritten for each case with the same bytes, mode and zero times, so StateOf shows any
        // change, even a touched mtime.
        ASSERT_TRUE(WriteTestFile(u"ordvikagent"_s, oldAgent));
        ASSERT_TRUE(::chmod("ordvikagent", agentMode) == 0);
        ASSERT_TRUE(SetTestFileTimes(u"ordvikagent"_s, {0, 0}, {0, 0}));
        // In the last case the reference is an unsigned program, so no downloaded program can be
        // verified.
        SetPublisherReferenceFile(c.UnsignedRunningImage ? SampleProgram : FReference);
        std::vector<TFileItem> items;
        std::vector<TFileState> before;
        for (const TItem& item : c.Items) {
            items.push_back({item.Target, Url(QString::fromLatin1(item.Served)), DateA});
            before.push_back(StateOf(item.Target));
        }
        // pre_run runs only after every download has been checked, so its marker shows whether the
        // run got past verification.
        WriteManifest(Manifest({{Touch(), u"pre.marker"_s, u""_s}}, items, {}, {}));
        TDownloadThread& thread = MakeThread();
        ASSERT_TRUE(Run(thread));

        const bool shouldPass = c.Reasons.isEmpty();
        EXPECT_EQ(thread.Succeeded(), shouldPass) << FLines.join(u'\n').toStdString();
        QStringList failures;
        // Takes the line just before each failure line, which names the reason.
        for (qsizetype i = 1; i < FLines.size(); ++i)
            if (FLines[i] == ItemFailed)
                failures << FLines[i - 1];
        EXPECT_EQ(failures, c.Reasons);
        EXPECT_TRUE(RunFolders().isEmpty());
        for (size_t i = 0; i < c.Items.size(); ++i) {
            const TItem& item = c.Items[i];
            SCOPED_TRACE(item.Target.toStdString());
            if (!shouldPass) {
                // In a refused run every target keeps its earlier state, including the good items
                // of the mixed case.
                EXPECT_TRUE(StateOf(item.Target) == before[i]) << "a refused run changes nothing";
                continue;
            }
            EXPECT_EQ(Bytes(item.Target), FFiles[item.Served]);
            // Whether any execute bit is set must match the case's expectation.
            EXPECT_EQ((Mode(item.Target) & 0111) != 0, item.Executable);
            if (item.Target == u"ordvikagent"_s) {
                EXPECT_EQ(Mode(item.Target), agentMode) << "a replaced file keeps its mode";
            }
            if (item.Executable) {
                // Running the installed program proves it is intact and exits with 0.
                EXPECT_EQ(QProcess::execute(QDir::current().filePath(item.Target), {}), 0);
            }
        }
        if (shouldPass) {
            EXPECT_TRUE(QTest::qWaitFor([] { return QFile::exists(u"pre.marker"_s); }, HangGuardMs));
        } else {
            // With no command expected, the test waits 200 ms before checking that nothing left
            // its marker.
            QTest::qWait(200);
            EXPECT_FALSE(QFile::exists(u"pre.marker"_s)) << "no command runs";
        }
    }
}

// A command starts only a program of the publisher inside the program folder, with its argument list;
// everything else is refused with its reason and starts nothing.
TEST_F(DownloadThread, CommandsStartOnlyThePublishersProgramsInsideTheProgramFolder) {
    // The other-publisher program, the unsigned copy, the link to a system shell, the script and
    // the desktop entry are all placed under tools.
    Signed(u"/usr/bin/touch"_s, u"tools/other-touch"_s, u"server"_s);
    ASSERT_TRUE(QFile::copy(u"/usr/bin/touch"_s, u"tools/unsigned-touch"_s));
    ASSERT_TRUE(QFile::link(u"/bin/sh"_s, u"tools/link-to-sh"_s));
    ASSERT_TRUE(WriteTestFile(u"tools/run.sh"_s, "#!/bin/sh\ntouch script.marker\n"));
    ASSERT_TRUE(::chmod("tools/run.sh", 0755) == 0);
    ASSERT_TRUE(WriteTestFile(u"tools/Ярлык.desktop"_s, "[Desktop Entry]\nExec=touch desktop.marker\n"));
    struct TCase {
        QString File;
        QString Param;
        QString Reason; // empty: the program starts
    };
    // Each refused case is tried before the one good command at the end. Refusals do not stop the
    // commands that follow.
    const TCase cases[] = {
        {u"tools/link-to-sh"_s, u"-c \"touch link.marker\""_s, u"файл находится вне папки программы"_s},
        {u"tools/unsigned-touch"_s, u"unsigned.marker"_s,
         u"подпись программы отсутствует или не действительна"_s},
        {u"tools/other-touch"_s, u"other.marker"_s, u"программа подписана другим издателем"_s},
        {u"tools/run.sh"_s, u""_s, u"исполняемый файл не является подписанной программой"_s},
        {u"tools/Ярлык.desktop"_s, u""_s, u"исполняемый файл не является подписанной программой"_s},
        {u"tools"_s, u""_s, u"это не файл"_s},
        {u"no-such-program"_s, u""_s, u"файл не найден или не открывается"_s},
        {Touch(), u"\"signed marker\" second"_s, {}},
    };
    std::vector<TCommand> commands;
    QStringList expected{PreRunHeader};
    for (const TCase& c : cases) {
        commands.push_back({c.File, c.Param, u""_s});
        // An empty parameter still leaves the blank before the closing quote.
        expected << u"   Запуск "_s + Quoted(c.File + u' ' + c.Param) + u" c рабочей папкой \"\"."_s;
        if (!c.Reason.isEmpty())
            expected << Refused + c.Reason + u'.' << StartFailed;
    }
    // The run fails because at least one command did not start.
    expected << Failed;
    WriteManifest(Manifest(commands, {}, {}, {}));
    TDownloadThread& thread = MakeThread();
    ASSERT_TRUE(Run(thread));

    // Skips the started and collecting lines. No downloads come first, so the pre_run header
    // follows directly.
    EXPECT_EQ(FLines.mid(2), expected);
    EXPECT_TRUE(QTest::qWaitFor([] { return QFile::exists(u"signed marker"_s); }, HangGuardMs));
    // A second file named "second" shows the quoted phrase stayed one argument and the rest became
    // another.
    EXPECT_TRUE(QFile::exists(u"second"_s));
    // A 300 ms grace period so that any wrongly started refused program would have left its
    // marker.
    QTest::qWait(300);
    const QStringList marks = QDir().entryList({u"*.marker"_s}, QDir::Files);
    EXPECT_TRUE(marks.isEmpty()) << marks.join(u' ').toStdString();
}

// A command named outside the program folder is refused before anything is opened: by its name when
// the manifest is read (the run then starts nothing), by the link it ends in when it is started. A
// FIFO, a device or a file of the system's there could act or hang on being opened.
TEST_F(DownloadThread, ACommandOutsideTheProgramFolderIsRefusedUnopened) {
    const QString fifo = FOutside.filePath(u"fifo"_s);
    const QString device = FOutside.filePath(u"device"_s);
    const QString file = Signed(u"/usr/bin/touch"_s, FOutside.filePath(u"touch"_s), u"client"_s);
    ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    QStringList targets{fifo, file};
    // A device of its own, a copy of /dev/null: only what opens this entry is seen.
    if (::mknod(QFile::encodeName(device).constData(), S_IFCHR | 0600, makedev(1, 3)) == 0)
        targets << device;
    QDir().mkpath(u"tools"_s);
    QStringList links;
    for (const QString& target : targets) {
        // One link per target inside tools, named after the target.
        links << u"tools/"_s + QFileInfo(target).fileName();
        ASSERT_TRUE(QFile::link(target, links.back()));
    }
    const QString outsideLine = u"Имя файла \"%1\" выходит за пределы папки программы."_s;
    const QString refusedLine = Refused + u"файл находится вне папки программы."_s;
    struct TCase {
        const char* Name;
        QStringList Programs;
        QStringList Lines; // after the collecting line, up to the run's end
    };
    // By name: each absolute target is refused when the manifest is read, with its own line. No
    // pre_run header is logged and no command starts.
    TCase byName{"by name", {}, {}};
    for (const QString& target : targets) {
        byName.Programs << target;
        byName.Lines << outsideLine.arg(target);
    }
    // A relative name that climbs out of the program folder through "..".
    const QString upward = u"../"_s + QFileInfo(FOutside.path()).fileName() + u"/touch"_s;
    byName.Programs << upward;
    byName.Lines << outsideLine.arg(upward) << Failed;
    // Through a link: the names lie inside, so each command is logged and then refused when it is
    // resolved at start.
    TCase byLink{"through a link inside", links, {PreRunHeader}};
    for (const QString& link : links)
        byLink.Lines << u"   Запуск \""_s + link + u" \" c рабочей папкой \"\"."_s << refusedLine
                     << StartFailed;
    byLink.Lines << Failed;
    for (const TCase& c : {byName, byLink}) {
        SCOPED_TRACE(c.Name);
        std::vector<TCommand> commands;
        for (const QString& program : c.Programs)
            commands.push_back({program, u""_s, u""_s});
        WriteManifest(Manifest(commands, {}, {}, {}));
        // Records any opening of the targets during the run; it must stay empty in both cases.
        TOpenWatch watch(targets);
        TDownloadThread& thread = MakeThread();
        ASSERT_TRUE(Run(thread));

        EXPECT_EQ(FLines.mid(2), c.Lines);
        EXPECT_EQ(watch.Touched(), QStringList());
    }
}

// Absolute names inside the program folder, and names whose ".." stays inside it, name its files for
// every kind of item.
TEST_F(DownloadThread, AbsoluteNamesInsideTheProgramFolderServeEveryKindOfItem) {
    const QString folder = QDir::currentPath();
    Serve("new.txt", "new file");
    ASSERT_TRUE(QDir().mkdir(u"sub"_s));
    ASSERT_TRUE(WriteTestFile(u"sub/old.txt"_s));
    // pre_run uses an absolute name inside the folder, and post_run a relative one whose ".."
    // stays inside.
    WriteManifest(Manifest({{folder + u'/' + Touch(), u"pre.marker"_s, u""_s}},
                           {{folder + u"/sub/new.txt"_s, Url(u"new.txt"_s), DateA}},
                           {{u"sub/../"_s + Touch(), u"post.marker"_s, u""_s}},
                           {{u"file"_s, folder + u"/sub/../sub/old.txt"_s}}));
    TDownloadThread& thread = MakeThread();
    ASSERT_TRUE(Run(thread));

    ASSERT_TRUE(thread.Succeeded()) << FLines.join(u'\n').toStdString();
    EXPECT_EQ(Bytes(u"sub/new.txt"_s), "new file");
    EXPECT_FALSE(QFile::exists(u"sub/old.txt"_s));
    EXPECT_TRUE(QTest::qWaitFor([] { return QFile::exists(u"pre.marker"_s); }, HangGuardMs));
    EXPECT_TRUE(QTest::qWaitFor([] { return QFile::exists(u"post.marker"_s); }, HangGuardMs));
}

// A document, here one the update has just installed, is opened by the desktop's handler.
TEST_F(DownloadThread, ADocumentCommandGoesToTheDesktopsHandler) {
    QTemporaryDir handlerFolder;
    const QString report = handlerFolder.filePath(u"opened"_s);
    // The fake handler writes its arguments to a .part file and renames it, so the report never
    // appears half written.
    ASSERT_TRUE(WriteTestFile(handlerFolder.filePath(u"xdg-open"_s),
                              "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + QFile::encodeName(report) +
                                  ".part'\nmv '" + QFile::encodeName(report) + ".part' '" +
                                  QFile::encodeName(report) + "'\n"));
    ASSERT_TRUE(::chmod(QFile::encodeName(handlerFolder.filePath(u"xdg-open"_s)).constData(), 0755) == 0);
    const QByteArray oldPath = qgetenv("PATH");
    // The fake handler's folder is put first in PATH, so it is found before any real one.
    qputenv("PATH", QFile::encodeName(handlerFolder.path()) + ':' + oldPath);
    Serve("readme.txt", "новый текст");
    WriteManifest(Manifest({}, {{u"docs/readme.txt"_s, Url(u"readme.txt"_s), DateA}},
                           {{u"docs/readme.txt"_s, u""_s, u""_s}}, {}));
    TDownloadThread& thread = MakeThread();
    const bool ran = Run(thread);
    // PATH is restored before any assertion, so a failure cannot leave it changed.
    qputenv("PATH", oldPath);
    ASSERT_TRUE(ran);

    EXPECT_TRUE(thread.Succeeded()) << FLines.join(u'\n').toStdString();
    ASSERT_TRUE(QTest::qWaitFor([&] { return QFile::exists(report); }, HangGuardMs));
    // The handler gets one argument, the canonical absolute path of the installed document.
    EXPECT_EQ(Bytes(report), QFile::encodeName(QFileInfo(u"docs/readme.txt"_s).canonicalFilePath()) + '\n');
}

// A helper that the manifest runs before the installation cannot change what is installed: only the
// verified bytes are, or nothing.
TEST_F(DownloadThread, ADownloadSwappedAfterItsCheckIsNotInstalled) {
    const QString good = Signed(SampleProgram, FOutside.filePath(u"good"_s), u"client"_s);
    const QString other = Signed(u"/usr/bin/touch"_s, FOutside.filePath(u"other"_s), u"client"_s);
    // The verified download is a program signed by the publisher; the swap brings in another
    // signed program.
    Serve("ordvikagent", Bytes(good));
    const QString shell = Signed(u"/bin/sh"_s, u"tools/sh"_s, u"client"_s);
    struct TCase {
        const char* Name;
        QString Swap; // run in the work folder on every download of the run
        bool Installed;
    };
    const TCase cases[] = {
        {"a new file put at the download's name", u"cat '%1' > $f.new && mv -f $f.new $f"_s.arg(other), true},
        {"the download written over", u"cat '%1' > $f"_s.arg(other), false},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        QFile::remove(u"swapped"_s);
        QFile::remove(u"ordvikagent"_s);
        ASSERT_TRUE(WriteTestFile(u"ordvikagent"_s, "old agent"));
        ASSERT_TRUE(::chmod("ordvikagent", 0755) == 0);
        ASSERT_TRUE(SetTestFileTimes(u"ordvikagent"_s, {0, 0}, {0, 0}));
        const TFileState before = StateOf(u"ordvikagent"_s);
        // Every download the helper can find in the work folder, which lies in the program folder here.
        const QString script =
            u"for f in download*.tmp */download*.tmp; do [ -e $f ] || continue; %1; done; touch ../swapped"_s
                .arg(c.Swap);
        // The shell runs with the work folder as its working folder, so the globs are relative to
        // it.
        WriteManifest(Manifest({{shell, u"-c \""_s + script + u'"', FWorkFolder}},
                               {{u"ordvikagent"_s, Url(u"ordvikagent"_s), DateA}}, {}, {}));
        TDownloadThread& thread = MakeThread();
        ASSERT_TRUE(Run(thread));

        EXPECT_TRUE(QFile::exists(u"swapped"_s)) << "the helper ran before the installation";
        EXPECT_EQ(thread.Succeeded(), c.Installed) << FLines.join(u'\n').toStdString();
        if (c.Installed) {
            EXPECT_EQ(Bytes(u"ordvikagent"_s), Bytes(good));
        } else {
            // Logged when the downloaded file no longer matches what was checked.
            EXPECT_TRUE(FLines.contains(u"   Загруженный файл изменился после проверки."_s));
            EXPECT_TRUE(StateOf(u"ordvikagent"_s) == before);
        }
        EXPECT_TRUE(RunFolders().isEmpty());
    }
}

TEST_F(DownloadThread, AbortDuringASlowDownloadInterruptsItAndRunsNothingMore) {
    // A pre_run marker that must never appear, since the run is aborted during its download.
    WriteManifest(Manifest({{Touch(), u"pre.marker"_s, u""_s}},
                           {{u"slow.bin"_s, FServer.Url(u"stall"_s), DateA}}, {}, {}));
    TDownloadThread& thread = MakeThread();
    thread.Resume();
    ASSERT_TRUE(WaitForHalfOfTheStall());
    // 1 while the run is in progress.
    EXPECT_EQ(thread.ThreadState, 1);
    thread.AbortUpdate();
    // AbortUpdate logs Aborted right away, before the transfer has noticed.
    EXPECT_EQ(FLines.last(), Aborted);
    // After the abort no further progress may be reported.
    const size_t progressAtAbort = FProgress.size();
    // Well before the server's 30 s stall ends.
    ASSERT_TRUE(QTest::qWaitFor([&thread] { return thread.Finished(); }, HangGuardMs));

    // The abort line comes before the HTTP error of the interrupted transfer, followed by the
    // usual failure lines.
    EXPECT_EQ(FLines, QStringList({Started, Collecting, DownloadHeader,
                                   u"   Загрузка "_s + Quoted(FServer.Url(u"stall"_s)) + u'.', Aborted,
                                   u"   Ошибка HTTP: операция прервана. 1001"_s, ItemFailed, Failed}));
    EXPECT_EQ(FProgress.size(), progressAtAbort);
    EXPECT_EQ(FFinished, 1);
    EXPECT_TRUE(RunFolders().isEmpty());
    EXPECT_FALSE(QFile::exists(u"slow.bin"_s));
    EXPECT_FALSE(QFile::exists(u"pre.marker"_s));
}

TEST_F(DownloadThread, DestroyingTheThreadDuringADownloadEndsIt) {
    // No commands; the only work is the stalled download.
    WriteManifest(Manifest({}, {{u"slow.bin"_s, FServer.Url(u"stall"_s), DateA}}, {}, {}));
    TDownloadThread& thread = MakeThread();
    thread.Resume();
    ASSERT_TRUE(WaitForHalfOfTheStall());
    delete FThread.release(); // serves the last hand-overs while it waits
    // Destruction still delivers the finished event once, and the final line reports failure.
    EXPECT_EQ(FFinished, 1);
    EXPECT_EQ(FLines.last(), Failed);
    EXPECT_FALSE(QFile::exists(u"slow.bin"_s));
    EXPECT_TRUE(RunFolders().isEmpty());
}

TEST_F(DownloadThread, RunsThatEndBeforeThePhases) {
    struct TCase {
        const char* Name;
        QByteArray Manifest; // empty: no manifest file
        QStringList Lines;
        std::vector<int> StepCounts;
        std::vector<TProgress> Progress;
        bool Succeeded;
    };
    const TCase cases[] = {
        {"no manifest", {}, {Started, Failed}, {}, {}, false},
        {"manifest without the section pre_run",
         "<application><update/><post_run/><delete/></application>",
         {Started, Collecting, u"Ошибка разбора XML."_s, Failed},
         {},
         {},
         false},
        {"nothing to do", Manifest({}, {}, {}, {}), {Started, Collecting, Succeeded}, {1}, {{100, 1}}, true},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        // Removed first so the no-manifest case really has none.
        QFile::remove(FWorkFolder + u"/ordvikagent.xml"_s);
        if (!c.Manifest.isEmpty())
            WriteManifest(c.Manifest);
        TDownloadThread& thread = MakeThread();
        ASSERT_TRUE(Run(thread));
        EXPECT_EQ(FLines, c.Lines);
        EXPECT_EQ(FStepCounts, c.StepCounts);
        EXPECT_EQ(FProgress, c.Progress);
        EXPECT_EQ(thread.Succeeded(), c.Succeeded);
        EXPECT_EQ(FFinished, 1);
    }
}

TEST_F(DownloadThread, ACommandThatCannotStartStopsTheLaterPhasesButNotTheOtherCommands) {
    Serve("a.txt", "first file");
    ASSERT_TRUE(WriteTestFile(u"old.txt"_s));
    // The first pre_run command cannot start; the second must still run.
    WriteManifest(Manifest({{u"./no-such-program"_s, u""_s, u""_s}, {Touch(), u"pre.marker"_s, u""_s}},
                           {{u"a.txt"_s, Url(u"a.txt"_s), DateA}}, {{Touch(), u"post.marker"_s, u""_s}},
                           {{u"file"_s, u"old.txt"_s}}));
    TDownloadThread& thread = MakeThread();
    ASSERT_TRUE(Run(thread));

    // Skips the started, collecting, download header and download lines. The failed start ends the
    // run after pre_run, with no install, post_run or delete.
    EXPECT_EQ(FLines.mid(4),
              QStringList({PreRunHeader, u"   Запуск \"./no-such-program \" c рабочей папкой \"\"."_s,
                           Refused + u"файл не найден или не открывается."_s, StartFailed,
                           u"   Запуск \"tools/touch pre.marker\" c рабочей папкой \"\"."_s, Failed}));
    // The failed first command holds the percent back for the second.
    const std::vector<TProgress> expected{{100, 1}, {0, 1}, {100, 1}, {100, 2}, {0, 3}, {100, 3}};
    EXPECT_EQ(Collapsed(FProgress), expected);
    EXPECT_TRUE(QTest::qWaitFor([] { return QFile::exists(u"pre.marker"_s); }, HangGuardMs));
    EXPECT_FALSE(QFile::exists(u"a.txt"_s));
    EXPECT_FALSE(QFile::exists(u"post.marker"_s));
    EXPECT_TRUE(QFile::exists(u"old.txt"_s));
}

TEST_F(DownloadThread, AnInstallationThatFailsLeavesTheOtherFilesInstalledAndStopsTheRun) {
    Serve("a.txt", "first file");
    Serve("b.txt", "second file");
    ASSERT_TRUE(WriteTestFile(u"old.txt"_s));
    // The missing file is taken without its date being read; the date fails only at the installation.
    WriteManifest(Manifest(
        {},
        {{u"a.txt"_s, Url(u"a.txt"_s), u"06 Nov 1994 08:49:37GMT"_s}, {u"b.txt"_s, Url(u"b.txt"_s), DateB}},
        {}, {{u"file"_s, u"old.txt"_s}}));
    TDownloadThread& thread = MakeThread();
    ASSERT_TRUE(Run(thread));

    // Skips the lines before the install header. a.txt fails on its date, b.txt is still
    // installed, and the delete phase never starts.
    EXPECT_EQ(FLines.mid(5), QStringList({InstallHeader, u"   Установка \"a.txt\"."_s,
                                          u"   Ошибка установки."_s, u"   Установка \"b.txt\"."_s, Failed}));
    // A failed installation leaves no partial file at the target.
    EXPECT_FALSE(QFile::exists(u"a.txt"_s)) << "a failed installation puts nothing in place";
    EXPECT_EQ(Bytes(u"b.txt"_s), "second file");
    EXPECT_EQ(ModificationSeconds(u"b.txt"_s), ParseHttpDate(DateB).toSecsSinceEpoch());
    EXPECT_TRUE(QFile::exists(u"old.txt"_s));
}

TEST_F(DownloadThread, DeleteItemsRemoveFilesByTheNameFileAndOnlyEmptyFoldersOtherwise) {
    ASSERT_TRUE(WriteTestFile(u"x.txt"_s));
    ASSERT_TRUE(WriteTestFile(u"y.txt"_s));
    ASSERT_TRUE(QDir().mkpath(u"full/inner"_s));
    ASSERT_TRUE(QDir().mkdir(u"empty"_s));
    // The name is matched without regard to case but not trimmed. " file" is therefore not a file
    // item, and its removal is treated like a folder's, which fails on a regular file.
    WriteManifest(Manifest({}, {}, {},
                           {{u"FiLe"_s, u"x.txt"_s},
                            {u" file"_s, u"y.txt"_s},
                            {u"folder"_s, u"full"_s},
                            {u"folder"_s, u"empty"_s}}));
    TDownloadThread& thread = MakeThread();
    ASSERT_TRUE(Run(thread));

    const QString deleteFailed = u"   Ошибка удаления."_s;
    EXPECT_EQ(FLines, QStringList({Started, Collecting, DeleteHeader, u"   Удаление \"x.txt\"."_s,
                                   u"   Удаление \"y.txt\"."_s, deleteFailed, u"   Удаление \"full\"."_s,
                                   deleteFailed, u"   Удаление \"empty\"."_s, Failed}));
    EXPECT_EQ(FStepCounts, std::vector<int>{2});
    // Four delete items give 25 percent each. After x.txt it reports 25, the two failures keep it
    // at 25, "empty" succeeds, and the phase ends with 100.
    const std::vector<TProgress> expected{{100, 1}, {0, 2}, {0, 2}, {25, 2}, {25, 2}, {25, 2}, {100, 2}};
    EXPECT_EQ(FProgress, expected);
    EXPECT_FALSE(QFile::exists(u"x.txt"_s));
    EXPECT_TRUE(QFile::exists(u"y.txt"_s));
    EXPECT_TRUE(QFileInfo::exists(u"full/inner"_s));
    EXPECT_FALSE(QFileInfo::exists(u"empty"_s));
}

TEST_F(DownloadThread, ReplacedProgramsKeepTheirModeAndDownloadsGoThroughTheProxy) {
    if (TTestProxy::Executable().isEmpty())
        GTEST_SKIP() << "tinyproxy is not installed";
    // A local proxy that demands these credentials.
    TTestProxy proxy(u"agent"_s, u"s3cret"_s);
    ASSERT_TRUE(proxy.Start());
    const QByteArray program = Bytes(Signed(SampleProgram, FOutside.filePath(u"tool"_s), u"client"_s));
    Serve("tool", program);
    ASSERT_TRUE(WriteTestFile(u"tool"_s, "old"));
    ASSERT_TRUE(SetTestFileTimes(u"tool"_s, {0, 0}, {0, 0})); // older than the manifest's date
    // A replaced program is expected to keep this unusual mode.
    ASSERT_TRUE(::chmod("tool", 0700) == 0);
    WriteManifest(Manifest({}, {{u"tool"_s, Url(u"tool"_s), DateA}}, {}, {}));
    TDownloadThread& thread = MakeThread();
    thread.ProxyAddr = u"127.0.0.1"_s;
    thread.ProxyPort = proxy.Port();
    thread.ProxyUser = u"agent"_s;
    thread.ProxyPass = u"s3cret"_s;
    ASSERT_TRUE(Run(thread));

    EXPECT_TRUE(thread.Succeeded()) << FLines.join(u'\n').toStdString() << proxy.LogText().toStdString();
    EXPECT_EQ(Bytes(u"tool"_s), program);
    EXPECT_EQ(Mode(u"tool"_s), 0700u);

    // A wrong password fails the download.
    TDownloadThread& second = MakeThread();
    second.ProxyAddr = u"127.0.0.1"_s;
    second.ProxyPort = proxy.Port();
    second.ProxyUser = u"agent"_s;
    second.ProxyPass = u"wrong"_s;
    // Removed so that a failed second run must leave no tool behind.
    ASSERT_TRUE(QFile::remove(u"tool"_s));
    ASSERT_TRUE(Run(second));
    EXPECT_FALSE(second.Succeeded());
    EXPECT_TRUE(FLines.contains(ItemFailed));
    EXPECT_FALSE(QFile::exists(u"tool"_s));
}

// A new file is made beside its target under a short name of its own, so names of every length a
// folder allows are installed, in bytes of UTF-8 as well.
TEST_F(DownloadThread, NamesAsLongAsAFolderAllowsAreInstalled) {
    const QString names[] = {
        QString(245, u'a') + u".txt"_s,                    // 249 bytes
        QString(251, u'b') + u".txt"_s,                    // 255 bytes
        u"sub/"_s + QString(125, u'я') + u".txt"_s,        // 254 bytes in the folder
        QString(1, u'c') + QString(125, u'ж') + u".txt"_s, // 255 bytes
    };
    std::vector<TFileItem> items;
    for (const QString& name : names) {
        // The last component of each name must fit within 255 bytes in the local encoding.
        ASSERT_LE(QFile::encodeName(QFileInfo(name).fileName()).size(), 255);
        // Served under its index, with the name itself as content, so each file proves it got its
        // own download.
        Serve(std::to_string(items.size()), name.toUtf8());
        items.push_back({name, Url(QString::number(items.size())), DateA});
    }
    WriteManifest(Manifest({}, items, {}, {}));
    TDownloadThread& thread = MakeThread();
    ASSERT_TRUE(Run(thread));

    EXPECT_TRUE(thread.Succeeded()) << FLines.join(u'\n').toStdString();
    for (const QString& name : names) {
        SCOPED_TRACE(name.toStdString());
        EXPECT_EQ(Bytes(name), name.toUtf8());
    }
    // No hidden temporary is left beside the targets, neither in the program folder nor in sub.
    const QStringList left = QDir().entryList({u".*"_s}, QDir::Files | QDir::Hidden) +
                             QDir(u"sub"_s).entryList({u".*"_s}, QDir::Files | QDir::Hidden);
    EXPECT_TRUE(left.isEmpty()) << left.join(u' ').toStdString();
}

// Manifests are written with either separator: a backslash separates folders in the name of a file to
// install, of a file to delete and of a program to start, as it does for the check of the folder.
TEST_F(DownloadThread, ABackslashSeparatesFoldersInEveryUseOfAName) {
    Serve("new.txt", "new file");
    Serve("current.txt", "not fetched");
    ASSERT_TRUE(QDir().mkdir(u"sub"_s));
    ASSERT_TRUE(WriteTestFile(u"sub/old.txt"_s));
    // Newer than DateA, so the current file is not fetched.
    ASSERT_TRUE(WriteTestFile(u"sub/current.txt"_s, "current"));
    // The command's name with backslashes in place of slashes.
    const QString touch = QString(Touch()).replace(u'/', u'\\');
    WriteManifest(Manifest({{touch, u"pre.marker"_s, u""_s}},
                           {{u"sub\\new.txt"_s, Url(u"new.txt"_s), DateA},
                            {u"sub\\current.txt"_s, Url(u"current.txt"_s), DateA}},
                           {}, {{u"file"_s, u"sub\\old.txt"_s}}));
    TDownloadThread& thread = MakeThread();
    ASSERT_TRUE(Run(thread));

    EXPECT_TRUE(thread.Succeeded()) << FLines.join(u'\n').toStdString();
    EXPECT_EQ(FLines.filter(u"   Загрузка "_s),
              QStringList{u"   Загрузка "_s + Quoted(Url(u"new.txt"_s)) + u'.'})
        << "the file that is current is not fetched";
    EXPECT_TRUE(FLines.contains(u"   Установка \"sub\\new.txt\"."_s)) << "lines name the file as written";
    EXPECT_EQ(Bytes(u"sub/new.txt"_s), "new file");
    EXPECT_EQ(Bytes(u"sub/current.txt"_s), "current");
    EXPECT_FALSE(QFile::exists(u"sub/old.txt"_s));
    EXPECT_TRUE(QTest::qWaitFor([] { return QFile::exists(u"pre.marker"_s); }, HangGuardMs));
    // No entry with a literal backslash in its name has been created.
    const QStringList backslashed = QDir().entryList({u"*\\*"_s}, QDir::AllEntries | QDir::Hidden);
    EXPECT_TRUE(backslashed.isEmpty()) << backslashed.join(u' ').toStdString();
}

// Folders that killed runs left in the work folder go at the next run; a folder in use, a link and
// whatever else has a name of that kind stay.
TEST_F(DownloadThread, RunFoldersLeftByAKilledRunGoAtTheNextRun) {
    const QString work = FWorkFolder + u'/';
    ASSERT_TRUE(QDir().mkpath(work + u"update.Ab12Cd/inner"_s));
    ASSERT_TRUE(WriteTestFile(work + u"update.Ab12Cd/download0.tmp"_s));
    ASSERT_TRUE(QDir().mkdir(work + u"update.Xy34Zw"_s)); // empty
    // Held during the run; a folder still in use must stay.
    const TPrivateFolder inUse(FWorkFolder, u"update."_s);
    ASSERT_TRUE(inUse.Valid());
    ASSERT_TRUE(QDir().mkdir(work + u"update.notours"_s));
    ASSERT_TRUE(WriteTestFile(FOutside.filePath(u"kept"_s)));
    // A link with the run folders' prefix, pointing outside; the link itself and its target stay.
    ASSERT_TRUE(QFile::link(FOutside.path(), work + u"update.Li56nk"_s));
    // A plain file with the prefix; it stays too.
    ASSERT_TRUE(WriteTestFile(work + u"update.Fi78le"_s));
    const QStringList before = RunFolders();
    WriteManifest(Manifest({}, {}, {}, {}));
    TDownloadThread& thread = MakeThread();
    ASSERT_TRUE(Run(thread));

    EXPECT_TRUE(thread.Succeeded());
    QStringList expected = before;
    expected.removeAll(u"update.Ab12Cd"_s);
    expected.removeAll(u"update.Xy34Zw"_s);
    EXPECT_EQ(RunFolders(), expected);
    // Four remain: the folder in use, update.notours, the link and the file.
    EXPECT_EQ(expected.size(), 4);
    EXPECT_TRUE(QFile::exists(FOutside.filePath(u"kept"_s)));
}

// share is a link out of the program folder, inner and inner-absolute ones that stay inside it:
// nothing is installed, no folder made and nothing deleted where a link leads out, while a link
// inside is followed.
TEST_F(DownloadThread, NothingIsInstalledOrDeletedThroughALinkOutOfTheProgramFolder) {
    const QString outside = FOutside.path() + u'/';
    ASSERT_TRUE(QFile::link(FOutside.path(), u"share"_s));
    ASSERT_TRUE(QDir().mkdir(u"real"_s));
    ASSERT_TRUE(QFile::link(u"real"_s, u"inner"_s));
    // Links inside the folder, one relative and one absolute, both to "real".
    ASSERT_TRUE(QFile::link(QDir::current().absoluteFilePath(u"real"_s), u"inner-absolute"_s));
    ASSERT_TRUE(QFile::link(outside + u"y"_s, u"link-out"_s));
    // A relative link out of the program folder whose target does not exist yet.
    ASSERT_TRUE(
        QFile::link(u"../"_s + QFileInfo(FOutside.path()).fileName() + u"/gone"_s, u"dangling-out"_s));
    Serve("x", "new x");
    const QString installRefused =
        u"   Установка отклонена: путь ведёт за пределы папки программы, в \"%1\"."_s;
    const QString deleteRefused =
        u"   Удаление отклонено: путь ведёт за пределы папки программы, в \"%1\"."_s;
    const QString installFailed = u"   Ошибка установки."_s;
    const QString deleteFailed = u"   Ошибка удаления."_s;
    // The refusal names the resolved destination, so it is built from the canonical outside path.
    const QString canonicalOutside = QDir(FOutside.path()).canonicalPath() + u'/';
    struct TCase {
        const char* Name;
        std::vector<TFileItem> Update;
        std::vector<TDeleteItem> Delete;
        QStringList Lines; // after the phase's item line
        bool Succeeded;
    };
    const TCase cases[] = {
        {"install through the link",
         {{u"share/x"_s, Url(u"x"_s), DateA}},
         {},
         {installRefused.arg(canonicalOutside + u"x"_s), installFailed},
         false},
        {"folder made through the link",
         {{u"share/new/x"_s, Url(u"x"_s), DateA}},
         {},
         {installRefused.arg(canonicalOutside + u"new"_s), installFailed},
         false},
        {"install over a link out",
         {{u"link-out"_s, Url(u"x"_s), DateA}},
         {},
         {installRefused.arg(canonicalOutside + u"y"_s), installFailed},
         false},
        {"install over a link out that leads nowhere yet",
         {{u"dangling-out"_s, Url(u"x"_s), DateA}},
         {},
         {installRefused.arg(canonicalOutside + u"gone"_s), installFailed},
         false},
        {"delete through the link",
         {},
         {{u"file"_s, u"share/y"_s}},
         {deleteRefused.arg(canonicalOutside + u"y"_s), deleteFailed},
         false},
        {"folder removed through the link",
         {},
         {{u"folder"_s, u"share/sub"_s}},
         {deleteRefused.arg(canonicalOutside + u"sub"_s), deleteFailed},
         false},
        {"install through an absolute link inside",
         {{u"inner-absolute/x"_s, Url(u"x"_s), DateA}},
         {},
         {},
         true},
        {"install and delete through a link inside",
         {{u"inner/sub/x"_s, Url(u"x"_s), DateA}},
         {{u"file"_s, u"inner/z"_s}},
         {},
         true},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        // The outside folder is rebuilt for each case with only sub and y, y dated to the epoch.
        QDir(FOutside.path()).removeRecursively();
        ASSERT_TRUE(QDir().mkpath(outside + u"sub"_s));
        ASSERT_TRUE(WriteTestFile(outside + u"y"_s, "outside"));
        ASSERT_TRUE(SetTestFileTimes(outside + u"y"_s, {0, 0}, {0, 0})); // older than the manifest's date
        QDir(u"real"_s).removeRecursively();
        ASSERT_TRUE(QDir().mkdir(u"real"_s));
        ASSERT_TRUE(WriteTestFile(u"real/z"_s));
        WriteManifest(Manifest({}, c.Update, {}, c.Delete));
        TDownloadThread& thread = MakeThread();
        ASSERT_TRUE(Run(thread));

        EXPECT_EQ(thread.Succeeded(), c.Succeeded) << FLines.join(u'\n').toStdString();
        // Only one of the two headers is present in a case, and indexOf gives -1 for the other, so
        // max picks the one that ran.
        const qsizetype header = std::max(FLines.indexOf(InstallHeader), FLines.indexOf(DeleteHeader));
        ASSERT_GE(header, 0) << FLines.join(u'\n').toStdString();
        // Skips the header and the item's own line.
        EXPECT_EQ(FLines.mid(header + 2, c.Lines.size()), c.Lines);
        // Nothing outside was added, removed or changed.
        EXPECT_EQ(QDir(FOutside.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
                  (QStringList{u"sub"_s, u"y"_s}));
        EXPECT_EQ(Bytes(outside + u"y"_s), "outside");
        EXPECT_TRUE(QDir(outside + u"sub"_s).isEmpty());
        EXPECT_TRUE(QFileInfo(u"link-out"_s).isSymLink());
        if (c.Succeeded) {
            // The install went through the link into real, at either depth.
            EXPECT_TRUE(QFile::exists(u"real/x"_s) || QFile::exists(u"real/sub/x"_s));
        }
    }
    EXPECT_FALSE(QFile::exists(u"real/z"_s)) << "removed through the link inside";
}

// While the run installs or deletes a few hundred files in d, another thread keeps exchanging d with
// a link to a folder outside: every file goes into, or goes from, the folder that was walked to, or is
// refused, and nothing lands outside, no new file half made, and nothing there goes.
TEST_F(DownloadThread, AFolderSwappedForALinkDuringTheRunTakesNothingOutside) {
    const QDir::Filters all = QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System;
    QStringList names;
    std::vector<TFileItem> installs;
    std::vector<TDeleteItem> deletes;
    // 200 names, each served with itself as content, to install into or delete from d.
    for (int i = 0; i < 200; ++i) {
        names << u"g"_s + QString::number(i);
        Serve(names.back().toStdString(), names.back().toUtf8());
        installs.push_back({u"d/"_s + names.back(), Url(names.back()), DateA});
        deletes.push_back({u"file"_s, u"d/"_s + names.back()});
    }
    struct TCase {
        const char* Name;
        QByteArray Manifest;
        QString Header; // the exchanges begin with it, so that the downloads do not share the cores
        bool Planted;   // the names stand in d and outside before the run
    };
    const TCase cases[] = {
        {"install", Manifest({}, installs, {}, {}), InstallHeader, false},
        {"delete", Manifest({}, {}, {}, deletes), DeleteHeader, true},
    };
    const QByteArray folder = QFile::encodeName(QDir::currentPath());
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        for (const QString& name : {u"d"_s, u"swap"_s})
            ASSERT_TRUE(QFileInfo(name).isSymLink() ? QFile::remove(name) : QDir(name).removeRecursively());
        ASSERT_TRUE(QDir().mkdir(u"d"_s));
        // swap is a link to the outside folder; exchanging it with d makes d lead outside.
        ASSERT_TRUE(QFile::link(FOutside.path(), u"swap"_s));
        for (const QString& name : c.Planted ? names : QStringList()) {
            ASSERT_TRUE(WriteTestFile(u"d/"_s + name, name.toUtf8()));
            ASSERT_TRUE(WriteTestFile(FOutside.filePath(name), "outside"));
        }
        const QStringList outsideBefore = QDir(FOutside.path()).entryList(all);
        // The reference program lives outside, so it is part of what must stay untouched.
        ASSERT_TRUE(outsideBefore.contains(u"running"_s));
        WriteManifest(c.Manifest);
        TDownloadThread& thread = MakeThread();
        std::atomic<bool> begun{false};
        std::atomic<bool> stop{false};
        // Wraps the fixture's logger. The first line equal to the case's header sets begun, and
        // every line is still passed on.
        thread.OnLog = [&begun, &c, log = thread.OnLog](TThread* sender, const QString& text) {
            begun = begun || text == c.Header;
            log(sender, text);
        };
        std::thread exchanger([&] {
            // The exchanges start only with the header, so they fall on the phase under test.
            while (!begun && !stop)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            const QByteArray d = folder + "/d";
            const QByteArray swap = folder + "/swap";
            // Atomically exchanges the two names, again and again until the run has ended.
            do
                ::renameat2(AT_FDCWD, d.constData(), AT_FDCWD, swap.constData(), RENAME_EXCHANGE);
            while (!stop);
        });
        const bool ended = Run(thread);
        // Stopped and joined before the assertion, so the exchanger never outlives a failed test.
        stop = true;
        exchanger.join();
        ASSERT_TRUE(ended);

        // The outside folder holds exactly what it held before.
        EXPECT_EQ(QDir(FOutside.path()).entryList(all), outsideBefore);
        for (const QString& name : c.Planted ? names : QStringList())
            EXPECT_EQ(Bytes(FOutside.filePath(name)), "outside") << name.toStdString();
        // The real folder is under one name or the other now; what it holds came from its own item.
        const QString real = QFileInfo(u"d"_s).isSymLink() ? u"swap"_s : u"d"_s;
        for (const QString& name : QDir(real).entryList(all))
            EXPECT_EQ(Bytes(real + u'/' + name), name.toUtf8()) << name.toStdString();
    }
}

// Elevated for a user, the run puts files into the root-only program folder, making folders on the
// way, replaces and deletes there, and leaves nothing of root's in the user's work folder.
TEST_F(DownloadThread, ElevatedForAUserTheRunInstallsAndDeletesInTheProgramFolder) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root, as under pkexec";
    const passwd* nobody = ::getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    // The work folder is made reachable by the user, unlike the program folder.
    QTemporaryDir userWork(u"/tmp/ordvik-work-XXXXXX"_s); // the user can reach it, unlike the program folder
    ASSERT_TRUE(userWork.isValid());
    ASSERT_TRUE(WriteTestFile(userWork.filePath(u"ordvikagent.xml"_s),
                              Manifest({},
                                       {{u"lib\\sub\\new.txt"_s, Url(u"new.txt"_s), DateA},
                                        {u"old.txt"_s, Url(u"old.txt"_s), DateB}},
                                       {}, {{u"file"_s, u"gone.txt"_s}, {u"folder"_s, u"empty"_s}})));
    // The whole work folder, manifest included, is given to the user.
    ASSERT_EQ(QProcess::execute(u"/bin/chown"_s, {u"-R"_s, u"%1:%2"_s.arg(nobody->pw_uid).arg(nobody->pw_gid),
                                                  userWork.path()}),
              0);
    Serve("new.txt", "new file");
    Serve("old.txt", "replaced");
    ASSERT_TRUE(WriteTestFile(u"old.txt"_s, "old"));
    ASSERT_TRUE(SetTestFileTimes(u"old.txt"_s, {0, 0}, {0, 0}));
    ASSERT_TRUE(WriteTestFile(u"gone.txt"_s));
    ASSERT_TRUE(QDir().mkdir(u"empty"_s));
    // Mode 0700 on a root-owned folder, so only root can write the program folder.
    ASSERT_EQ(FileMode(QDir::currentPath()), 0700) << "the program folder is root's alone";

    // PKEXEC_UID names the user the run acts for.
    qputenv("PKEXEC_UID", QByteArray::number(nobody->pw_uid));
    TDownloadThread& thread = MakeThread();
    thread.WorkFolder = userWork.path();
    const bool ended = Run(thread);
    // Unset before any assertion so it cannot leak into later tests.
    qunsetenv("PKEXEC_UID");
    ASSERT_TRUE(ended);

    EXPECT_TRUE(thread.Succeeded()) << FLines.join(u'\n').toStdString();
    EXPECT_EQ(Bytes(u"lib/sub/new.txt"_s), "new file");
    EXPECT_EQ(Bytes(u"old.txt"_s), "replaced");
    EXPECT_EQ(ModificationSeconds(u"lib/sub/new.txt"_s), ParseHttpDate(DateA).toSecsSinceEpoch());
    EXPECT_EQ(ModificationSeconds(u"old.txt"_s), ParseHttpDate(DateB).toSecsSinceEpoch());
    // Installed files and folders made on the way belong to root.
    for (const QString& installed : {u"lib/sub/new.txt"_s, u"old.txt"_s, u"lib/sub"_s})
        EXPECT_EQ(TestFileStat(installed).st_uid, 0u) << installed.toStdString();
    EXPECT_FALSE(QFileInfo::exists(u"gone.txt"_s));
    EXPECT_FALSE(QFileInfo::exists(u"empty"_s));
    const QDir::Filters all = QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System;
    // No hidden temporaries with this prefix are left in the program folder.
    EXPECT_TRUE(QDir().entryList({u".ordvik.*"_s}, all).isEmpty());
    EXPECT_EQ(QDir(userWork.path()).entryList(all), QStringList{u"ordvikagent.xml"_s});
    // Whatever is left in the work folder still belongs to the user, so root made nothing there.
    QDirIterator entries(userWork.path(), all, QDirIterator::Subdirectories);
    while (entries.hasNext()) {
        const QString entry = entries.next();
        EXPECT_EQ(TestFileStat(entry).st_uid, nobody->pw_uid) << entry.toStdString();
    }
}

// Elevated for a user, a download is written into the user's work folder as the user's own file, so it
// counts against the user's quota, and no download goes beyond its bound.
TEST_F(DownloadThread, ElevatedTheDownloadIsTheUsersAndStopsAtItsBound) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root, as under pkexec";
    const passwd* nobody = ::getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    QTemporaryDir userWork(u"/tmp/ordvik-work-XXXXXX"_s);
    ASSERT_TRUE(userWork.isValid());
    ASSERT_EQ(::chown(QFile::encodeName(userWork.path()).constData(), nobody->pw_uid, nobody->pw_gid), 0);
    const QString manifest = userWork.filePath(u"ordvikagent.xml"_s);
    const auto writeManifest = [&](const QString& url) {
        ASSERT_TRUE(WriteTestFile(manifest, Manifest({}, {{u"big.bin"_s, url, DateA}}, {}, {})));
        ASSERT_EQ(::chown(QFile::encodeName(manifest).constData(), nobody->pw_uid, nobody->pw_gid), 0);
    };
    // Held across both blocks, so both runs act elevated for the user.
    const TElevatedFor elevated(nobody->pw_uid);

    {
        SCOPED_TRACE("while it comes");
        writeManifest(FServer.Url(u"stall"_s));
        TDownloadThread& thread = MakeThread();
        thread.WorkFolder = userWork.path();
        thread.Resume();
        ASSERT_TRUE(WaitForHalfOfTheStall());
        QDirIterator downloads(userWork.path(), {u"download*.tmp"_s}, QDir::Files,
                               QDirIterator::Subdirectories);
        ASSERT_TRUE(downloads.hasNext());
        // The partial download, 1000 of 2000 bytes, belongs to the user and can be read and
        // written by the user alone.
        const struct stat info = TestFileStat(downloads.next());
        EXPECT_EQ(info.st_uid, nobody->pw_uid);
        EXPECT_EQ(info.st_gid, nobody->pw_gid);
        EXPECT_EQ(info.st_mode & 07777, 0600u);
        EXPECT_EQ(info.st_size, 1000);
        // Aborted and awaited before the second block starts its own thread.
        thread.AbortUpdate();
        ASSERT_TRUE(WaitForEnd(thread));
    }
    {
        SCOPED_TRACE("beyond the bound");
        // 5000 bytes, above the 4096-byte bound set below.
        Serve("big.bin", QByteArray(5000, 'b'));
        writeManifest(Url(u"big.bin"_s));
        TDownloadThread& thread = MakeThread();
        thread.WorkFolder = userWork.path();
        thread.MaxDownloadSize = 4096;
        ASSERT_TRUE(Run(thread));
        // Skips the four lines up to the download line; the oversize error fails the item and the
        // run.
        EXPECT_EQ(
            FLines.mid(4),
            QStringList({u"   Ошибка HTTP: файл больше допустимого размера загрузки (4096 байт). 1003"_s,
                         ItemFailed, Failed}));
        EXPECT_FALSE(QFileInfo::exists(u"big.bin"_s));
    }
    // Neither run left anything in the work folder but the manifest.
    EXPECT_EQ(QDir(userWork.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
              QStringList{u"ordvikagent.xml"_s});
}
