// The installing thread over real HTTP on 127.0.0.1, real files, real commands and real threads.

#include <gtest/gtest.h>

#include "TestPki.h"
#include "TestServer.h"
#include "UpdateTestSupport.h"
#include "platform/CodeSignature.h"
#include "update/DownloadThread.h"
#include "update/HttpDate.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTest>

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

using namespace Qt::StringLiterals;

namespace {

const QString DateA = u"Sun, 06 Nov 1994 08:49:37 GMT"_s;
const QString DateB = u"Tue, 15 Nov 2022 10:00:00 GMT"_s;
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
const QString SampleProgram = u"/bin/true"_s;

struct TCommand {
    QString File, Param, Path;
};
struct TFileItem {
    QString FileName, Url, Date;
};
struct TDeleteItem {
    QString Name, FileName;
};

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

time_t ModificationSeconds(const QString& path) {
    return TestFileStat(path).st_mtim.tv_sec;
}

} // namespace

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
            response.set_content_provider(2000, "application/octet-stream",
                                          [this](size_t offset, size_t, httplib::DataSink& sink) {
                                              if (offset == 0)
                                                  return sink.write(std::string(1000, 's').data(), 1000);
                                              FServer.WaitForStop(30000);
                                              return false;
                                          });
        });
        ASSERT_TRUE(FServer.Start());
    }

    void TearDown() override {
        delete FThread.release();
        SetPublisherReferenceFile({});
        TInProgramFolder::TearDown();
    }

    void Serve(const std::string& name, const QByteArray& bytes) {
        std::lock_guard lock(FFilesLock);
        FFiles[name] = bytes;
    }
    QString Url(const QString& name) const { return FServer.Url(u"files/"_s + name); }

    void WriteManifest(const QByteArray& manifest) {
        ASSERT_TRUE(WriteTestFile(FWorkFolder + u"/ordvikagent.xml"_s, manifest));
    }

    TDownloadThread& MakeThread() {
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
        thread.Resume();
        return WaitForEnd(thread);
    }
    static bool WaitForEnd(TDownloadThread& thread) {
        return QTest::qWaitFor([&thread] { return thread.Finished(); }, 30000) && thread.ThreadState == -1;
    }

    // The first half of the stalled body arrives as a report of 50 percent of the first step.
    bool WaitForHalfOfTheStall() {
        return QTest::qWaitFor(
            [this] {
                return std::find(FProgress.begin(), FProgress.end(), TProgress{50, 1}) != FProgress.end();
            },
            20000);
    }

    // A copy of a system program signed by the certificate and key named (client: the publisher).
    QString SignedProgram(const QString& name, const QString& by) {
        const auto context = LoadPemClientCert(TestPkiFile(by + u".pem"_s), TestPkiFile(by + u".key"_s));
        EXPECT_TRUE(context);
        const QString path = QDir::current().filePath(u"signed-"_s + name);
        QString error;
        EXPECT_TRUE(context &&
                    SignFile(SampleProgram, context->Certificate(), context->PrivateKey(), path, &error))
            << error.toStdString();
        return path;
    }

    static QByteArray Bytes(const QString& path) {
        QFile file(path);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

    QString FWorkFolder;
    TTestServer FServer;
    std::mutex FFilesLock;
    std::map<std::string, QByteArray> FFiles;
    std::unique_ptr<TDownloadThread> FThread;
    TDownloadThread* FRaw = nullptr; // stays valid while the thread object is being destroyed
    QStringList FLines;
    std::vector<TProgress> FProgress;
    std::vector<int> FStepCounts;
    int FStartedEvents = 0;
    int FFinished = 0;
};

TEST_F(DownloadThread, RunsTheFivePhasesInOrder) {
    Serve("a.txt", "first file");
    Serve("b.dat", "second file");
    ASSERT_TRUE(WriteTestFile(u"old.txt"_s));
    ASSERT_TRUE(QDir().mkdir(u"emptydir"_s));
    // pre_run copies the second download, so it runs after the downloads and before the installation;
    // post_run gets a parameter text that only a shell would turn into a second command.
    const TCommand pre{u"/bin/cp"_s, u"download3.tmp ../pre-copy"_s, FWorkFolder};
    const TCommand post{u"touch"_s, u"\"post marker\" $(touch injected)"_s, u""_s};
    WriteManifest(Manifest({pre},
                           {{u"a.txt"_s, Url(u"a.txt"_s), DateA}, {u"sub/b.dat"_s, Url(u"b.dat"_s), DateB}},
                           {post}, {{u"File"_s, u"old.txt"_s}, {u"folder"_s, u"emptydir"_s}}));

    TDownloadThread& thread = MakeThread();
    EXPECT_EQ(thread.ThreadState, -1);
    ASSERT_TRUE(Run(thread));

    EXPECT_EQ(
        FLines,
        QStringList(
            {Started, Collecting, DownloadHeader, u"   Загрузка "_s + Quoted(Url(u"a.txt"_s)) + u'.',
             u"   Загрузка "_s + Quoted(Url(u"b.dat"_s)) + u'.', PreRunHeader,
             u"   Запуск \"/bin/cp download3.tmp ../pre-copy\" c рабочей папкой "_s + Quoted(FWorkFolder) +
                 u'.',
             InstallHeader, u"   Установка \"a.txt\"."_s, u"   Установка \"sub/b.dat\"."_s, PostRunHeader,
             u"   Запуск \"touch \"post marker\" $(touch injected)\" c рабочей папкой \"\"."_s, DeleteHeader,
             u"   Удаление \"old.txt\"."_s, u"   Удаление \"emptydir\"."_s, Succeeded}));
    EXPECT_TRUE(thread.Succeeded());
    EXPECT_EQ(FStartedEvents, 1);
    EXPECT_EQ(FFinished, 1);
    EXPECT_EQ(FStepCounts, std::vector<int>{7});
    const std::vector<TProgress> expected{{100, 1}, {0, 1},   {100, 1}, {0, 2},  {100, 2}, {100, 3},
                                          {0, 4},   {100, 4}, {0, 5},   {50, 5}, {100, 5}, {0, 6},
                                          {100, 6}, {0, 7},   {50, 7},  {100, 7}};
    EXPECT_EQ(Collapsed(FProgress), expected);

    EXPECT_EQ(Bytes(u"a.txt"_s), "first file");
    EXPECT_EQ(Bytes(u"sub/b.dat"_s), "second file");
    EXPECT_EQ(Bytes(u"pre-copy"_s), "second file");
    EXPECT_EQ(ModificationSeconds(u"a.txt"_s), ParseHttpDate(DateA).toSecsSinceEpoch());
    EXPECT_EQ(ModificationSeconds(u"sub/b.dat"_s), ParseHttpDate(DateB).toSecsSinceEpoch());
    EXPECT_EQ(TestFileStat(u"a.txt"_s).st_mtim.tv_nsec, 0);
    EXPECT_FALSE(QFile::exists(FWorkFolder + u"/download0.tmp"_s));
    EXPECT_FALSE(QFile::exists(u"old.txt"_s));
    EXPECT_FALSE(QFileInfo::exists(u"emptydir"_s));
    // The command is not waited for; it has had its pause of a second already.
    EXPECT_TRUE(QTest::qWaitFor([] { return QFile::exists(u"post marker"_s); }, 10000));
    EXPECT_TRUE(QFile::exists(u"$(touch"_s));
    EXPECT_FALSE(QFile::exists(u"injected"_s));
}

TEST_F(DownloadThread, AFailedDownloadStopsTheRunBeforeAnyCommandOrInstallation) {
    Serve("a.txt", "first file");
    ASSERT_TRUE(WriteTestFile(u"old.txt"_s));
    WriteManifest(Manifest({{u"touch"_s, u"pre.marker"_s, u""_s}},
                           {{u"gone.txt"_s, Url(u"gone.txt"_s), DateA}, {u"a.txt"_s, Url(u"a.txt"_s), DateA}},
                           {{u"touch"_s, u"post.marker"_s, u""_s}}, {{u"file"_s, u"old.txt"_s}}));
    TDownloadThread& thread = MakeThread();
    ASSERT_TRUE(Run(thread));

    EXPECT_EQ(FLines, QStringList({Started, Collecting, DownloadHeader,
                                   u"   Загрузка "_s + Quoted(Url(u"gone.txt"_s)) + u'.',
                                   u"   Ошибка HTTP: 404 Not Found. 404"_s, ItemFailed,
                                   u"   Загрузка "_s + Quoted(Url(u"a.txt"_s)) + u'.', Failed}));
    EXPECT_FALSE(thread.Succeeded());
    EXPECT_EQ(FStepCounts, std::vector<int>{7});
    // The remaining file is still fetched and stays in the work folder.
    EXPECT_EQ(Bytes(FWorkFolder + u"/download3.tmp"_s), "first file");
    EXPECT_FALSE(QFile::exists(FWorkFolder + u"/download0.tmp"_s));
    EXPECT_FALSE(QFile::exists(u"a.txt"_s));
    EXPECT_FALSE(QFile::exists(u"gone.txt"_s));
    EXPECT_TRUE(QFile::exists(u"old.txt"_s));
    EXPECT_FALSE(QFile::exists(u"pre.marker"_s));
    EXPECT_FALSE(QFile::exists(u"post.marker"_s));
}

TEST_F(DownloadThread, ProgramsAndLibrariesNeedTheSignatureOfTheRunningExecutablesPublisher) {
    const QString signedByPublisher = SignedProgram(u"publisher"_s, u"client"_s);
    const QString signedByOther = SignedProgram(u"other"_s, u"server"_s);
    QByteArray tampered = Bytes(signedByPublisher);
    tampered[200] = char(tampered[200] ^ 0x01);
    Serve("good", Bytes(signedByPublisher));
    Serve("other", Bytes(signedByOther));
    Serve("unsigned", Bytes(SampleProgram));
    Serve("tampered", tampered);
    Serve("notes.txt", "plain text");
    const QString runningSigned = SignedProgram(u"running"_s, u"client"_s);
    const QString runningUnsigned = SampleProgram;
    const QString invalid = u"   Подпись загруженного файла отсутствует или не действительна."_s;
    const QString otherPublisher = u"   Загруженный файл подписан другим издателем."_s;
    const QString noReference =
        u"   Программа обновления не подписана: загруженные программы и библиотеки не могут быть проверены."_s;

    struct TCase {
        const char* Name;
        QString Running;
        std::vector<QString> Files; // served names, each installed under bin/<name>
        QStringList Reasons;        // the line before the failure line of each failing file
    };
    const TCase cases[] = {
        {"publisher's signature", runningSigned, {u"good"_s, u"notes.txt"_s}, {}},
        {"no signature", runningSigned, {u"unsigned"_s}, {invalid}},
        {"other publisher", runningSigned, {u"other"_s}, {otherPublisher}},
        {"changed after signing", runningSigned, {u"tampered"_s}, {invalid}},
        {"one bad among good files",
         runningSigned,
         {u"notes.txt"_s, u"good"_s, u"other"_s},
         {otherPublisher}},
        {"running executable unsigned", runningUnsigned, {u"good"_s}, {noReference}},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        QDir(u"bin"_s).removeRecursively();
        QFile::remove(u"pre.marker"_s);
        SetPublisherReferenceFile(c.Running);
        std::vector<TFileItem> items;
        for (const QString& name : c.Files)
            items.push_back({u"bin/"_s + name, Url(name), DateA});
        WriteManifest(Manifest({{u"touch"_s, u"pre.marker"_s, u""_s}}, items, {}, {}));
        TDownloadThread& thread = MakeThread();
        ASSERT_TRUE(Run(thread));

        const bool shouldPass = c.Reasons.isEmpty();
        EXPECT_EQ(thread.Succeeded(), shouldPass) << FLines.join(u'\n').toStdString();
        EXPECT_EQ(FLines.last(), shouldPass ? Succeeded : Failed);
        QStringList failures;
        for (qsizetype i = 1; i < FLines.size(); ++i)
            if (FLines[i] == ItemFailed)
                failures << FLines[i - 1];
        EXPECT_EQ(failures, c.Reasons);
        if (shouldPass) {
            EXPECT_TRUE(QTest::qWaitFor([] { return QFile::exists(u"pre.marker"_s); }, 10000));
        } else {
            EXPECT_FALSE(QFile::exists(u"pre.marker"_s));
        }
        for (const QString& name : c.Files)
            EXPECT_EQ(QFile::exists(u"bin/"_s + name), shouldPass) << name.toStdString();
        if (shouldPass) {
            // An installed program keeps its signature and can run.
            EXPECT_EQ(QProcess::execute(QDir::current().filePath(u"bin/good"_s), {}), 0);
            EXPECT_EQ(Bytes(u"bin/good"_s), Bytes(signedByPublisher));
        }
    }
}

TEST_F(DownloadThread, AbortDuringASlowDownloadInterruptsItAndRunsNothingMore) {
    WriteManifest(Manifest({{u"touch"_s, u"pre.marker"_s, u""_s}},
                           {{u"slow.bin"_s, FServer.Url(u"stall"_s), DateA}}, {}, {}));
    TDownloadThread& thread = MakeThread();
    thread.Resume();
    ASSERT_TRUE(WaitForHalfOfTheStall());
    EXPECT_EQ(thread.ThreadState, 1);
    thread.AbortUpdate();
    EXPECT_EQ(FLines.last(), Aborted);
    const size_t progressAtAbort = FProgress.size();
    // Well before the server's 30 s stall ends.
    ASSERT_TRUE(QTest::qWaitFor([&thread] { return thread.Finished(); }, 20000));

    EXPECT_EQ(FLines, QStringList({Started, Collecting, DownloadHeader,
                                   u"   Загрузка "_s + Quoted(FServer.Url(u"stall"_s)) + u'.', Aborted,
                                   u"   Ошибка HTTP: Operation interrupted. 1001"_s, ItemFailed, Failed}));
    EXPECT_EQ(FProgress.size(), progressAtAbort);
    EXPECT_EQ(FFinished, 1);
    EXPECT_FALSE(QFile::exists(FWorkFolder + u"/download0.tmp"_s));
    EXPECT_FALSE(QFile::exists(u"slow.bin"_s));
    EXPECT_FALSE(QFile::exists(u"pre.marker"_s));
}

TEST_F(DownloadThread, DestroyingTheThreadDuringADownloadEndsIt) {
    WriteManifest(Manifest({}, {{u"slow.bin"_s, FServer.Url(u"stall"_s), DateA}}, {}, {}));
    TDownloadThread& thread = MakeThread();
    thread.Resume();
    ASSERT_TRUE(WaitForHalfOfTheStall());
    delete FThread.release(); // serves the last hand-overs while it waits
    EXPECT_EQ(FFinished, 1);
    EXPECT_EQ(FLines.last(), Failed);
    EXPECT_FALSE(QFile::exists(u"slow.bin"_s));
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
    WriteManifest(Manifest({{u"./no-such-program"_s, u""_s, u""_s}, {u"touch"_s, u"pre.marker"_s, u""_s}},
                           {{u"a.txt"_s, Url(u"a.txt"_s), DateA}}, {{u"touch"_s, u"post.marker"_s, u""_s}},
                           {{u"file"_s, u"old.txt"_s}}));
    TDownloadThread& thread = MakeThread();
    ASSERT_TRUE(Run(thread));

    EXPECT_EQ(FLines.mid(4),
              QStringList({PreRunHeader, u"   Запуск \"./no-such-program \" c рабочей папкой \"\"."_s,
                           u"   Ошибка запуска."_s,
                           u"   Запуск \"touch pre.marker\" c рабочей папкой \"\"."_s, Failed}));
    // The failed first command holds the percent back for the second.
    const std::vector<TProgress> expected{{100, 1}, {0, 1}, {100, 1}, {100, 2}, {0, 3}, {100, 3}};
    EXPECT_EQ(Collapsed(FProgress), expected);
    EXPECT_TRUE(QTest::qWaitFor([] { return QFile::exists(u"pre.marker"_s); }, 10000));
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

    EXPECT_EQ(FLines.mid(5), QStringList({InstallHeader, u"   Установка \"a.txt\"."_s,
                                          u"   Ошибка установки."_s, u"   Установка \"b.txt\"."_s, Failed}));
    EXPECT_EQ(Bytes(u"b.txt"_s), "second file");
    EXPECT_EQ(ModificationSeconds(u"b.txt"_s), ParseHttpDate(DateB).toSecsSinceEpoch());
    EXPECT_TRUE(QFile::exists(u"old.txt"_s));
}

TEST_F(DownloadThread, DeleteItemsRemoveFilesByTheNameFileAndOnlyEmptyFoldersOtherwise) {
    ASSERT_TRUE(WriteTestFile(u"x.txt"_s));
    ASSERT_TRUE(WriteTestFile(u"y.txt"_s));
    ASSERT_TRUE(QDir().mkpath(u"full/inner"_s));
    ASSERT_TRUE(QDir().mkdir(u"empty"_s));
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
    const std::vector<TProgress> expected{{100, 1}, {0, 2}, {0, 2}, {25, 2}, {25, 2}, {25, 2}, {100, 2}};
    EXPECT_EQ(FProgress, expected);
    EXPECT_FALSE(QFile::exists(u"x.txt"_s));
    EXPECT_TRUE(QFile::exists(u"y.txt"_s));
    EXPECT_TRUE(QFileInfo::exists(u"full/inner"_s));
    EXPECT_FALSE(QFileInfo::exists(u"empty"_s));
}

TEST_F(DownloadThread, ReplacedFilesKeepTheirPermissionsAndDownloadsGoThroughTheProxy) {
    if (TTestProxy::Executable().isEmpty())
        GTEST_SKIP() << "tinyproxy is not installed";
    TTestProxy proxy(u"agent"_s, u"s3cret"_s);
    ASSERT_TRUE(proxy.Start());
    Serve("tool.sh", "#!/bin/sh\nexit 0\n");
    ASSERT_TRUE(WriteTestFile(u"tool.sh"_s, "old"));
    ASSERT_TRUE(SetTestFileTimes(u"tool.sh"_s, {0, 0}, {0, 0})); // older than the manifest's date
    ASSERT_TRUE(QFile::setPermissions(u"tool.sh"_s, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    WriteManifest(Manifest({}, {{u"tool.sh"_s, Url(u"tool.sh"_s), DateA}}, {}, {}));
    TDownloadThread& thread = MakeThread();
    thread.ProxyAddr = u"127.0.0.1"_s;
    thread.ProxyPort = proxy.Port();
    thread.ProxyUser = u"agent"_s;
    thread.ProxyPass = u"s3cret"_s;
    ASSERT_TRUE(Run(thread));

    EXPECT_TRUE(thread.Succeeded()) << FLines.join(u'\n').toStdString() << proxy.LogText().toStdString();
    EXPECT_EQ(Bytes(u"tool.sh"_s), "#!/bin/sh\nexit 0\n");
    EXPECT_EQ(QFile::permissions(u"tool.sh"_s), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner |
                                                    QFile::ReadUser | QFile::WriteUser | QFile::ExeUser);

    // A wrong password fails the download.
    TDownloadThread& second = MakeThread();
    second.ProxyAddr = u"127.0.0.1"_s;
    second.ProxyPort = proxy.Port();
    second.ProxyUser = u"agent"_s;
    second.ProxyPass = u"wrong"_s;
    ASSERT_TRUE(QFile::remove(u"tool.sh"_s));
    ASSERT_TRUE(Run(second));
    EXPECT_FALSE(second.Succeeded());
    EXPECT_TRUE(FLines.contains(ItemFailed));
    EXPECT_FALSE(QFile::exists(u"tool.sh"_s));
}
