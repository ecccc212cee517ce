// The folder certificate store and its key containers, on real PKCS#12 files of the test PKI.

#include "platform/CertStore.h"
#include "HangGuard.h"
#include "OddPkcs12.h"
#include "TestFiles.h"
#include "TestHome.h"
#include "TestPki.h"
#include "platform/KeyContainer.h"
#include "platform/OpenSslHandles.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <algorithm>
#include <functional>
#include <gtest/gtest.h>
#include <limits>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

using namespace Qt::StringLiterals;

namespace {
// A failed open is reported, but parsing still runs and then yields a null pointer.
TX509Ptr ReadPem(const QString& name) {
    QFile f(TestPkiFile(name));
    EXPECT_TRUE(f.open(QIODevice::ReadOnly)) << name.toStdString();
    const QByteArray pem = f.readAll();
    // The memory BIO reads pem's bytes in place. bio is declared later, so it is destroyed first.
    TBioPtr bio(BIO_new_mem_buf(pem.constData(), static_cast<int>(pem.size())));
    return TX509Ptr(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
}

QByteArray Der(const QString& pemName) {
    const TX509Ptr cert = ReadPem(pemName);
    unsigned char* out = nullptr;
    // With *out null, i2d_X509 allocates the buffer; the bytes are copied and the buffer is freed
    // with OPENSSL_free.
    const int len = i2d_X509(cert.get(), &out);
    const QByteArray der(reinterpret_cast<const char*>(out), len);
    OPENSSL_free(out);
    return der;
}

// Raw bytes of the subject key identifier extension, or empty when the certificate has none.
QByteArray Ski(const QString& pemName) {
    const TX509Ptr cert = ReadPem(pemName);
    const ASN1_OCTET_STRING* ski = X509_get0_subject_key_id(cert.get());
    return ski ? QByteArray(reinterpret_cast<const char*>(ASN1_STRING_get0_data(ski)),
                            ASN1_STRING_length(ski))
               : QByteArray();
}

class CertStoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        Folder = TCertStore::PersonalStoreFolder();
        QDir(Folder).removeRecursively(); // tests may share a process
        // Removes a plain file left at the folder's path, as StoreFolderStates creates one.
        QFile::remove(Folder);
        ASSERT_TRUE(QDir().mkpath(Folder));
    }
    void Put(const QString& pkiName, const QString& asName = {}) {
        const QString target = Folder + u'/' + (asName.isEmpty() ? pkiName : asName);
        ASSERT_TRUE(QFile::copy(TestPkiFile(pkiName), target)) << target.toStdString();
    }
    void PutBytes(const QString& name, const QByteArray& bytes) {
        QFile f(Folder + u'/' + name);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(bytes);
    }
    // Uses EXPECT and not ASSERT, so a failure returns null and the caller must check it.
    std::unique_ptr<TCertStore> Open() {
        auto store = TCertStore::OpenSystemStore(QStringLiteral("MY"));
        EXPECT_TRUE(store);
        return store;
    }
    QString Folder;
};
} // namespace

TEST_F(CertStoreTest, PersonalStoreLivesUnderXdgDataHome) {
    EXPECT_EQ(Folder, qEnvironmentVariable("XDG_DATA_HOME") + QStringLiteral("/Ordvik/certs"));
}

// The store lists by file name, not by copy order, and accepts an upper-case .PFX. readme.pem has
// no .p12 beside it and is neither listed nor skipped.
TEST_F(CertStoreTest, ListsFilesInNameOrderAndSkipsDamagedOnes) {
    Put(QStringLiteral("client-noski.p12"), QStringLiteral("c.p12"));
    Put(QStringLiteral("client.p12"), QStringLiteral("a.p12"));
    Put(QStringLiteral("client-nopin.p12"), QStringLiteral("b.PFX"));
    QFile full(TestPkiFile(QStringLiteral("client.p12")));
    ASSERT_TRUE(full.open(QIODevice::ReadOnly));
    // The first 300 bytes of a good file give a broken structure.
    PutBytes(QStringLiteral("a2-truncated.p12"), full.readAll().left(300));
    PutBytes(QStringLiteral("a3-text.p12"), "not a certificate at all\n");
    PutBytes(QStringLiteral("a4-empty.pfx"), {});
    Put(QStringLiteral("client-expired.pem"), QStringLiteral("readme.pem"));

    const auto store = Open();
    const auto& certs = store->Certificates();
    // Listed in the order a.p12, b.PFX, c.p12; the three damaged files are skipped in name order
    // with one reason.
    ASSERT_EQ(certs.size(), 3u);
    const QStringList damaged{u"a2-truncated.p12"_s, u"a3-text.p12"_s, u"a4-empty.pfx"_s};
    ASSERT_EQ(store->Skipped().size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(store->Skipped()[i].File, Folder + u'/' + damaged[static_cast<qsizetype>(i)]);
        EXPECT_EQ(store->Skipped()[i].Reason, u"это не файл PKCS#12"_s);
    }

    EXPECT_EQ(certs[0].Subject, QStringLiteral("Иванов Иван Иванович"));
    EXPECT_EQ(certs[0].Issuer, QStringLiteral("Ordvik Test CA"));
    EXPECT_EQ(certs[0].Encoded, Der(QStringLiteral("client.pem")));
    EXPECT_EQ(certs[0].KeyIdentifier, Ski(QStringLiteral("client.pem")));
    // 20 bytes, the size of a SHA-1 digest.
    EXPECT_EQ(certs[0].KeyIdentifier.size(), 20);
    // ContainerName is the full path of the file that holds the key.
    EXPECT_EQ(certs[0].KeyProvInfo.ContainerName, Folder + QStringLiteral("/a.p12"));
    EXPECT_EQ(certs[0].KeyProvInfo.ProvName, Pkcs12ProvName());
    EXPECT_EQ(certs[0].KeyProvInfo.ProvType, Pkcs12ProvType);

    EXPECT_EQ(certs[1].Subject, QStringLiteral("Test Client Without PIN"));
    EXPECT_EQ(certs[1].KeyIdentifier, Ski(QStringLiteral("client-nopin.pem")));

    EXPECT_EQ(certs[2].Subject, QStringLiteral("Test Client Without SKI"));
    EXPECT_EQ(certs[2].Encoded, Der(QStringLiteral("client-noski.pem")));
}

// Without SKI, the identifier is SHA-1 over the contents of the public key bit string, and lookup
// works by that value.
TEST_F(CertStoreTest, KeyIdentifierWithoutSkiIsSha1OfPublicKeyBits) {
    Put(QStringLiteral("client-noski.p12"));
    const TX509Ptr cert = ReadPem(QStringLiteral("client-noski.pem"));
    ASSERT_TRUE(Ski(QStringLiteral("client-noski.pem")).isEmpty());
    const ASN1_BIT_STRING* bits = X509_get0_pubkey_bitstr(cert.get());
    const QByteArray expected = QCryptographicHash::hash(
        QByteArray(reinterpret_cast<const char*>(ASN1_STRING_get0_data(bits)), ASN1_STRING_length(bits)),
        QCryptographicHash::Sha1);

    const auto store = Open();
    ASSERT_EQ(store->Certificates().size(), 1u);
    EXPECT_EQ(store->Certificates()[0].KeyIdentifier, expected);
    EXPECT_EQ(store->FindByKeyIdentifier(expected), &store->Certificates()[0]);
}

TEST_F(CertStoreTest, FindReturnsFirstCertificateWithTheIdentifier) {
    // 2.p12 and 3.p12 hold the same certificate, so name order makes 2.p12 the match.
    Put(QStringLiteral("client-nopin.p12"), QStringLiteral("1.p12"));
    Put(QStringLiteral("client.p12"), QStringLiteral("2.p12"));
    Put(QStringLiteral("client.p12"), QStringLiteral("3.p12"));
    const auto store = Open();
    const TStoreCertificate* found = store->FindByKeyIdentifier(Ski(QStringLiteral("client.pem")));
    ASSERT_TRUE(found);
    EXPECT_EQ(found->KeyProvInfo.ContainerName, Folder + QStringLiteral("/2.p12"));
    // Identifiers of no listed certificate, the empty one included, find nothing.
    EXPECT_FALSE(store->FindByKeyIdentifier(QByteArray(20, '\0')));
    EXPECT_FALSE(store->FindByKeyIdentifier({}));
}

// Exports that encrypt the certificate too are listed by file name until their PIN opens them; a
// public copy beside the file makes the certificate known without it.
TEST_F(CertStoreTest, EncryptedCertificateIsHiddenUntilItsPublicCopyIsThere) {
    const struct {
        const char* File;
        bool Hidden;
    } cases[] = {{"client.p12", false}, {"client-default.p12", true}, {"client-windows.p12", true}};
    for (const auto& c : cases)
        Put(QString::fromLatin1(c.File));
    auto store = Open();
    ASSERT_EQ(store->Certificates().size(), 3u);
    for (const auto& c : cases) {
        const auto& certs = store->Certificates();
        const auto it = std::find_if(certs.begin(), certs.end(), [&](const TStoreCertificate& cert) {
            return cert.KeyProvInfo.ContainerName == Folder + u'/' + QString::fromLatin1(c.File);
        });
        ASSERT_NE(it, certs.end()) << c.File;
        EXPECT_EQ(it->Hidden, c.Hidden) << c.File;
        // A hidden entry shows its file name as Subject and has no identifier or encoding.
        EXPECT_EQ(it->Subject, c.Hidden ? QString::fromLatin1(c.File) : u"Иванов Иван Иванович"_s) << c.File;
        EXPECT_EQ(it->KeyIdentifier.isEmpty(), c.Hidden) << c.File;
        EXPECT_EQ(it->Encoded.isEmpty(), c.Hidden) << c.File;
    }
    EXPECT_TRUE(store->Skipped().empty());
    // "client-default.p12" and "client-windows.p12" sort before "client.p12".
    EXPECT_EQ(store->FindByKeyIdentifier(Ski(u"client.pem"_s)), &store->Certificates()[2])
        << "hidden entries never match";

    // A .CRT copy with the same base name, its extension in upper case, makes client-windows.p12
    // known.
    Put(u"client.pem"_s, u"client-windows.CRT"_s);
    store = Open();
    // Index order by name is client-default, client-windows, client.
    EXPECT_TRUE(store->Certificates()[0].Hidden) << "client-default.p12";
    EXPECT_FALSE(store->Certificates()[1].Hidden) << "client-windows.p12 with its public copy";
    EXPECT_EQ(store->Certificates()[1].Encoded, Der(u"client.pem"_s));
}

// RC2-40 encrypts the certificate bag, as Windows exports do; the legacy ciphers open it.
TEST_F(CertStoreTest, LegacyFileIsReadFromItsPublicCopyAndUnlocksWithItsPin) {
    // Without its public copy, the legacy file is hidden.
    Put(QStringLiteral("client-legacy.p12"));
    EXPECT_TRUE(Open()->Certificates().at(0).Hidden);

    Put(QStringLiteral("client-legacy.pem"), QStringLiteral("client-legacy.CRT"));
    const auto store = Open();
    ASSERT_EQ(store->Certificates().size(), 1u);
    const TStoreCertificate& cert = store->Certificates()[0];
    EXPECT_FALSE(cert.Hidden);
    EXPECT_EQ(cert.Subject, QStringLiteral("Test Legacy Client"));
    EXPECT_EQ(cert.KeyIdentifier, Ski(QStringLiteral("client-legacy.pem")));

    // AcquireSilent opens the container without asking; it stays locked until SetPin succeeds.
    const auto container = TKeyContainer::AcquireSilent(cert.KeyProvInfo);
    ASSERT_TRUE(container);
    EXPECT_FALSE(container->IsUnlocked());
    // A wrong PIN fails and leaves it locked.
    EXPECT_FALSE(container->SetPin(QStringLiteral("4321")));
    EXPECT_FALSE(container->IsUnlocked());
    EXPECT_TRUE(container->SetPin(QStringLiteral("1234")));
    EXPECT_TRUE(container->IsUnlocked());
    EXPECT_TRUE(container->HoldsKeyOf(cert.Encoded));
    EXPECT_EQ(container->CertificateDer(), cert.Encoded);
    // Another certificate's DER is rejected, so HoldsKeyOf compares keys and does not just report
    // unlocked.
    EXPECT_FALSE(container->HoldsKeyOf(Der(QStringLiteral("client.pem"))));
}

// The unlocked container shows what the file hides: the certificate of the key and its CAs.
TEST_F(CertStoreTest, UnlockedContainerShowsItsCertificateAndCas) {
    Put(u"client-int.p12"_s);
    const auto store = Open();
    ASSERT_EQ(store->Certificates().size(), 1u);
    const TStoreCertificate& hidden = store->Certificates()[0];
    ASSERT_TRUE(hidden.Hidden);
    const auto container = TKeyContainer::AcquireSilent(hidden.KeyProvInfo);
    ASSERT_TRUE(container);
    // Before the PIN, neither the certificate nor its CAs are exposed.
    EXPECT_TRUE(container->CertificateDer().isEmpty());
    EXPECT_FALSE(container->CaCertificates());
    EXPECT_FALSE(container->SetPin(u"4321"_s));
    ASSERT_TRUE(container->SetPin(u"1234"_s));
    EXPECT_EQ(container->CertificateDer(), Der(u"client-int.pem"_s));
    ASSERT_TRUE(container->CaCertificates());
    ASSERT_EQ(sk_X509_num(container->CaCertificates()), 1);
    EXPECT_EQ(X509_cmp(sk_X509_value(container->CaCertificates(), 0), ReadPem(u"int-ca.pem"_s).get()), 0);

    // Describe turns DER plus the container's KeyProvInfo into a full entry; bytes that are no
    // certificate give nullopt.
    const std::optional<TStoreCertificate> revealed =
        TCertStore::Describe(container->CertificateDer(), hidden.KeyProvInfo);
    ASSERT_TRUE(revealed);
    EXPECT_FALSE(revealed->Hidden);
    EXPECT_EQ(revealed->Subject, u"Test Intermediate Client"_s);
    EXPECT_EQ(revealed->Issuer, u"Ordvik Test Issuing CA"_s);
    EXPECT_EQ(revealed->KeyIdentifier, Ski(u"client-int.pem"_s));
    EXPECT_FALSE(TCertStore::Describe("no certificate", hidden.KeyProvInfo));
}

TEST_F(CertStoreTest, PublicCopyIsSavedBesideTheFileOnceAndNeverReplacesOne) {
    // The name has two dots, showing that only the last extension is replaced: my.key.pfx gives
    // my.key.pem.
    Put(u"client-default.p12"_s, u"my.key.pfx"_s);
    auto store = Open();
    const TCertKeyProvInfo info = store->Certificates().at(0).KeyProvInfo;
    const auto container = TKeyContainer::AcquireSilent(info);
    ASSERT_TRUE(container && container->SetPin(u"1234"_s));
    const TStoreCertificate cert = TCertStore::Describe(container->CertificateDer(), info).value();
    const QString copy = Folder + u"/my.key.pem"_s;
    EXPECT_EQ(TCertStore::PublicCopyPath(info.ContainerName), copy);

    QString reason;
    ASSERT_TRUE(TCertStore::SavePublicCopy(cert, reason)) << reason.toStdString();
    // Owner may read and write; group and others may only read.
    EXPECT_EQ(QFile::permissions(copy), QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                            QFileDevice::ReadUser | QFileDevice::WriteUser |
                                            QFileDevice::ReadGroup | QFileDevice::ReadOther);
    // After reopening, the saved copy makes the entry visible with client.pem's DER.
    store = Open();
    ASSERT_EQ(store->Certificates().size(), 1u);
    EXPECT_FALSE(store->Certificates()[0].Hidden);
    EXPECT_EQ(store->Certificates()[0].Encoded, Der(u"client.pem"_s));

    // A second save, or one onto a file or a link of that name, leaves what is there.
    QFile::remove(copy);
    // A plain file under the copy's name is not overwritten: the save fails, fills reason and
    // leaves the notes.
    PutBytes(u"my.key.pem"_s, "the user's notes\n");
    EXPECT_FALSE(TCertStore::SavePublicCopy(cert, reason));
    EXPECT_FALSE(reason.isEmpty());
    QFile notes(copy);
    ASSERT_TRUE(notes.open(QIODevice::ReadOnly));
    EXPECT_EQ(notes.readAll(), "the user's notes\n");
    notes.close();
    QFile::remove(copy);
    // A dangling link of that name is not followed, so its target is never created.
    ASSERT_TRUE(QFile::link(Folder + u"/elsewhere.txt"_s, copy));
    EXPECT_FALSE(TCertStore::SavePublicCopy(cert, reason));
    EXPECT_FALSE(QFile::exists(Folder + u"/elsewhere.txt"_s));
}

TEST_F(CertStoreTest, PublicCopyInDerFormIsReadToo) {
    Put(QStringLiteral("client-legacy.p12"));
    // A .cer copy in DER form is read as well as PEM.
    PutBytes(QStringLiteral("client-legacy.cer"), Der(QStringLiteral("client-legacy.pem")));
    const auto store = Open();
    ASSERT_EQ(store->Certificates().size(), 1u);
    EXPECT_EQ(store->Certificates()[0].Encoded, Der(QStringLiteral("client-legacy.pem")));
}

TEST_F(CertStoreTest, StoreFolderStates) {
    ASSERT_TRUE(QDir(Folder).removeRecursively());
    // A missing folder opens as an empty store, not as a failure.
    auto missing = Open();
    ASSERT_TRUE(missing);
    EXPECT_TRUE(missing->Certificates().empty());

    QDir().mkpath(QFileInfo(Folder).path());
    // A plain file where the folder should be makes opening fail, for both store names.
    QFile notAFolder(Folder);
    ASSERT_TRUE(notAFolder.open(QIODevice::WriteOnly));
    notAFolder.close();
    EXPECT_FALSE(TCertStore::OpenSystemStore(QStringLiteral("MY")));
    EXPECT_FALSE(TCertStore::OpenSystemStore(QStringLiteral("ROOT")));
}

TEST_F(CertStoreTest, ContainerUnlocksOnlyWithItsPin) {
    Put(QStringLiteral("client.p12"));
    const auto store = Open();
    const TCertKeyProvInfo info = store->Certificates().at(0).KeyProvInfo;

    const auto container = TKeyContainer::AcquireSilent(info);
    ASSERT_TRUE(container);
    // An empty PIN and a wrong one both fail, and PrivateKey stays null until the right one.
    EXPECT_FALSE(container->SetPin(QString()));
    EXPECT_FALSE(container->SetPin(QStringLiteral("12345")));
    EXPECT_FALSE(container->PrivateKey());
    EXPECT_TRUE(container->SetPin(QStringLiteral("1234")));
    EXPECT_TRUE(container->PrivateKey());
    EXPECT_TRUE(container->HoldsKeyOf(store->Certificates()[0].Encoded));

    // A different provider name, or a path with no file, gives no container.
    TCertKeyProvInfo foreign = info;
    foreign.ProvName = QStringLiteral("Other Provider");
    EXPECT_FALSE(TKeyContainer::AcquireSilent(foreign));
    TCertKeyProvInfo gone = info;
    gone.ContainerName += QStringLiteral(".gone");
    EXPECT_FALSE(TKeyContainer::AcquireSilent(gone));
}

TEST_F(CertStoreTest, PromptingAcquireAsksUntilRightOrCancelled) {
    Put(QStringLiteral("client.p12"));
    Put(QStringLiteral("client-nopin.p12"));
    const auto store = Open();
    // "client-nopin.p12" sorts before "client.p12".
    const TCertKeyProvInfo withoutPin = store->Certificates().at(0).KeyProvInfo;
    const TCertKeyProvInfo withPin = store->Certificates().at(1).KeyProvInfo;

    std::vector<TPinRequest> asked;
    QStringList answers; // a null text stands for cancel
    const TPinPrompt prompt = [&](const TPinRequest& r) -> std::optional<QString> {
        asked.push_back(r);
        if (answers.isEmpty()) {
            ADD_FAILURE() << "asked more often than expected";
            return std::nullopt;
        }
        const QString answer = answers.takeFirst();
        if (answer.isNull())
            return std::nullopt;
        return answer;
    };

    // A file without a PIN opens without calling the prompt.
    auto open = TKeyContainer::Acquire(withoutPin, prompt);
    ASSERT_TRUE(open);
    EXPECT_TRUE(open->IsUnlocked());
    EXPECT_TRUE(asked.empty());

    // One wrong answer, then the right one: two asks, and only the second has WrongPin set. The
    // request names the file, not its full path.
    answers = {QStringLiteral("0000"), QStringLiteral("1234")};
    auto unlocked = TKeyContainer::Acquire(withPin, prompt);
    ASSERT_TRUE(unlocked);
    EXPECT_TRUE(unlocked->IsUnlocked());
    ASSERT_EQ(asked.size(), 2u);
    EXPECT_EQ(asked[0].ContainerName, QStringLiteral("client.p12"));
    EXPECT_FALSE(asked[0].WrongPin);
    EXPECT_TRUE(asked[1].WrongPin);

    asked.clear();
    // A null answer cancels, so Acquire gives null after two asks.
    answers = {QStringLiteral("0000"), QString()};
    EXPECT_FALSE(TKeyContainer::Acquire(withPin, prompt));
    EXPECT_EQ(asked.size(), 2u);
}

// Names in the store folder that are no certificate files as users keep them: each is skipped at once
// with its reason, and the certificates beside them are listed as ever.
TEST_F(CertStoreTest, OddFilesAreSkippedAtOnceWithTheirReason) {
    // The FIFO target lives outside the store, so only links to it are in the folder.
    const QString outside = TestHome() + u"/odd"_s;
    QDir(outside).removeRecursively();
    ASSERT_TRUE(QDir().mkpath(outside));
    const QString fifo = outside + u"/fifo"_s;
    ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    // The expected reason shows the count in decimal.
    const QString intMax = QString::number(std::numeric_limits<int>::max());
    const struct {
        const char* Name;
        QString File;
        std::function<void(const QString& path)> Make;
        QString Reason;
    } cases[] = {
        {"link to a FIFO", u"a-fifo-link.p12"_s, [&](const QString& p) { ASSERT_TRUE(QFile::link(fifo, p)); },
         u"это не обычный файл"_s},
        {"FIFO", u"b-fifo.pfx"_s,
         [](const QString& p) { ASSERT_EQ(::mkfifo(QFile::encodeName(p).constData(), 0600), 0); },
         u"это не обычный файл"_s},
        {"link to /dev/zero", u"c-zero.p12"_s,
         [](const QString& p) { ASSERT_TRUE(QFile::link(u"/dev/zero"_s, p)); }, u"это не обычный файл"_s},
        {"link to nowhere", u"d-dangling.p12"_s,
         [&](const QString& p) { ASSERT_TRUE(QFile::link(outside + u"/gone.p12"_s, p)); },
         u"файл не читается (файл не найден)"_s},
        {"file larger than any certificate", u"e-large.p12"_s,
         [](const QString& p) {
             QFile f(p);
             ASSERT_TRUE(f.open(QIODevice::WriteOnly));
             ASSERT_TRUE(f.resize(5 * 1024 * 1024)); // sparse: takes no room on the disk
         },
         u"файл больше 4 МБ"_s},
        {"MAC of 2^31 iterations", u"f-mac-2-31.p12"_s,
         [](const QString& p) { WriteFileBytes(p, Pkcs12WithMacIterations(uint64_t(1) << 31)); },
         u"слишком большое число итераций (2147483648)"_s},
        {"MAC of 2^31 - 1 iterations", u"g-mac-int-max.p12"_s,
         [](const QString& p) {
             WriteFileBytes(p, Pkcs12WithMacIterations(std::numeric_limits<int>::max()));
         },
         u"слишком большое число итераций ("_s + intMax + u')'},
        {"MAC iterations past 64 bits", u"h-mac-huge.p12"_s,
         [](const QString& p) {
             WriteFileBytes(p, Pkcs12WithMacIterations(std::numeric_limits<uint64_t>::max()));
         },
         u"слишком большое число итераций (18446744073709551615)"_s},
        {"key bag of 2^31 - 1 iterations", u"i-key.p12"_s,
         [](const QString& p) {
             WriteFileBytes(p, Pkcs12WithKeyIterations(std::numeric_limits<int>::max()));
         },
         u"слишком большое число итераций ("_s + intMax + u')'},
        {"encrypted part of 2^31 - 1 iterations", u"j-part.p12"_s,
         [](const QString& p) {
             WriteFileBytes(p, Pkcs12WithEncryptedPartIterations(std::numeric_limits<int>::max()));
         },
         u"слишком большое число итераций ("_s + intMax + u')'},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        // SCOPED_TRACE names the case if its Make fails; an ASSERT inside Make returns only from
        // that lambda.
        c.Make(Folder + u'/' + c.File);
    }
    // k-good and l-hidden sort after every odd file, so Certificates holds them at 0 and 1 and
    // Skipped follows the case order.
    Put(u"client.p12"_s, u"k-good.p12"_s);
    // A public copy that is a link to /dev/zero leaves its file hidden.
    Put(u"client-default.p12"_s, u"l-hidden.p12"_s);
    // The /dev/zero public copy is ignored: l-hidden stays hidden and is not counted as skipped.
    ASSERT_TRUE(QFile::link(u"/dev/zero"_s, Folder + u"/l-hidden.pem"_s));

    std::unique_ptr<TCertStore> store;
    {
        const THangGuard guard("reading the store folder");
        store = Open();
    }
    ASSERT_TRUE(store);
    ASSERT_EQ(store->Certificates().size(), 2u);
    EXPECT_EQ(store->Certificates()[0].Subject, u"Иванов Иван Иванович"_s);
    EXPECT_TRUE(store->Certificates()[1].Hidden);
    const auto& skipped = store->Skipped();
    // One skipped entry per case: a regular file, a readable one, at most 4 MB, and no iteration
    // count of 2^31 - 1 or more in the MAC, the key bag or the encrypted part.
    ASSERT_EQ(skipped.size(), std::size(cases));
    for (size_t i = 0; i < skipped.size(); ++i) {
        SCOPED_TRACE(cases[i].Name);
        EXPECT_EQ(skipped[i].File, Folder + u'/' + cases[i].File);
        EXPECT_EQ(skipped[i].Reason, cases[i].Reason);
    }
}

// Counts the store cannot see without the PIN are refused before the key is derived with it, and a
// container swapped for such a file after the listing is not opened.
TEST_F(CertStoreTest, AbsurdKeyDerivationsAreRefusedWhenTheContainerOpens) {
    // The absurd count sits behind the PIN, so the listing sees nothing wrong and shows the file
    // as hidden.
    PutBytes(u"behind.p12"_s, Pkcs12WithKeyIterationsBehindThePin(std::numeric_limits<int>::max()));
    Put(u"client.p12"_s, u"swapped.p12"_s);
    const auto store = Open();
    ASSERT_EQ(store->Certificates().size(), 2u);
    const TStoreCertificate& behind = store->Certificates()[0];
    ASSERT_TRUE(behind.Hidden);
    const TCertKeyProvInfo swapped = store->Certificates()[1].KeyProvInfo;
    // Replaced after the listing; its KeyProvInfo still points to this path.
    PutBytes(u"swapped.p12"_s, Pkcs12WithMacIterations(std::numeric_limits<int>::max()));

    const THangGuard guard("opening the containers");
    const auto container = TKeyContainer::AcquireSilent(behind.KeyProvInfo);
    ASSERT_TRUE(container);
    // The PIN is refused and the container stays locked.
    EXPECT_FALSE(container->SetPin(u"1234"_s));
    EXPECT_FALSE(container->IsUnlocked());
    // The swapped file's MAC count is caught when the container opens.
    EXPECT_FALSE(TKeyContainer::AcquireSilent(swapped));

    // The same parts with an ordinary count open with the PIN.
    PutBytes(u"behind.p12"_s, Pkcs12WithKeyIterationsBehindThePin(2048));
    // Acquired again after the file was rewritten with a count of 2048.
    const auto ordinary = TKeyContainer::AcquireSilent(behind.KeyProvInfo);
    ASSERT_TRUE(ordinary);
    EXPECT_TRUE(ordinary->SetPin(u"1234"_s));
    EXPECT_TRUE(ordinary->HoldsKeyOf(Der(u"client.pem"_s)));
}
