#include "platform/CodeSignature.h"

#include "platform/ExecutableCopy.h"
#include "platform/FileDescriptor.h"
#include "platform/FileReplace.h"

#include <QFile>
#include <QSaveFile>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <openssl/cms.h>
#include <openssl/err.h>
#include <sys/stat.h>

namespace {

using TCmsPtr = std::unique_ptr<CMS_ContentInfo, TOpenSslFree<CMS_ContentInfo_free>>;
using TBioMethodPtr = std::unique_ptr<BIO_METHOD, TOpenSslFree<BIO_meth_free>>;

constexpr char SignatureMagic[] = "~Module signature appended~\n";
constexpr qint64 MagicSize = sizeof(SignatureMagic) - 1;
constexpr qint64 InfoSize = 12; // struct module_signature
constexpr qint64 TrailerSize = InfoSize + MagicSize;
constexpr quint8 IdPkcs7 = 2; // PKEY_ID_PKCS7
constexpr unsigned char ElfMagic[] = {0x7f, 'E', 'L', 'F'};
// A signature with its signer's certificate takes a few kilobytes: a length far beyond that is no
// signature, and nothing of that size is held in memory.
constexpr quint32 MaxSignatureSize = 1024 * 1024;

std::mutex ReferenceLock;
QString ReferenceFile;

bool Fail(QString* error, const QString& reason) {
    if (error) {
        *error = reason;
        const unsigned long code = ERR_peek_last_error();
        if (code != 0) {
            char text[256];
            ERR_error_string_n(code, text, sizeof text);
            *error += QStringLiteral(": ") + QString::fromUtf8(text);
        }
    }
    ERR_clear_error();
    return false;
}

quint32 BigEndian32(const uchar* p) {
    return (quint32(p[0]) << 24) | (quint32(p[1]) << 16) | (quint32(p[2]) << 8) | quint32(p[3]);
}

// Exactly size bytes at offset; false when the file cannot be read or ends before.
bool ReadExactly(int fd, off_t offset, char* out, size_t size) {
    while (size > 0) {
        const ssize_t n = ::pread(fd, out, size, offset);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        out += n;
        offset += n;
        size -= size_t(n);
    }
    return true;
}

// Reads the file from its start once, in pieces, and digests every byte the moment it is read: what
// is hashed is what was handed on, whatever happens to the file meanwhile. The first bytes can be
// taken ahead (to tell what the file is) and are handed on again without a second read.
class TOnceReader {
public:
    TOnceReader(int fd, EVP_MD_CTX* digest) : FFd(fd), FDigest(digest) {}

    // Up to size bytes before end: the count, 0 at end, -1 once the file cannot be read or ended early.
    ssize_t Read(char* out, size_t size, off_t end) {
        if (FFailed)
            return -1;
        if (FServed < FAhead.size()) {
            const size_t n = std::min(size, size_t(FAhead.size() - FServed));
            std::memcpy(out, FAhead.constData() + FServed, n);
            FServed += qsizetype(n);
            return ssize_t(n);
        }
        if (FOffset >= end)
            return 0;
        const size_t want = size_t(std::min<off_t>(off_t(size), end - FOffset));
        ssize_t n;
        do {
            n = ::pread(FFd, out, want, FOffset);
        } while (n < 0 && errno == EINTR);
        if (n <= 0 || EVP_DigestUpdate(FDigest, out, size_t(n)) != 1) {
            FFailed = true;
            return -1;
        }
        FOffset += n;
        return n;
    }
    // The first count bytes, which Read then hands on first.
    bool TakeAhead(qsizetype count) {
        QByteArray ahead(count, Qt::Uninitialized);
        for (qsizetype got = 0; got < count;) {
            const ssize_t n = Read(ahead.data() + got, size_t(count - got), count);
            if (n <= 0)
                return false;
            got += n;
        }
        FAhead = ahead;
        FServed = 0;
        return true;
    }
    const QByteArray& Ahead() const { return FAhead; }
    // Reads and digests what is left before end.
    bool Drain(off_t end) {
        char buffer[65536];
        ssize_t n;
        while ((n = Read(buffer, sizeof buffer, end)) > 0) {
        }
        return n == 0;
    }
    bool Failed() const { return FFailed; }

private:
    int FFd;
    EVP_MD_CTX* FDigest;
    off_t FOffset = 0;
    QByteArray FAhead;
    qsizetype FServed = 0;
    bool FFailed = false;
};

// A BIO that reads the signed data through the reader, up to the signature.
struct TDataSource {
    TOnceReader* Reader;
    off_t End;
};

int DataSourceRead(BIO* bio, char* out, int size) {
    BIO_clear_retry_flags(bio);
    auto* source = static_cast<TDataSource*>(BIO_get_data(bio));
    const ssize_t n = source->Reader->Read(out, size_t(std::max(size, 0)), source->End);
    return int(n);
}

long DataSourceControl(BIO*, int command, long, void*) {
    return command == BIO_CTRL_FLUSH ? 1 : 0;
}

int DataSourceCreate(BIO* bio) {
    BIO_set_init(bio, 1);
    return 1;
}

// The appended signature as the end of the file describes it.
struct TAppendedSignature {
    QByteArray Signature; // the CMS structure; empty when the file has none
    QByteArray Held;      // the bytes from the end of the signed data to the end of the file
    off_t DataEnd = 0;
    QString Error; // why there is no signature
};

bool ReadAppendedSignature(int fd, off_t size, TAppendedSignature& found) {
    const qint64 tailSize = std::min<qint64>(size, TrailerSize);
    QByteArray tail(tailSize, Qt::Uninitialized);
    if (!ReadExactly(fd, size - tailSize, tail.data(), size_t(tailSize)))
        return false;
    found.Held = tail;
    found.DataEnd = size - tailSize;
    if (tailSize < TrailerSize ||
        std::memcmp(tail.constData() + InfoSize, SignatureMagic, size_t(MagicSize)) != 0) {
        found.Error = QStringLiteral("no signature");
        return true;
    }
    // The kernel's rule for a PKCS#7 signature: everything but the type and the length is zero.
    const auto* info = reinterpret_cast<const uchar*>(tail.constData());
    const quint32 sigLen = BigEndian32(info + 8);
    const bool zeroFields = info[0] == 0 && info[1] == 0 && info[3] == 0 && info[4] == 0 && info[5] == 0 &&
                            info[6] == 0 && info[7] == 0;
    if (info[2] != IdPkcs7 || !zeroFields || sigLen == 0 || qint64(sigLen) > size - TrailerSize ||
        sigLen > MaxSignatureSize) {
        found.Error = QStringLiteral("malformed signature block");
        return true;
    }
    found.DataEnd = size - TrailerSize - off_t(sigLen);
    found.Signature.resize(qsizetype(sigLen));
    if (!ReadExactly(fd, found.DataEnd, found.Signature.data(), sigLen))
        return false;
    found.Held = found.Signature + tail;
    return true;
}

TX509Ptr VerifiedSigner(const QByteArray& signature, TOnceReader& reader, off_t dataEnd, QString* error) {
    ERR_clear_error();
    const TBioPtr sigBio(BIO_new_mem_buf(signature.constData(), int(signature.size())));
    const TBioMethodPtr method(BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "signed data"));
    if (!sigBio || !method || !BIO_meth_set_read(method.get(), DataSourceRead) ||
        !BIO_meth_set_ctrl(method.get(), DataSourceControl) ||
        !BIO_meth_set_create(method.get(), DataSourceCreate)) {
        Fail(error, QStringLiteral("out of memory"));
        return nullptr;
    }
    TDataSource source{&reader, dataEnd};
    const TBioPtr dataBio(BIO_new(method.get()));
    if (!dataBio) {
        Fail(error, QStringLiteral("out of memory"));
        return nullptr;
    }
    BIO_set_data(dataBio.get(), &source);
    const TCmsPtr cms(d2i_CMS_bio(sigBio.get(), nullptr));
    if (!cms) {
        Fail(error, QStringLiteral("signature is no CMS structure"));
        return nullptr;
    }
    if (OBJ_obj2nid(CMS_get0_type(cms.get())) != NID_pkcs7_signed || CMS_is_detached(cms.get()) != 1) {
        Fail(error, QStringLiteral("signature is no detached SignedData"));
        return nullptr;
    }
    if (sk_CMS_SignerInfo_num(CMS_get0_SignerInfos(cms.get())) != 1) {
        Fail(error, QStringLiteral("signature must have exactly one signer"));
        return nullptr;
    }
    // The publisher is recognised by its certificate, so the chain is not built here.
    if (CMS_verify(cms.get(), nullptr, nullptr, dataBio.get(), nullptr,
                   CMS_BINARY | CMS_NO_SIGNER_CERT_VERIFY) != 1) {
        Fail(error, QStringLiteral("signature does not verify"));
        return nullptr;
    }
    STACK_OF(X509)* signers = CMS_get0_signers(cms.get());
    X509* signer = sk_X509_num(signers) == 1 ? sk_X509_value(signers, 0) : nullptr;
    if (signer)
        X509_up_ref(signer);
    sk_X509_free(signers);
    if (!signer) {
        Fail(error, QStringLiteral("signer certificate missing"));
        return nullptr;
    }
    return TX509Ptr(signer);
}

// One pass over the file open at fd; the signature is verified for a program or library, or for any
// file when anyKind is set.
TOpenFileCheck CheckFile(int fd, bool anyKind) {
    TOpenFileCheck check;
    struct stat info {};
    if (fd < 0 || ::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode))
        return check;
    const TDigestPtr digest(EVP_MD_CTX_new());
    if (!digest || EVP_DigestInit_ex(digest.get(), EVP_sha256(), nullptr) != 1)
        return check;
    // The end first: where the signature begins is where the signed data ends.
    TAppendedSignature appended;
    if (!ReadAppendedSignature(fd, info.st_size, appended))
        return check;
    TOnceReader reader(fd, digest.get());
    if (!reader.TakeAhead(std::min<qsizetype>(qsizetype(sizeof ElfMagic), appended.DataEnd)))
        return check;
    check.Kind = ContentKindOf((reader.Ahead() + appended.Held).left(sizeof ElfMagic));
    if (anyKind || check.Kind == TContentKind::Elf) {
        if (appended.Signature.isEmpty())
            Fail(&check.SignatureError, appended.Error);
        else
            check.Signer =
                VerifiedSigner(appended.Signature, reader, appended.DataEnd, &check.SignatureError);
    }
    unsigned char sha[EVP_MAX_MD_SIZE];
    unsigned int shaSize = 0;
    if (!reader.Drain(appended.DataEnd) ||
        EVP_DigestUpdate(digest.get(), appended.Held.constData(), size_t(appended.Held.size())) != 1 ||
        EVP_DigestFinal_ex(digest.get(), sha, &shaSize) != 1) {
        return TOpenFileCheck{};
    }
    check.Read = true;
    check.Sha256 = QByteArray(reinterpret_cast<const char*>(sha), int(shaSize));
    check.Size = qint64(info.st_size);
    return check;
}

} // namespace

TContentKind ContentKindOf(const QByteArray& head) {
    if (head.startsWith(QByteArrayView(reinterpret_cast<const char*>(ElfMagic), sizeof ElfMagic)))
        return TContentKind::Elf;
    return head.startsWith("#!") ? TContentKind::Script : TContentKind::Other;
}

TOpenFileCheck CheckOpenFile(int fd) {
    return CheckFile(fd, false);
}

TX509Ptr EmbeddedSigner(const QString& fileName, QString* error) {
    ERR_clear_error();
    const TFileDescriptor file(OpenForReading(fileName));
    if (!file.Valid()) {
        Fail(error, QStringLiteral("cannot open the file: ") + QString::fromLocal8Bit(std::strerror(errno)));
        return nullptr;
    }
    TOpenFileCheck check = CheckFile(file.Get(), true);
    if (!check.Read) {
        Fail(error, QStringLiteral("cannot read the file"));
        return nullptr;
    }
    if (!check.Signer && error)
        *error = check.SignatureError;
    return std::move(check.Signer);
}

QString PublisherReferenceFile() {
    {
        std::lock_guard lock(ReferenceLock);
        if (!ReferenceFile.isEmpty())
            return ReferenceFile;
    }
    return RunningImagePath();
}

void SetPublisherReferenceFile(const QString& fileName) {
    std::lock_guard lock(ReferenceLock);
    ReferenceFile = fileName;
}

bool SignFile(const QString& fileName, X509* cert, EVP_PKEY* key, const QString& outFile, QString* error) {
    ERR_clear_error();
    QFile in(fileName);
    if (!in.open(QIODevice::ReadOnly))
        return Fail(error,
                    QStringLiteral("cannot open ") + fileName + QStringLiteral(": ") + in.errorString());
    const QByteArray data = in.readAll();
    if (in.error() != QFileDevice::NoError)
        return Fail(error,
                    QStringLiteral("cannot read ") + fileName + QStringLiteral(": ") + in.errorString());
    const QFileDevice::Permissions permissions = in.permissions();
    in.close();
    if (!cert || !key || X509_check_private_key(cert, key) != 1)
        return Fail(error, QStringLiteral("the key does not belong to the certificate"));

    const TBioPtr dataBio(BIO_new_mem_buf(data.constData(), int(data.size())));
    const unsigned int flags = CMS_BINARY | CMS_DETACHED | CMS_NOSMIMECAP;
    const TCmsPtr cms(CMS_sign(nullptr, nullptr, nullptr, nullptr, flags | CMS_PARTIAL));
    if (!dataBio || !cms || !CMS_add1_signer(cms.get(), cert, key, EVP_sha256(), flags) ||
        CMS_final(cms.get(), dataBio.get(), nullptr, flags) != 1)
        return Fail(error, QStringLiteral("cannot sign"));
    const TBioPtr der(BIO_new(BIO_s_mem()));
    if (!der || i2d_CMS_bio(der.get(), cms.get()) != 1)
        return Fail(error, QStringLiteral("cannot encode the signature"));
    char* derBytes = nullptr;
    const long derLen = BIO_get_mem_data(der.get(), &derBytes);
    if (derLen <= 0)
        return Fail(error, QStringLiteral("cannot encode the signature"));

    QByteArray info(InfoSize, '\0');
    info[2] = char(IdPkcs7);
    const quint32 len = quint32(derLen);
    info[8] = char(len >> 24);
    info[9] = char(len >> 16);
    info[10] = char(len >> 8);
    info[11] = char(len);

    QSaveFile out(outFile);
    if (!out.open(QIODevice::WriteOnly))
        return Fail(error,
                    QStringLiteral("cannot create ") + outFile + QStringLiteral(": ") + out.errorString());
    out.write(data);
    out.write(derBytes, derLen);
    out.write(info);
    out.write(SignatureMagic, MagicSize);
    if (!out.commit())
        return Fail(error,
                    QStringLiteral("cannot write ") + outFile + QStringLiteral(": ") + out.errorString());
    // A signed program has to stay runnable.
    QFile::setPermissions(outFile, permissions);
    return true;
}
