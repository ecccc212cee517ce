// AcquireClientCert on real PKCS#12 files, and the acquired key presented in a real TLS handshake.

#include "ui/ClientCert.h"
#include "HangGuard.h"
#include "OddPkcs12.h"
#include "TestFiles.h"
#include "TestHome.h"
#include "TestPki.h"
#include "TestServer.h"
#include "core/Database.h"
#include "core/Log.h"
#include "core/Options.h"
#include "platform/CertStore.h"
#include "platform/OpenSslHandles.h"
#include "platform/dialogs/CertDialogs.h"
#include "polling/DataThread.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QMenu>
#include <QTest>
#include <QTimer>
#include <QWidget>
#include <algorithm>
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <limits>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <thread>

namespace {
// Loads a PEM certificate from the test PKI folder and returns its subject key identifier as
// uppercase hex, the form the tests pass as CertID. A missing file or a certificate without the
// extension becomes a test failure through EXPECT_TRUE, not an exception.
QString SkiHex(const QString& pemName) {
    QFile f(TestPkiFile(pemName));
    EXPECT_TRUE(f.open(QIODevice::ReadOnly));
    const QByteArray pem = f.readAll();
    TBioPtr bio(BIO_new_mem_buf(pem.constData(), static_cast<int>(pem.size())));
    TX509Ptr cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
    const ASN1_OCTET_STRING* ski = X509_get0_subject_key_id(cert.get());
    EXPECT_TRUE(ski);
    return QString::fromLatin1(
        QByteArray(reinterpret_cast<const char*>(ASN1_STRING_get0_data(ski)), ASN1_STRING_length(ski))
            .toHex()
            .toUpper());
}

// Returns the subject common name. The buffer is zero-filled, so a certificate without a common
// name yields an empty string, and a longer name is cut to fit the 256 bytes.
QString CommonName(X509* cert) {
    char cn[256] = {};
    X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName, cn, sizeof cn);
    return QString::fromUtf8(cn);
}

// Fixture: each test starts with an emptied personal store folder and a shown main window that has
// a menu child. The chooser and PIN dialogs are replaced by recorders that answer from
// SelectAnswer and PinAnswer.
class ClientCertTest : public ::testing::Test {
protected:
    void SetUp() override {
        SetupWorkFolder(ProgramOptions);
        ProgramOptions.Log = true;
        // Removing the log file makes Log() return only the lines written by this test.
        QFile::remove(LogFilePath());
        Folder = TCertStore::PersonalStoreFolder();
        QDir(Folder).removeRecursively(); // tests may share a process
        ASSERT_TRUE(QDir().mkpath(Folder));
        MainWindow.show();
        SetCertSelectHandler([this](const TCertSelectRequest& r) {
            SelectRequests.push_back(r);
            ExpectChildrenUsable();
            return SelectAnswer;
        });
        SetPinDialogHandler([this](const TPinRequest& r) -> std::optional<QString> {
            PinRequests.push_back(r);
            ExpectChildrenUsable();
            if (OnPin)
                OnPin();
            return PinAnswer;
        });
    }
    // Clears both handlers so their lambdas, which capture this, are not called after the fixture
    // is gone.
    void TearDown() override {
        SetCertSelectHandler(nullptr);
        SetPinDialogHandler(nullptr);
    }
    // The main window stays enabled, or its children would go with it: the tray menu and the pop-up.
    void ExpectChildrenUsable() {
        EXPECT_TRUE(MainWindow.isEnabled());
        EXPECT_TRUE(TrayMenu->isEnabled());
    }
    // Copies a test PKI file into the store folder, optionally under another name. Renaming sets
    // the names and the order in which the agent meets the files, e.g. a.p12 before b.p12.
    void Put(const QString& pkiName, const QString& asName = {}) {
        const QString target = Folder + u'/' + (asName.isEmpty() ? pkiName : asName);
        ASSERT_TRUE(QFile::copy(TestPkiFile(pkiName), target)) << target.toStdString();
    }
    // Runs the function under test on the fixture's state. Afterwards Busy must be false again,
    // and the windows must still be enabled.
    void Acquire(const QString& certId, const QString& certPass) {
        AcquireClientCert(&MainWindow, certId, certPass, Busy, Cert, KeyContext, FileLog);
        EXPECT_FALSE(Busy);
        ExpectChildrenUsable();
    }
    // The state after a failed, cancelled or skipped attempt: no context, and a key context that
    // is zero in every field checked.
    void ExpectNoCertificate() {
        EXPECT_FALSE(Cert);
        EXPECT_EQ(KeyContext.cbSize, 0u);
        EXPECT_FALSE(KeyContext.hCryptProv);
        EXPECT_EQ(KeyContext.dwKeySpec, 0u);
    }
    // A successful attempt: a certificate with the given common name, a private key that
    // X509_check_private_key accepts for it, and the key context filled with exactly these values.
    void ExpectCertificate(const QString& commonName) {
        ASSERT_TRUE(Cert);
        ASSERT_TRUE(Cert->Certificate());
        ASSERT_TRUE(Cert->PrivateKey());
        EXPECT_EQ(CommonName(Cert->Certificate()), commonName);
        EXPECT_EQ(X509_check_private_key(Cert->Certificate(), Cert->PrivateKey()), 1);
        EXPECT_EQ(KeyContext.cbSize, 12u);
        EXPECT_TRUE(KeyContext.hCryptProv);
        EXPECT_EQ(KeyContext.dwKeySpec, 3u);
    }

    // The public copy the agent saves beside a file whose certificate is encrypted.
    QString CopyOf(const QString& fileName) const {
        return Folder + u'/' + QFileInfo(fileName).completeBaseName() + QStringLiteral(".pem");
    }
    void ExpectPublicCopy(const QString& fileName, const QString& pemName) {
        const QString copy = CopyOf(fileName);
        ASSERT_TRUE(QFile::exists(copy)) << copy.toStdString();
        // The user-category bits are masked out. What remains must be owner read/write plus read
        // for group and others, and nothing else.
        EXPECT_EQ(QFile::permissions(copy) & ~(QFileDevice::ReadUser | QFileDevice::WriteUser),
                  QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadGroup |
                      QFileDevice::ReadOther);
        // The saved copy must also show in the system MY store. The entry's container name is the
        // full path of the .p12 file, and its key identifier must equal the pem's SKI.
        const auto store = TCertStore::OpenSystemStore(QStringLiteral("MY"));
        ASSERT_TRUE(store);
        const auto& certs = store->Certificates();
        const auto it = std::find_if(certs.begin(), certs.end(), [&](const TStoreCertificate& cert) {
            return cert.KeyProvInfo.ContainerName == Folder + u'/' + fileName;
        });
        ASSERT_NE(it, certs.end());
        EXPECT_FALSE(it->Hidden) << "listed without the PIN from now on";
        EXPECT_EQ(QString::fromLatin1(it->KeyIdentifier.toHex().toUpper()), SkiHex(pemName));
    }
    static QStringList Log() { return LogEntryTexts(LogFilePath()); }

    QString Folder;
    QWidget MainWindow;
    QMenu* TrayMenu = new QMenu(&MainWindow);
    // Busy is the reentrancy flag passed by reference. An attempt holds it true while it runs,
    // which the CallWhileOneRuns test observes inside OnPin.
    bool Busy = false;
    std::unique_ptr<TClientCertContext> Cert;
    TCertKeyContext KeyContext;
    TCertFileLog FileLog; // the main window's, for the whole run
    std::vector<TCertSelectRequest> SelectRequests;
    int SelectAnswer = -1;
    std::vector<TPinRequest> PinRequests;
    std::optional<QString> PinAnswer;
    std::function<void()> OnPin;
};
} // namespace

// Each pair of hex digits gives one byte, and an unpaired last digit is dropped. The first invalid
// pair zeroes its byte and every later byte, while the length stays at half the text length. For
// example, "0AZZ10" gives 0A 00 00, and "+1 1AB" (six characters) gives three zero bytes.
// Non-Latin digits count as invalid.
TEST(CertIdToBytes, ConvertsPairsUntilTheFirstInvalidOne) {
    const struct {
        const char* name;
        QString text;
        QByteArray bytes;
    } cases[] = {
        {"upper", QStringLiteral("0AFF10"), QByteArray("\x0a\xff\x10", 3)},
        {"lower", QStringLiteral("0aff10"), QByteArray("\x0a\xff\x10", 3)},
        {"odd last digit ignored", QStringLiteral("0AFF1"), QByteArray("\x0a\xff", 2)},
        {"stops at invalid pair", QStringLiteral("0AZZ10"), QByteArray("\x0a\x00\x00", 3)},
        {"half-valid pair stops", QStringLiteral("0A1G10"), QByteArray("\x0a\x00\x00", 3)},
        {"no sign or blank taken", QStringLiteral("+1 1AB"), QByteArray("\x00\x00\x00", 3)},
        {"non-latin digits are not hex", QStringLiteral("\u0661\u0662AB"), QByteArray("\x00\x00", 2)},
        {"single digit", QStringLiteral("A"), QByteArray()},
        {"empty", QString(), QByteArray()},
    };
    for (const auto& c : cases)
        EXPECT_EQ(CertIdToBytes(c.text), c.bytes) << c.name;
}

// The wanted certificate is in the second file. Lowercase hex and an extra trailing digit still
// match, because conversion ignores case and drops the unpaired digit. Each round clears the
// outputs, since a loaded certificate is never replaced.
TEST_F(ClientCertTest, StoredPinFindsByKeyIdentifierInEitherCase) {
    Put(QStringLiteral("client-nopin.p12"));
    Put(QStringLiteral("client.p12"));
    const QString id = SkiHex(QStringLiteral("client.pem"));
    for (const QString& certId : {id, id.toLower(), id + u'F'}) {
        Cert.reset();
        KeyContext.Clear();
        Acquire(certId, QStringLiteral("1234"));
        ExpectCertificate(QStringLiteral("Иванов Иван Иванович"));
    }
    EXPECT_TRUE(SelectRequests.empty());
    EXPECT_TRUE(PinRequests.empty());
}

// Near misses that must find nothing: all zeros, a bad first pair (which zeroes the rest), a bad
// last pair, the first ten bytes only, and the id with an extra byte. Matching therefore takes the
// whole byte string, not a prefix.
TEST_F(ClientCertTest, IdentifierMatchingNothingShowsNothing) {
    Put(QStringLiteral("client.p12"));
    const QString id = SkiHex(QStringLiteral("client.pem"));
    const QString cases[] = {QString(40, u'0'), u"ZZ"_qs + id.mid(2), id.left(38) + u"G0"_qs, id.left(20),
                             id + u"00"_qs};
    for (const QString& certId : cases) {
        Acquire(certId, QStringLiteral("1234"));
        ExpectNoCertificate();
    }
    EXPECT_TRUE(SelectRequests.empty());
    EXPECT_TRUE(PinRequests.empty());
}

// A stored PIN that does not open the file fails quietly: no chooser and no PIN window.
TEST_F(ClientCertTest, WrongStoredPinLeavesNothingAndAsksNothing) {
    Put(QStringLiteral("client.p12"));
    Acquire(SkiHex(QStringLiteral("client.pem")), QStringLiteral("4321"));
    ExpectNoCertificate();
    EXPECT_TRUE(SelectRequests.empty());
    EXPECT_TRUE(PinRequests.empty());
    // The next attempt with the right PIN is not hindered by the failed one.
    Acquire(SkiHex(QStringLiteral("client.pem")), QStringLiteral("1234"));
    ExpectCertificate(QStringLiteral("Иванов Иван Иванович"));
}

TEST_F(ClientCertTest, EmptyPinOpensPinLessFileWithoutPinWindow) {
    Put(QStringLiteral("client-nopin.p12"));
    Acquire(SkiHex(QStringLiteral("client-nopin.pem")), QString());
    ExpectCertificate(QStringLiteral("Test Client Without PIN"));
    EXPECT_TRUE(PinRequests.empty());
}

// With no stored PIN, the PIN window is asked once per attempt. ContainerName is the bare file
// name, not the full path. A cancel gives nothing; an answer of "1234" opens the key.
TEST_F(ClientCertTest, EmptyPinAsksThroughThePinWindow) {
    Put(QStringLiteral("client.p12"));
    PinAnswer = std::nullopt;
    Acquire(SkiHex(QStringLiteral("client.pem")), QString());
    ExpectNoCertificate();
    ASSERT_EQ(PinRequests.size(), 1u);
    EXPECT_EQ(PinRequests[0].ContainerName, QStringLiteral("client.p12"));

    PinAnswer = QStringLiteral("1234");
    Acquire(SkiHex(QStringLiteral("client.pem")), QString());
    ExpectCertificate(QStringLiteral("Иванов Иван Иванович"));
    EXPECT_EQ(PinRequests.size(), 2u);
}

// An empty CertID shows the chooser on every attempt. Certificates are listed in file order
// (a.p12, then b.p12), and the answer is an index into that list. The second attempt picks index
// 1, the PIN-less file, so no PIN is needed even though none is stored.
TEST_F(ClientCertTest, EmptyCertIdLetsTheUserChooseEveryTime) {
    Put(QStringLiteral("client.p12"), QStringLiteral("a.p12"));
    Put(QStringLiteral("client-nopin.p12"), QStringLiteral("b.p12"));
    SelectAnswer = -1;
    Acquire(QString(), QStringLiteral("1234"));
    ExpectNoCertificate();
    ASSERT_EQ(SelectRequests.size(), 1u);
    EXPECT_EQ(SelectRequests[0].Title, QStringLiteral("Веларин - выбор сертификата."));
    EXPECT_EQ(SelectRequests[0].IssuedTo, (QStringList{QStringLiteral("Иванов Иван Иванович"),
                                                       QStringLiteral("Test Client Without PIN")}));

    SelectAnswer = 1;
    Acquire(QString(), QString());
    ExpectCertificate(QStringLiteral("Test Client Without PIN"));
    EXPECT_EQ(SelectRequests.size(), 2u);
    EXPECT_TRUE(PinRequests.empty());
}

// With Busy already true, the call returns without touching the outputs and leaves Busy set.
TEST_F(ClientCertTest, CallWhileOneRunsReturnsAtOnce) {
    Put(QStringLiteral("client.p12"));
    const QString id = SkiHex(QStringLiteral("client.pem"));
    Busy = true;
    AcquireClientCert(&MainWindow, id, QStringLiteral("1234"), Busy, Cert, KeyContext, FileLog);
    EXPECT_TRUE(Busy);
    ExpectNoCertificate();

    // A device event or command that reaches the call while the PIN window is open.
    Busy = false;
    PinAnswer = QStringLiteral("1234");
    // Inside the PIN window the outer attempt holds Busy. The nested call must return at once
    // without a certificate, so only the outer attempt asks for the PIN.
    OnPin = [&] {
        EXPECT_TRUE(Busy);
        AcquireClientCert(&MainWindow, id, QString(), Busy, Cert, KeyContext, FileLog);
        EXPECT_TRUE(Busy);
        EXPECT_FALSE(Cert);
    };
    Acquire(id, QString());
    ExpectCertificate(QStringLiteral("Иванов Иван Иванович"));
    EXPECT_EQ(PinRequests.size(), 1u);
}

// Once Cert is set, a later call asking for another certificate keeps the same object and its
// contents.
TEST_F(ClientCertTest, LoadedCertificateIsNeverReplaced) {
    Put(QStringLiteral("client.p12"));
    Put(QStringLiteral("client-nopin.p12"));
    Acquire(SkiHex(QStringLiteral("client.pem")), QStringLiteral("1234"));
    ASSERT_TRUE(Cert);
    const TClientCertContext* lent = Cert.get();
    Acquire(SkiHex(QStringLiteral("client-nopin.pem")), QString());
    EXPECT_EQ(Cert.get(), lent);
    ExpectCertificate(QStringLiteral("Иванов Иван Иванович"));
}

TEST_F(ClientCertTest, LegacyFileOpensWithItsPin) {
    Put(QStringLiteral("client-legacy.p12"));
    Put(QStringLiteral("client-legacy.pem"));
    Acquire(SkiHex(QStringLiteral("client-legacy.pem")), QStringLiteral("1234"));
    ExpectCertificate(QStringLiteral("Test Legacy Client"));
}

// 1000 bytes that are not PKCS#12, in a file whose name comes first. The file is skipped with
// exactly one log line, and the search goes on to the real file.
TEST_F(ClientCertTest, DamagedFileIsSkippedWithALineAndTheNextOneFound) {
    QFile bad(Folder + QStringLiteral("/0-damaged.p12"));
    ASSERT_TRUE(bad.open(QIODevice::WriteOnly));
    bad.write(QByteArray(1000, '\x30'));
    bad.close();
    Put(QStringLiteral("client.p12"));
    Acquire(SkiHex(QStringLiteral("client.pem")), QStringLiteral("1234"));
    ExpectCertificate(QStringLiteral("Иванов Иван Иванович"));
    EXPECT_EQ(Log(), QStringList{QStringLiteral("Файл сертификата ") + Folder +
                                 QStringLiteral("/0-damaged.p12 пропущен: это не файл PKCS#12.")});
}

// Every attempt (the start, "Обновить", a device, a PDF) reads the store again; what it finds wrong
// with a file is logged once per run, in Russian with the reason, and odd files hold nothing up.
TEST_F(ClientCertTest, SkippedFilesAreLoggedOncePerRunWithTheirReason) {
    // One store entry per skip reason. There is a link to a FIFO and one to /dev/zero, either of
    // which could block or never end if read as data. There is also a dangling link, and a PKCS#12
    // file whose MAC iteration count is the largest int. THangGuard watches the attempts below.
    const QString fifo = TestHome() + QStringLiteral("/cert-fifo");
    QFile::remove(fifo);
    ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    ASSERT_TRUE(QFile::link(fifo, Folder + QStringLiteral("/a-fifo.p12")));
    ASSERT_TRUE(QFile::link(QStringLiteral("/dev/zero"), Folder + QStringLiteral("/b-zero.p12")));
    ASSERT_TRUE(QFile::link(Folder + QStringLiteral("/gone"), Folder + QStringLiteral("/c-dangling.p12")));
    WriteFileBytes(Folder + QStringLiteral("/d-mac.p12"),
                   Pkcs12WithMacIterations(std::numeric_limits<int>::max()));
    // The file hides its certificate and a note of the user's has the name of its public copy.
    Put(QStringLiteral("client-default.p12"), QStringLiteral("e-hidden.p12"));
    WriteFileBytes(Folder + QStringLiteral("/e-hidden.pem"), "the user's notes\n");
    const QString skipped = QStringLiteral("Файл сертификата ") + Folder;
    const QStringList lines{
        skipped + QStringLiteral("/a-fifo.p12 пропущен: это не обычный файл."),
        skipped + QStringLiteral("/b-zero.p12 пропущен: это не обычный файл."),
        skipped + QStringLiteral("/c-dangling.p12 пропущен: файл не читается (файл не найден)."),
        skipped + QStringLiteral("/d-mac.p12 пропущен: слишком большое число итераций (2147483647)."),
        QStringLiteral("Не удалось сохранить открытый сертификат ") + Folder +
            QStringLiteral("/e-hidden.pem: файл с таким именем уже есть."),
    };

    const THangGuard guard("acquiring the certificate beside odd files");
    // An attempt while the log is off leaves the lines to the first one with the log on.
    ProgramOptions.Log = false;
    // Attempt 0 runs with the log off and writes nothing. Attempt 1 writes all five lines. Attempt
    // 2 adds none, so the log still holds exactly those lines: each one is written once per run,
    // not once per attempt.
    for (int attempt = 0; attempt < 3; ++attempt) {
        SCOPED_TRACE(attempt);
        Cert.reset();
        KeyContext.Clear();
        Acquire(SkiHex(QStringLiteral("client.pem")), QStringLiteral("1234"));
        ExpectCertificate(QStringLiteral("Иванов Иван Иванович"));
        EXPECT_EQ(Log().join(u'\n').toStdString(),
                  attempt == 0 ? std::string() : lines.join(u'\n').toStdString());
        ProgramOptions.Log = true;
    }
    // The user's file that occupies the copy's name is left unchanged.
    EXPECT_EQ(ReadFileText(Folder + QStringLiteral("/e-hidden.pem")), "the user's notes\n");
    EXPECT_TRUE(SelectRequests.empty());
    EXPECT_TRUE(PinRequests.empty());
}

// Certificates as users export them, each alone in the store and looked up by CertID with the
// stored PIN: the certificate or the log line, and the public copy where the file hides its
// certificate.
TEST_F(ClientCertTest, ExportedFilesByKeyIdentifierAndStoredPin) {
    // Each case copies one file alone into the store. Pin is the stored PIN; Found says whether a
    // certificate results; CopySaved says whether the public .pem copy appears beside the file.
    const struct {
        const char* Name;
        QString File;
        QString Pin;
        bool Found;
        bool CopySaved;
        QString Line; // after the file's path; empty: no line
    } cases[] = {
        {"unencrypted certificate bag", QStringLiteral("client.p12"), QStringLiteral("1234"), true, false,
         QString()},
        {"default openssl export", QStringLiteral("client-default.p12"), QStringLiteral("1234"), true, true,
         QString()},
        {"legacy export", QStringLiteral("client-windows.p12"), QStringLiteral("1234"), true, true,
         QString()},
        {"wrong stored PIN", QStringLiteral("client-default.p12"), QStringLiteral("4321"), false, false,
         QStringLiteral(" не открывается сохраненным PIN-кодом.")},
        {"no stored PIN", QStringLiteral("client-default.p12"), QString(), false, false,
         QStringLiteral(" закрыт PIN-кодом, а PIN-код не сохранен.")},
    };
    // Each case starts with an empty store, an empty log and cleared outputs, so no case sees
    // another's copies or log lines.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        QDir(Folder).removeRecursively();
        ASSERT_TRUE(QDir().mkpath(Folder));
        QFile::remove(LogFilePath());
        Cert.reset();
        KeyContext.Clear();
        Put(c.File);
        Acquire(SkiHex(QStringLiteral("client.pem")), c.Pin);
        if (c.Found)
            ExpectCertificate(QStringLiteral("Иванов Иван Иванович"));
        else
            ExpectNoCertificate();
        EXPECT_EQ(QFile::exists(CopyOf(c.File)), c.CopySaved);
        if (c.CopySaved)
            ExpectPublicCopy(c.File, QStringLiteral("client.pem"));
        const QString path = Folder + u'/' + c.File;
        // The prefix of the expected line depends on the case: with no stored PIN the line begins
        // "Сертификат в файле ", otherwise "Файл сертификата ". The file's full path and the
        // case's Line follow the prefix.
        EXPECT_EQ(Log(), c.Line.isEmpty()
                             ? QStringList()
                             : QStringList{(c.Pin.isEmpty() ? QStringLiteral("Сертификат в файле ")
                                                            : QStringLiteral("Файл сертификата ")) +
                                           path + c.Line});
        EXPECT_TRUE(PinRequests.empty());
        EXPECT_TRUE(SelectRequests.empty());
    }
}

// The next start finds the certificate from its public copy; the stored PIN only unlocks the key.
TEST_F(ClientCertTest, SavedPublicCopyServesTheNextStart) {
    // The first attempt, with the stored PIN, saves the public copy beside client-default.p12.
    // Clearing the outputs then acts like a new start.
    Put(QStringLiteral("client-default.p12"));
    Acquire(SkiHex(QStringLiteral("client.pem")), QStringLiteral("1234"));
    ASSERT_TRUE(Cert);
    Cert.reset();
    KeyContext.Clear();
    // An empty PIN now asks once, for this very file, since the certificate is known.
    PinAnswer = QStringLiteral("1234");
    Acquire(SkiHex(QStringLiteral("client.pem")), QString());
    ExpectCertificate(QStringLiteral("Иванов Иван Иванович"));
    ASSERT_EQ(PinRequests.size(), 1u);
    EXPECT_EQ(PinRequests[0].ContainerName, QStringLiteral("client-default.p12"));
}

// The chooser lists a file that hides its certificate by its name; choosing it asks the PIN once,
// which shows the certificate and unlocks its key.
TEST_F(ClientCertTest, HiddenFileChosenByNameIsUnlockedInThePinWindow) {
    // SelectAnswer 0 picks the hidden file, which the chooser lists by its file name. OnPin
    // answers "0000" to the first request and "1234" to the second. So the first request is not
    // marked WrongPin and the second is.
    Put(QStringLiteral("client-default.p12"));
    Put(QStringLiteral("client-nopin.p12"));
    SelectAnswer = 0;
    OnPin = [this] { PinAnswer = PinRequests.size() == 1 ? QStringLiteral("0000") : QStringLiteral("1234"); };
    Acquire(QString(), QString());
    ASSERT_EQ(SelectRequests.size(), 1u);
    EXPECT_EQ(SelectRequests[0].IssuedTo,
              (QStringList{QStringLiteral("client-default.p12"), QStringLiteral("Test Client Without PIN")}));
    ExpectCertificate(QStringLiteral("Иванов Иван Иванович"));
    ASSERT_EQ(PinRequests.size(), 2u) << "a wrong PIN is asked again, the right one once";
    EXPECT_EQ(PinRequests[0].ContainerName, QStringLiteral("client-default.p12"));
    EXPECT_FALSE(PinRequests[0].WrongPin);
    EXPECT_TRUE(PinRequests[1].WrongPin);
    ExpectPublicCopy(QStringLiteral("client-default.p12"), QStringLiteral("client.pem"));
    EXPECT_TRUE(Log().isEmpty());

    // Cancelled: nothing, and no copy for another file.
    QDir(Folder).removeRecursively();
    ASSERT_TRUE(QDir().mkpath(Folder));
    Put(QStringLiteral("client-windows.p12"));
    Cert.reset();
    KeyContext.Clear();
    PinRequests.clear();
    OnPin = {};
    PinAnswer = std::nullopt;
    // The only file is chosen and the PIN window is cancelled. The certificate stays hidden, so no
    // copy is written.
    Acquire(QString(), QString());
    ExpectNoCertificate();
    EXPECT_EQ(PinRequests.size(), 1u);
    EXPECT_FALSE(QFile::exists(CopyOf(QStringLiteral("client-windows.p12"))));

    // With a stored PIN the chosen file opens without the window.
    PinRequests.clear();
    // SelectAnswer is still 0, so the chooser picks the same file, and the stored PIN opens it.
    Acquire(QString(), QStringLiteral("1234"));
    ExpectCertificate(QStringLiteral("Иванов Иван Иванович"));
    EXPECT_TRUE(PinRequests.empty());
    ExpectPublicCopy(QStringLiteral("client-windows.p12"), QStringLiteral("client.pem"));
}

// A public copy that does not belong to the file's key must not yield a certificate that fails later.
TEST_F(ClientCertTest, PublicCopyOfAnotherKeyGivesNoCertificate) {
    Put(QStringLiteral("client-legacy.p12"));
    // client.pem is saved under the copy name of client-legacy.p12, so the copy's certificate does
    // not match the legacy file's key. Asking for client.pem's identifier must then give no
    // certificate at all.
    Put(QStringLiteral("client.pem"), QStringLiteral("client-legacy.pem"));
    Acquire(SkiHex(QStringLiteral("client.pem")), QStringLiteral("1234"));
    ExpectNoCertificate();
}

// The main window's exit wait closes the PIN window by its title; the acquisition then just fails.
TEST_F(ClientCertTest, PinWindowClosedByTitleEndsTheAttempt) {
    // Here the real PIN window is shown, because the handler is removed. Every 20 ms the timer
    // looks for a visible top-level window with that title. It checks that the window is
    // window-modal to MainWindow, then closes it; exactly one close is expected.
    SetPinDialogHandler(nullptr);
    Put(QStringLiteral("client.p12"));
    int closed = 0;
    QTimer timer;
    QObject::connect(&timer, &QTimer::timeout, &timer, [&] {
        for (QWidget* w : QApplication::topLevelWidgets())
            if (w->isVisible() && w->windowTitle() == QStringLiteral("CSP Base - контейнер личных ключей")) {
                EXPECT_TRUE(w->isEnabled());
                // It blocks the main window's input, and no other window's.
                EXPECT_EQ(w->windowModality(), Qt::WindowModal);
                EXPECT_EQ(w->parentWidget(), &MainWindow);
                ExpectChildrenUsable();
                w->close();
                ++closed;
            }
    });
    timer.start(20);
    Acquire(SkiHex(QStringLiteral("client.pem")), QString());
    ExpectNoCertificate();
    EXPECT_EQ(closed, 1);
}

// Only the first call polls. Each later call changes one argument from it, and each change turns
// polling off.
TEST(ShouldPollOnDeviceArrival, OnlyAfterStartWithoutCertificateWithPinAndNotBusy) {
    const QString pin = QStringLiteral("1234");
    EXPECT_TRUE(ShouldPollOnDeviceArrival(false, false, pin, false));
    EXPECT_FALSE(ShouldPollOnDeviceArrival(true, false, pin, false)) << "workers not started yet";
    EXPECT_FALSE(ShouldPollOnDeviceArrival(false, true, pin, false)) << "certificate loaded";
    EXPECT_FALSE(ShouldPollOnDeviceArrival(false, false, QString(), false)) << "no stored PIN";
    EXPECT_FALSE(ShouldPollOnDeviceArrival(false, false, pin, true)) << "acquisition running";
}

namespace {
// A TLS server on 127.0.0.1 that demands a client certificate issued by the test CA.
class TClientAuthServer {
public:
    // The server's own certificate and key come from the test PKI. ca.pem is the third argument,
    // for verifying clients.
    TClientAuthServer()
        : FServer(TestPkiFile(QStringLiteral("server.pem")).toUtf8().constData(),
                  TestPkiFile(QStringLiteral("server.key")).toUtf8().constData(),
                  TestPkiFile(QStringLiteral("ca.pem")).toUtf8().constData()) {
        static const unsigned char sid[] = "ordvik-test";
        // sizeof sid - 1 leaves out the string's terminating zero.
        SSL_CTX_set_session_id_context(FServer.ssl_context(), sid, sizeof sid - 1);
        // The response body names the certificate the client presented: its common name, or
        // "none". SSL_get1_peer_certificate adds a reference, which X509_free releases; X509_free
        // accepts null.
        FServer.Get("/", [](const httplib::Request& req, httplib::Response& res) {
            X509* peer = req.ssl ? SSL_get1_peer_certificate(req.ssl) : nullptr;
            res.set_content(peer ? CommonName(peer).toStdString() : std::string("none"), "text/plain");
            X509_free(peer);
        });
        // Binding to any free port avoids clashes between runs. On failure FPort is not positive,
        // and IsValid turns false.
        FPort = FServer.bind_to_any_port("127.0.0.1");
        FThread = std::thread([this] { FServer.listen_after_bind(); });
        // stop() only ends a server that already runs.
        for (int i = 0; i < 10000 && !FServer.is_running(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ~TClientAuthServer() {
        FServer.stop();
        FThread.join();
    }
    bool IsValid() const { return FServer.is_valid() && FPort > 0; }
    int Port() const { return FPort; }

private:
    httplib::SSLServer FServer;
    int FPort = -1;
    std::thread FThread;
};

// curl's SSL_CTX callback puts the acquired certificate and key into the context before the
// handshake. If OpenSSL rejects either one, CURLE_SSL_CERTPROBLEM aborts the transfer.
CURLcode UseClientCert(CURL*, void* sslCtx, void* arg) {
    auto* cert = static_cast<const TClientCertContext*>(arg);
    auto* ctx = static_cast<SSL_CTX*>(sslCtx);
    if (SSL_CTX_use_certificate(ctx, cert->Certificate()) != 1 ||
        SSL_CTX_use_PrivateKey(ctx, cert->PrivateKey()) != 1)
        return CURLE_SSL_CERTPROBLEM;
    return CURLE_OK;
}

// curl write callback. Returning the full byte count tells curl that all the data was taken.
size_t Collect(char* data, size_t size, size_t n, void* out) {
    static_cast<std::string*>(out)->append(data, size * n);
    return size * n;
}

// GET / over TLS, presenting cert when given; the body, or empty on failure.
std::string Fetch(int port, const TClientCertContext* cert, CURLcode* result) {
    // The server is checked against the test CA, and a transfer is cut off after 30 s. The
    // callback is installed only when cert is given, so a null cert presents no client
    // certificate.
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
    const std::string url = "https://127.0.0.1:" + std::to_string(port) + "/";
    const QByteArray ca = TestPkiFile(QStringLiteral("ca.pem")).toUtf8();
    std::string body;
    curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl.get(), CURLOPT_CAINFO, ca.constData());
    curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT, 30L);
    curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, &Collect);
    curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &body);
    if (cert) {
        curl_easy_setopt(curl.get(), CURLOPT_SSL_CTX_FUNCTION, &UseClientCert);
        curl_easy_setopt(curl.get(), CURLOPT_SSL_CTX_DATA, cert);
    }
    *result = curl_easy_perform(curl.get());
    return body;
}
} // namespace

TEST_F(ClientCertTest, UnlockedKeySignsTheTlsHandshake) {
    Put(QStringLiteral("client.p12"));
    Acquire(SkiHex(QStringLiteral("client.pem")), QStringLiteral("1234"));
    ASSERT_TRUE(Cert);

    TClientAuthServer server;
    ASSERT_TRUE(server.IsValid());
    CURLcode result = CURLE_OK;
    EXPECT_EQ(Fetch(server.Port(), Cert.get(), &result), "Иванов Иван Иванович");
    EXPECT_EQ(result, CURLE_OK) << curl_easy_strerror(result);

    // Without the certificate the server refuses the handshake, so the line above proves the key.
    Fetch(server.Port(), nullptr, &result);
    EXPECT_NE(result, CURLE_OK);
}

namespace {
// The log lines of a polling thread, served on the UI thread.
struct TPollLines {
    // OnLog appends from the polling thread while Has and Errors read on the test thread, so every
    // access goes through Lock. Each pair is the line text and its code; any nonzero code counts
    // as an error.
    std::mutex Lock;
    std::vector<std::pair<QString, int>> Lines;
    // Matches on the end of the text, because logged lines carry a prefix before the message.
    bool Has(const QString& text) {
        std::lock_guard guard(Lock);
        return std::any_of(Lines.begin(), Lines.end(),
                           [&](const auto& line) { return line.first.endsWith(text); });
    }
    std::vector<std::pair<QString, int>> Errors() {
        std::lock_guard guard(Lock);
        std::vector<std::pair<QString, int>> errors;
        std::copy_if(Lines.begin(), Lines.end(), std::back_inserter(errors),
                     [](const auto& line) { return line.second != 0; });
        return errors;
    }
};
} // namespace

// The issuing CA travels with the file's certificate: a server that trusts only the root accepts it.
TEST_F(ClientCertTest, CertificateOfAnIssuingCaPollsAServerThatTrustsOnlyTheRoot) {
    // SSL_CERT_FILE points the default trust store at the test root, so the poller accepts the
    // server's certificate.
    qputenv("SSL_CERT_FILE", QFile::encodeName(TestPkiFile(QStringLiteral("ca.pem"))));
    TTestServer server(TestPkiFile(QStringLiteral("server.pem")), TestPkiFile(QStringLiteral("server.key")),
                       TestPkiFile(QStringLiteral("ca.pem")));
    std::mutex peersLock;
    QStringList peers;
    server.Http().Get("/notice_view.do", [&](const httplib::Request& req, httplib::Response& res) {
        {
            std::lock_guard guard(peersLock);
            peers.append(TTestServer::PeerCommonName(req));
        }
        res.set_content("<status version=\"2\"/>", "text/xml");
    });
    ASSERT_TRUE(server.Start());
    // A fresh database is created and must pass CheckDatabase before the poller uses it.
    QFile::remove(DatabaseFilePath());
    TDatabaseOpenResult db = OpenDatabase(DatabaseFilePath());
    ASSERT_EQ(db.Result, SQLITE_OK);
    ASSERT_EQ(CheckDatabase(db.Db), QString());

    const struct {
        const char* Name;
        QString File;
        bool Polls;
    } cases[] = {{"issuing CA in the file", QStringLiteral("client-int.p12"), true},
                 {"leaf alone", QStringLiteral("client-int-leaf.p12"), false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        QDir(Folder).removeRecursively();
        ASSERT_TRUE(QDir().mkpath(Folder));
        Cert.reset();
        KeyContext.Clear();
        Put(c.File);
        Acquire(SkiHex(QStringLiteral("client-int.pem")), QStringLiteral("1234"));
        ExpectCertificate(QStringLiteral("Test Intermediate Client"));
        EXPECT_EQ(Cert->Chain() ? sk_X509_num(Cert->Chain()) : 0, c.Polls ? 1 : 0);

        TPollLines log;
        // A polling thread uses the acquired certificate against the test server. The test waits
        // until the request-closed line appears, then destroys the thread before it reads the
        // results.
        auto thread = std::make_unique<TDataThread>(true, Cert.get());
        thread->Db = db.Db;
        thread->UrlServer = server.Address();
        thread->OnLog = [&log](TThread*, const QString& text, int code) {
            std::lock_guard guard(log.Lock);
            log.Lines.emplace_back(text, code);
        };
        thread->Resume();
        ASSERT_TRUE(QTest::qWaitFor([&] { return log.Has(QStringLiteral("Запрос на прием данных закрыт.")); },
                                    HangGuardMs));
        thread.reset();
        const auto errors = log.Errors();
        if (c.Polls) {
            EXPECT_TRUE(log.Has(QStringLiteral(" DataThread: Данные получены.")));
            EXPECT_TRUE(errors.empty()) << errors.front().first.toStdString();
            std::lock_guard guard(peersLock);
            EXPECT_EQ(peers, QStringList{QStringLiteral("Test Intermediate Client")});
        } else {
            // Without the issuing CA, exactly one error line is expected, and it must end with the
            // send-failure message and its code.
            ASSERT_EQ(errors.size(), 1u);
            EXPECT_TRUE(errors[0].first.endsWith(
                QStringLiteral(" DataThread: Не удалось послать запрос. Ошибка 12157.")))
                << errors[0].first.toStdString();
        }
    }
    CloseDatabase(db.Db);
}
