// Appended code signatures of programs over the test PKI, on real copies of a system program.

#include "platform/CodeSignature.h"
#include "platform/ExecutableCopy.h"
#include "platform/FileDescriptor.h"

#include "ChildTest.h"
#include "HangGuard.h"
#include "TestPki.h"
#include "TestServer.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <fcntl.h>
#include <functional>
#include <gtest/gtest.h>

using namespace Qt::StringLiterals;

namespace {

// The unmodified system program that every signing test starts from; SetUp requires it to exist.
const QString SampleProgram = u"/bin/true"_s;
// In the files these tests build, the info record starts TrailerSize bytes before the end. Its
// bytes 8 to 11 hold the signature length, most significant byte first, and the signature block
// sits directly before the record.
constexpr int TrailerSize = 12 + 28; // struct module_signature and the magic text

// Returns an empty array when the file cannot be opened, so a missing file reads the same as an
// empty one.
QByteArray ReadAll(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Truncates first, so writing to a reused path replaces all earlier content. Returns true only if
// the open succeeds and every byte is written.
bool WriteAll(const QString& path, const QByteArray& bytes) {
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(bytes) == bytes.size();
}

// Each test gets a fresh temporary folder and two signing identities from the test PKI: FPublisher
// and FOther, a second signer whose certificate must never be taken for the publisher's.
class CodeSignatureTest : public ::testing::Test {
protected:
    // ASSERT in SetUp ends the test before its body runs, so the bodies may use the folder, the
    // program and both contexts without checks.
    void SetUp() override {
        ASSERT_TRUE(FDir.isValid());
        ASSERT_TRUE(QFile::exists(SampleProgram));
        FPublisher = LoadPemClientCert(TestPkiFile(u"client.pem"_s), TestPkiFile(u"client.key"_s));
        FOther = LoadPemClientCert(TestPkiFile(u"server.pem"_s), TestPkiFile(u"server.key"_s));
        ASSERT_TRUE(FPublisher && FOther);
    }

    // Uses EXPECT rather than ASSERT, so a failed signing still returns the path. The caller's
    // later reads or checks of that path then fail on their own.
    QString Signed(const QString& name, const TClientCertContext& by) {
        const QString path = FDir.filePath(name);
        QString error;
        EXPECT_TRUE(SignFile(SampleProgram, by.Certificate(), by.PrivateKey(), path, &error))
            << error.toStdString();
        return path;
    }

    QTemporaryDir FDir;
    std::unique_ptr<TClientCertContext> FPublisher;
    std::unique_ptr<TClientCertContext> FOther;
};

} // namespace

// The output must begin with the whole original program and end with the magic line, so signing
// only appends. It must also keep the permission bits and still exit with 0.
TEST_F(CodeSignatureTest, ASignedProgramStillRunsAndNamesItsSigner) {
    const QString path = Signed(u"signed"_s, *FPublisher);
    const QByteArray bytes = ReadAll(path);
    EXPECT_TRUE(bytes.startsWith(ReadAll(SampleProgram)));
    EXPECT_TRUE(bytes.endsWith("~Module signature appended~\n"));
    EXPECT_EQ(QFile::permissions(path), QFile::permissions(SampleProgram));
    EXPECT_EQ(QProcess::execute(path, {}), 0);

    QString error;
    const TX509Ptr signer = EmbeddedSigner(path, &error);
    ASSERT_TRUE(signer) << error.toStdString();
    EXPECT_EQ(X509_cmp(signer.get(), FPublisher->Certificate()), 0);

    // Signing the same program with the other key must report that key's certificate, so the
    // signer comes from the embedded data and not from a fixed certificate.
    const TX509Ptr other = EmbeddedSigner(Signed(u"other"_s, *FOther));
    ASSERT_TRUE(other);
    EXPECT_EQ(X509_cmp(other.get(), FOther->Certificate()), 0);
    EXPECT_NE(X509_cmp(other.get(), FPublisher->Certificate()), 0);
}

// Source and destination are the same path; the result must still carry a signature and still run.
TEST_F(CodeSignatureTest, SigningInPlaceReplacesTheFile) {
    const QString path = FDir.filePath(u"inplace"_s);
    ASSERT_TRUE(QFile::copy(SampleProgram, path));
    ASSERT_TRUE(SignFile(path, FPublisher->Certificate(), FPublisher->PrivateKey(), path));
    EXPECT_TRUE(EmbeddedSigner(path));
    EXPECT_EQ(QProcess::execute(path, {}), 0);
}

// Decodes the big-endian length, e.g. bytes 00 00 02 A0 give 672. With a file of 10000 bytes, info
// is 9960 and sigStart is 9288.
TEST_F(CodeSignatureTest, DamagedOrMissingSignaturesDoNotVerify) {
    const QByteArray good = ReadAll(Signed(u"good"_s, *FPublisher));
    const qsizetype info = good.size() - TrailerSize;
    const quint32 sigLen = (quint32(uchar(good[info + 8])) << 24) | (quint32(uchar(good[info + 9])) << 16) |
                           (quint32(uchar(good[info + 10])) << 8) | quint32(uchar(good[info + 11]));
    const qsizetype sigStart = info - qsizetype(sigLen);
    struct TCase {
        const char* Name;
        std::function<QByteArray()> Make;
    };
    // Flips the lowest bit of one byte in a copy, leaving good untouched so that every case starts
    // from the same signed file.
    const auto flip = [&good](qsizetype at) {
        QByteArray bytes = good;
        bytes[at] = char(bytes[at] ^ 0x01);
        return bytes;
    };
    // Writes a replacement length into the same four info bytes, in the same big-endian order the
    // test decodes.
    const auto withLength = [&good, info](quint32 len) {
        QByteArray bytes = good;
        bytes[info + 8] = char(len >> 24);
        bytes[info + 9] = char(len >> 16);
        bytes[info + 10] = char(len >> 8);
        bytes[info + 11] = char(len);
        return bytes;
    };
    // Each case breaks one part of the trailer or its content: the program body, the signature
    // block, the magic, the info bytes 2 and 3, the length field, or the signature's presence.
    const TCase cases[] = {
        {"unsigned program", [] { return ReadAll(SampleProgram); }},
        {"empty file", [] { return QByteArray(); }},
        {"only the magic", [] { return QByteArrayLiteral("~Module signature appended~\n"); }},
        {"changed program byte", [&] { return flip(100); }},
        {"changed signature value", [&] { return flip(info - 5); }},
        {"changed magic", [&] { return flip(good.size() - 2); }},
        {"other signature type", [&] { return flip(info + 2); }},
        {"signer name length set", [&] { return flip(info + 3); }},
        {"length beyond the file", [&] { return withLength(quint32(good.size())); }},
        {"length zero", [&] { return withLength(0); }},
        {"length one short", [&] { return withLength(sigLen - 1); }},
        {"signature cut off", [&] { return good.mid(0, sigStart) + good.mid(info); }},
        {"length of far more than a signature",
         [&] {
             // 4 MiB (0x00400000) of filler comes before the copied trailer, and the length is set
             // to cover exactly that filler. The length lies within the file, but the bytes it
             // points at are no signature.
             const quint32 huge = 4 * 1024 * 1024;
             const QByteArray bytes = QByteArray(huge, 'x') + good.mid(info);
             QByteArray withHuge = bytes;
             // bytes.size() is 4194304 + 40, so this points at info byte 8, the first length byte.
             const qsizetype at = bytes.size() - TrailerSize + 8;
             withHuge[at] = char(huge >> 24);
             withHuge[at + 1] = char(huge >> 16);
             withHuge[at + 2] = char(huge >> 8);
             withHuge[at + 3] = char(huge);
             return withHuge;
         }},
    };
    // Every case overwrites the same file. SCOPED_TRACE labels failures with the case name, and
    // each case must yield both no signer and a non-empty error.
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        const QString path = FDir.filePath(u"case"_s);
        ASSERT_TRUE(WriteAll(path, c.Make()));
        QString error;
        EXPECT_FALSE(EmbeddedSigner(path, &error));
        EXPECT_FALSE(error.isEmpty());
    }
    // A path that does not exist must also yield no signer; its error text is not checked here.
    EXPECT_FALSE(EmbeddedSigner(FDir.filePath(u"missing"_s)));

    // A change inside the embedded certificate may leave a valid signature, but never of the publisher.
    const QString path = FDir.filePath(u"certificate"_s);
    // The middle of the signature block. Either outcome passes as long as the reported signer is
    // not the publisher: no signer, or a different one.
    ASSERT_TRUE(WriteAll(path, flip(sigStart + sigLen / 2)));
    const TX509Ptr signer = EmbeddedSigner(path);
    EXPECT_TRUE(!signer || X509_cmp(signer.get(), FPublisher->Certificate()) != 0);
}

// The certificate and the private key belong to different identities. Signing must fail with an
// error and must not create the output file.
TEST_F(CodeSignatureTest, AKeyOfAnotherCertificateSignsNothing) {
    const QString path = FDir.filePath(u"mixed"_s);
    QString error;
    EXPECT_FALSE(SignFile(SampleProgram, FPublisher->Certificate(), FOther->PrivateKey(), path, &error));
    EXPECT_FALSE(error.isEmpty());
    EXPECT_FALSE(QFile::exists(path));
}

// CheckOpenFile reports, from a descriptor, whether it could read the file, the content kind, the
// SHA-256, the signer and any signature error.
TEST_F(CodeSignatureTest, AnOpenFileIsCheckedOnOneReadOfItsBytes) {
    const QString signedProgram = Signed(u"signed"_s, *FPublisher);
    const QString script = FDir.filePath(u"script"_s);
    const QString shortElf = FDir.filePath(u"short"_s);
    const QString text = FDir.filePath(u"readme.txt"_s);
    const QString empty = FDir.filePath(u"empty"_s);
    ASSERT_TRUE(WriteAll(script, "#!/bin/sh\necho\n"));
    // Only the first three bytes of the ELF magic, so the file is too short to count as ELF and
    // must come out as Other.
    ASSERT_TRUE(WriteAll(shortElf, "\x7f"
                                   "EL"));
    // "ELF" without the leading 0x7f byte, followed by a shebang on a later line; neither makes it
    // ELF or Script.
    ASSERT_TRUE(WriteAll(text, "ELF\n#!/bin/sh\n"));
    ASSERT_TRUE(WriteAll(empty, {}));
    // A program of many read pieces: the signature is verified over all of them.
    const QString large = FDir.filePath(u"large"_s);
    // The program plus 3145745 filler bytes, signed in place. The odd 17 keeps the size off a MiB
    // boundary.
    ASSERT_TRUE(WriteAll(large, ReadAll(SampleProgram) + QByteArray(3 * 1024 * 1024 + 17, 'l')));
    QString error;
    ASSERT_TRUE(SignFile(large, FPublisher->Certificate(), FPublisher->PrivateKey(), large, &error))
        << error.toStdString();
    struct TCase {
        QString Path;
        TContentKind Kind;
        bool SignedByPublisher;
    };
    const TCase cases[] = {
        {SampleProgram, TContentKind::Elf, false}, {signedProgram, TContentKind::Elf, true},
        {script, TContentKind::Script, false},     {shortElf, TContentKind::Other, false},
        {text, TContentKind::Other, false},        {empty, TContentKind::Other, false},
        {large, TContentKind::Elf, true},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Path.toStdString());
        const TFileDescriptor fd(::open(QFile::encodeName(c.Path).constData(), O_RDONLY | O_CLOEXEC));
        ASSERT_TRUE(fd.Valid());
        const TOpenFileCheck check = CheckOpenFile(fd.Get());
        ASSERT_TRUE(check.Read);
        EXPECT_EQ(check.Kind, c.Kind);
        // The hash must equal that of the whole file read on its own, signature trailer included.
        EXPECT_EQ(check.Sha256, QCryptographicHash::hash(ReadAll(c.Path), QCryptographicHash::Sha256));
        EXPECT_EQ(check.Signer && X509_cmp(check.Signer.get(), FPublisher->Certificate()) == 0,
                  c.SignedByPublisher);
        // A signature error is reported exactly for ELF files without a valid signer. Scripts,
        // Other files and signed programs must leave it empty.
        EXPECT_EQ(check.Kind == TContentKind::Elf && !check.Signer, !check.SignatureError.isEmpty());
    }
    // A directory opens read-only, but CheckOpenFile must report Read as false for it, as it must
    // for the invalid descriptor -1.
    const TFileDescriptor folder(::open(QFile::encodeName(FDir.path()).constData(), O_RDONLY | O_CLOEXEC));
    EXPECT_FALSE(CheckOpenFile(folder.Get()).Read);
    EXPECT_FALSE(CheckOpenFile(-1).Read);
}

// An empty string restores the default. The test ends by doing so, because the setting outlives
// this test.
TEST_F(CodeSignatureTest, ThePublisherReferenceIsTheRunningImageUnlessReplaced) {
    EXPECT_EQ(PublisherReferenceFile(), RunningImagePath());
    SetPublisherReferenceFile(u"/some/signed/copy"_s);
    EXPECT_EQ(PublisherReferenceFile(), u"/some/signed/copy"_s);
    SetPublisherReferenceFile({});
    EXPECT_EQ(PublisherReferenceFile(), RunningImagePath());
}

// Runs inside the signed copy of this test program that the next test starts: the copy's own file is
// removed and a file of another publisher put at its name before it asks whose signature counts.
CHILD_TEST_F(CodeSignatureChild, ::testing::Test, ThePublisherStaysThatOfTheRunningImage,
             "ORDVIK_OTHER_SIGNED_FILE") {
    // The real path of the running copy. The child deletes it and puts a file signed by FOther at
    // that name.
    const QString self = QFile::symLinkTarget(u"/proc/self/exe"_s);
    ASSERT_TRUE(QFile::remove(self)) << self.toStdString();
    ASSERT_TRUE(QFile::copy(qEnvironmentVariable("ORDVIK_OTHER_SIGNED_FILE"), self));
    const auto publisher = LoadPemClientCert(TestPkiFile(u"client.pem"_s), TestPkiFile(u"client.key"_s));
    ASSERT_TRUE(publisher);
    QString error;
    // The reference must still yield the publisher's certificate even though the file now at the
    // image path carries the other signer.
    const TX509Ptr signer = EmbeddedSigner(PublisherReferenceFile(), &error);
    ASSERT_TRUE(signer) << error.toStdString();
    EXPECT_EQ(X509_cmp(signer.get(), publisher->Certificate()), 0);
}

// Signs this test program itself, so the child runs with a publisher signature.
TEST_F(CodeSignatureTest, WhoseSignatureCountsIsFixedByTheRunningImage) {
    const QString copy = FDir.filePath(u"signed-test-copy"_s);
    QString error;
    ASSERT_TRUE(SignFile(QCoreApplication::applicationFilePath(), FPublisher->Certificate(),
                         FPublisher->PrivateKey(), copy, &error))
        << error.toStdString();
    QProcess child;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // Passes the child the path of a program signed with FOther's key.
    environment.insert(u"ORDVIK_OTHER_SIGNED_FILE"_s, Signed(u"other"_s, *FOther));
    child.setProcessEnvironment(environment);
    child.setProcessChannelMode(QProcess::MergedChannels);
    child.start(copy, {u"--gtest_filter=CodeSignatureChild.ThePublisherStaysThatOfTheRunningImage"_s});
    // Fails rather than waits when the child hangs past HangGuardMs.
    ASSERT_TRUE(child.waitForFinished(HangGuardMs));
    const QString output = QString::fromLocal8Bit(child.readAll());
    EXPECT_EQ(child.exitCode(), 0) << output.toStdString();
    // A filter that matches nothing also exits with 0, so the OK line is what proves the child
    // test ran and passed.
    EXPECT_TRUE(output.contains(u"[       OK ] CodeSignatureChild.ThePublisherStaysThatOfTheRunningImage"_s))
        << output.toStdString();
}
