#include "platform/CodeSignature.h"

#include "platform/ExecutableCopy.h"
#include "platform/FileDescriptor.h"

#include <QFile>
#include <QSaveFile>
#include <cerrno>
#include <climits>
#include <cstring>
#include <mutex>
#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/sha.h>
#include <sys/stat.h>

namespace {

using TCmsPtr = std::unique_ptr<CMS_ContentInfo, TOpenSslFree<CMS_ContentInfo_free>>;

constexpr char SignatureMagic[] = "~Module signature appended~\n";
constexpr qint64 MagicSize = sizeof(SignatureMagic) - 1;
constexpr qint64 InfoSize = 12; // struct module_signature
constexpr quint8 IdPkcs7 = 2;   // PKEY_ID_PKCS7
constexpr unsigned char ElfMagic[] = {0x7f, 'E', 'L', 'F'};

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

} // namespace

TContentKind ContentKindOf(const QByteArray& head) {
    if (head.startsWith(QByteArrayView(reinterpret_cast<const char*>(ElfMagic), sizeof ElfMagic)))
        return TContentKind::Elf;
    return head.startsWith("#!") ? TContentKind::Script : TContentKind::Other;
}

TOpenFileCheck CheckOpenFile(int fd) {
    TOpenFileCheck check;
    struct stat info {};
    if (fd < 0 || ::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode))
        return check;
    // One read: what is verified and digested is one and the same set of bytes, whatever happens
    // to the file meanwhile.
    QByteArray contents;
    char buffer[65536];
    for (off_t offset = 0;;) {
        const ssize_t n = ::pread(fd, buffer, sizeof buffer, offset);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return check;
        if (n == 0)
            break;
        contents.append(buffer, n);
        offset += n;
    }
    check.Read = true;
    check.Kind = ContentKindOf(contents.left(sizeof ElfMagic));
    unsigned char digest[SHA256_DIGEST_LENGTH];
    EVP_Digest(contents.constData(), size_t(contents.size()), digest, nullptr, EVP_sha256(), nullptr);
    check.Sha256 = QByteArray(reinterpret_cast<const char*>(digest), sizeof digest);
    if (check.Kind == TContentKind::Elf)
        check.Signer = SignerOfContents(contents, &check.SignatureError);
    return check;
}

TX509Ptr EmbeddedSigner(const QString& fileName, QString* error) {
    ERR_clear_error();
    QFile file(fileName);
    if (!file.open(QIODevice::ReadOnly)) {
        Fail(error, QStringLiteral("cannot open the file: ") + file.errorString());
        return nullptr;
    }
    const QByteArray contents = file.readAll();
    if (file.error() != QFileDevice::NoError) {
        Fail(error, QStringLiteral("cannot read the file: ") + file.errorString());
        return nullptr;
    }
    return SignerOfContents(contents, error);
}

TX509Ptr SignerOfContents(const QByteArray& contents, QString* error) {
    ERR_clear_error();
    const qint64 size = contents.size();
    if (size < InfoSize + MagicSize) {
        Fail(error, QStringLiteral("no signature"));
        return nullptr;
    }
    const uchar* bytes = reinterpret_cast<const uchar*>(contents.constData());
    const uchar* magic = bytes + size - MagicSize;
    if (std::memcmp(magic, SignatureMagic, MagicSize) != 0) {
        Fail(error, QStringLiteral("no signature"));
        return nullptr;
    }
    // The kernel's rule for a PKCS#7 signature: everything but the type and the length is zero.
    const uchar* info = magic - InfoSize;
    const quint32 sigLen = BigEndian32(info + 8);
    const bool zeroFields = info[0] == 0 && info[1] == 0 && info[3] == 0 && info[4] == 0 && info[5] == 0 &&
                            info[6] == 0 && info[7] == 0;
    if (info[2] != IdPkcs7 || !zeroFields || sigLen == 0 || qint64(sigLen) > size - InfoSize - MagicSize ||
        sigLen > quint32(INT_MAX)) {
        Fail(error, QStringLiteral("malformed signature block"));
        return nullptr;
    }
    const qint64 dataLen = size - InfoSize - MagicSize - qint64(sigLen);
    if (dataLen > qint64(INT_MAX)) {
        Fail(error, QStringLiteral("file too large"));
        return nullptr;
    }
    const TBioPtr sigBio(BIO_new_mem_buf(bytes + dataLen, int(sigLen)));
    const TBioPtr dataBio(BIO_new_mem_buf(bytes, int(dataLen)));
    if (!sigBio || !dataBio) {
        Fail(error, QStringLiteral("out of memory"));
        return nullptr;
    }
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
