// scripts/install-deps against stand-ins for the package tools placed first on PATH: what it asks the
// package database, and what it installs.

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include "HangGuard.h"
#include "TestFiles.h"

using namespace Qt::StringLiterals;

namespace {

// dpkg-query answers for every package it is asked about, as installed unless FAKE_MISSING names it;
// apt-get and sudo only write down how they were called.
const QByteArray FakeDpkgQuery = R"(#!/bin/sh
shift 2
echo "$*" >> "$FAKE_LOG.dpkg-query"
for p in "$@"; do
    case " $FAKE_MISSING " in
    *" $p "*) echo "$p deinstall ok config-files" ;;
    *) echo "$p install ok installed" ;;
    esac
done
)";
const QByteArray FakeAptGet = "#!/bin/sh\necho \"$*\" >> \"$FAKE_LOG.apt-get\"\n";
const QByteArray FakeSudo = "#!/bin/sh\nexec \"$@\"\n";

struct TRun {
    int ExitCode = -1;
    QStringList DpkgQueries;
    QStringList AptGetCalls;
};

class InstallDepsTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(FBin.isValid());
        for (const auto& [name, text] :
             {std::pair{u"dpkg-query"_s, FakeDpkgQuery}, std::pair{u"apt-get"_s, FakeAptGet},
              std::pair{u"sudo"_s, FakeSudo}}) {
            const QString path = FBin.filePath(name);
            WriteFileBytes(path, text);
            QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        }
    }

    TRun Run(const QStringList& parts, const QString& missing) {
        QProcess script;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(u"PATH"_s, FBin.path() + u':' + env.value(u"PATH"_s));
        env.insert(u"FAKE_LOG"_s, FBin.filePath(u"log"_s));
        env.insert(u"FAKE_MISSING"_s, missing);
        script.setProcessEnvironment(env);
        script.start(QStringLiteral(ORDVIK_SOURCE_DIR "/scripts/install-deps"), parts);
        EXPECT_TRUE(script.waitForFinished(HangGuardMs));
        TRun run;
        run.ExitCode = script.exitCode();
        const auto lines = [&](const char* suffix) {
            return QString::fromStdString(ReadFileText(FBin.filePath(u"log"_s) + QLatin1StringView(suffix)))
                .split(u'\n', Qt::SkipEmptyParts);
        };
        run.DpkgQueries = lines(".dpkg-query");
        run.AptGetCalls = lines(".apt-get");
        return run;
    }

    QTemporaryDir FBin;
};

// Everything is there: one query for the whole list, and nothing to install.
TEST_F(InstallDepsTest, AsksOnceAndInstallsNothingWhenEverythingIsThere) {
    const TRun run = Run({u"demo"_s, u"test"_s, u"checked"_s}, {});
    EXPECT_EQ(run.ExitCode, 0);
    ASSERT_EQ(run.DpkgQueries.size(), 1) << run.DpkgQueries.join(u'\n').toStdString();
    for (const QString& package : {u"qt6-base-dev"_s, u"mupdf"_s, u"xvfb"_s, u"clang"_s})
        EXPECT_TRUE(run.DpkgQueries[0].split(u' ').contains(package)) << package.toStdString();
    EXPECT_TRUE(run.AptGetCalls.isEmpty()) << run.AptGetCalls.join(u'\n').toStdString();
}

// Only what is missing is installed, a package removed with its configuration kept counting as missing.
TEST_F(InstallDepsTest, InstallsOnlyWhatIsMissing) {
    const TRun run = Run({u"test"_s}, u"tinyproxy xvfb"_s);
    EXPECT_EQ(run.ExitCode, 0);
    EXPECT_EQ(run.DpkgQueries.size(), 1);
    ASSERT_EQ(run.AptGetCalls.size(), 2) << run.AptGetCalls.join(u'\n').toStdString();
    EXPECT_EQ(run.AptGetCalls[0], u"update -qq"_s);
    EXPECT_TRUE(run.AptGetCalls[1].endsWith(u"install -y -qq --no-install-recommends xvfb tinyproxy"_s))
        << run.AptGetCalls[1].toStdString();
}

} // namespace
