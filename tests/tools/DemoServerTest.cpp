// The demo server as the demo runs it: its own process on loopback, spoken to over TLS with the test
// PKI's client certificate.

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTest>
#include <gtest/gtest.h>
#include <httplib.h>
#include <memory>

#include "HangGuard.h"
#include "TestFiles.h"
#include "TestPki.h"

using namespace Qt::StringLiterals;

namespace {

// One listed notification. Hid orders the list, and Chid is the number Acknowledge sends back to
// mark it read.
struct TListed {
    int Hid = 0;
    int Chid = 0;
    QDateTime Date;
};

// The notifications of an answer in their order.
QList<TListed> Listed(const std::string& xml) {
    // hid, chid and date must come in that order with only whitespace between them, or the doc is
    // not listed. The regex is static, so it is built once.
    static const QRegularExpression doc(
        u"<hid>(\\d+)</hid>\\s*<chid>(\\d+)</chid>\\s*<date>([^<]*)</date>"_s);
    QList<TListed> listed;
    for (auto it = doc.globalMatch(QString::fromStdString(xml)); it.hasNext();) {
        const QRegularExpressionMatch m = it.next();
        // A date not in the "dd.MM.yyyy HH:mm" form gives an invalid QDateTime.
        listed.append({m.captured(1).toInt(), m.captured(2).toInt(),
                       QDateTime::fromString(m.captured(3), u"dd.MM.yyyy HH:mm"_s)});
    }
    return listed;
}

class DemoServerTest : public ::testing::Test {
protected:
    // Starts the server with the test PKI and the given options, then reads its output until
    // "http-port " appears. The https-port line must already be in that output, or the match
    // assertion fails. The client presents client.pem and client.key and checks the server against
    // ca.pem.
    void Start(const QStringList& options = {}) {
        FServer.setProgram(QStringLiteral(ORDVIK_BINARY_DIR "/ordvik-demo-server"));
        FServer.setArguments(QStringList{u"--pki"_s, TestPkiDir()} + options);
        FServer.start();
        // An ASSERT in a void helper returns only from Start, so tests wrap the call in
        // ASSERT_NO_FATAL_FAILURE to stop the test as well.
        ASSERT_TRUE(FServer.waitForStarted()) << "build the ordvik-demo-server target first";
        QByteArray out;
        ASSERT_TRUE(QTest::qWaitFor(
            [&] {
                out += FServer.readAllStandardOutput();
                return out.contains("http-port ");
            },
            HangGuardMs))
            << out.constData();
        const QRegularExpressionMatch port =
            QRegularExpression(u"https-port (\\d+)"_s).match(QString::fromUtf8(out));
        ASSERT_TRUE(port.hasMatch()) << out.constData();
        const std::string pki = TestPkiDir().toStdString();
        FClient = std::make_unique<httplib::SSLClient>("127.0.0.1", port.captured(1).toInt(),
                                                       pki + "/client.pem", pki + "/client.key");
        FClient->set_ca_cert_path((pki + "/ca.pem").c_str());
    }
    // terminate sends SIGTERM, and waitForFinished waits up to its default of 30 s.
    void TearDown() override {
        FServer.terminate();
        FServer.waitForFinished();
    }

    // A failed request or a non-200 status is recorded as a failure, but the test goes on. Without
    // a response the list is empty.
    QList<TListed> Poll() {
        const httplib::Result res = FClient->Get("/notify/api/notice_view.do");
        EXPECT_TRUE(res && res->status == 200);
        return res ? Listed(res->body) : QList<TListed>();
    }
    // chids is comma-separated, for example "17,19". The server confirms with a body of exactly
    // "OK".
    void Acknowledge(const std::string& chids) {
        const httplib::Result res = FClient->Post("/notify/api/notice_check.do", "chids=" + chids,
                                                  "application/x-www-form-urlencoded");
        ASSERT_TRUE(res);
        EXPECT_EQ(res->body, "OK");
    }

    QProcess FServer;
    std::unique_ptr<httplib::SSLClient> FClient;
};

TEST_F(DemoServerTest, AnAcknowledgedNotificationIsNotListedAgain) {
    ASSERT_NO_FATAL_FAILURE(Start());
    const QList<TListed> first = Poll();
    ASSERT_GE(first.size(), 3);
    // Acknowledging the first and third leaves the second at the head of the next poll.
    Acknowledge(std::to_string(first[0].Chid) + "," + std::to_string(first[2].Chid));
    const QList<TListed> second = Poll();
    EXPECT_EQ(second.size(), first.size() - 2);
    for (const TListed& n : second) {
        EXPECT_NE(n.Chid, first[0].Chid);
        EXPECT_NE(n.Chid, first[2].Chid);
    }
    // With first[0] gone, first[1] must lead the second list.
    EXPECT_EQ(second[0].Hid, first[1].Hid);
    // Acknowledged once is enough; again is harmless.
    Acknowledge(std::to_string(first[0].Chid));
    // Acknowledging a chid a second time leaves the count unchanged.
    EXPECT_EQ(Poll().size(), second.size());
}

// The list shows the notifications of one poll by their ids, highest first: a newer notification
// must have the higher id, as a real server numbers them.
TEST_F(DemoServerTest, NewerNotificationsHaveHigherIdsAndEachCanBeAcknowledged) {
    ASSERT_NO_FATAL_FAILURE(Start());
    const QList<TListed> listed = Poll();
    ASSERT_GE(listed.size(), 2);
    // Checks each adjacent pair, so both date and hid strictly decrease down the whole list.
    for (qsizetype i = 1; i < listed.size(); ++i) {
        EXPECT_GT(listed[i - 1].Date, listed[i].Date) << listed[i].Hid;
        EXPECT_GT(listed[i - 1].Hid, listed[i].Hid);
    }
    for (const TListed& n : listed)
        EXPECT_GT(n.Chid, 0) << n.Hid << " could never be marked read on the server";
}

// An answer file is read again for every poll, so that a demo brings a new notification by
// writing it.
TEST_F(DemoServerTest, AnAnswerFileIsReadForEveryPoll) {
    // A fixed name in the system temp folder. It is rewritten between polls, with no server
    // restart.
    const QString path = QDir::temp().filePath(u"answer.xml"_s);
    const auto write = [&](const QByteArray& docs) {
        WriteFileBytes(path, "<status version=\"2\">" + docs + "</status>");
    };
    const QByteArray older = "<doc><hid>7</hid><chid>17</chid><date>01.02.2024 10:00</date></doc>";
    write(older);
    ASSERT_NO_FATAL_FAILURE(Start({u"--answer"_s, path}));
    ASSERT_EQ(Poll().size(), 1);
    // The new doc is written ahead of the older one, and the next poll must list it first.
    write("<doc><hid>8</hid><chid>18</chid><date>01.02.2024 11:00</date></doc>" + older);
    const QList<TListed> listed = Poll();
    ASSERT_EQ(listed.size(), 2);
    EXPECT_EQ(listed[0].Hid, 8);
}

} // namespace
