/*
 * Reads files of the certificate folder defensively and vets PKCS#12 files before they are used.
 * ReadCertFile opens without blocking, accepts only regular files and caps the read at
 * MaxCertFileSize even when the file grows while it is read. ReadPkcs12File parses those bytes
 * with OpenSSL and then runs Pkcs12IterationRefusal. That check feeds the MAC, the encryption
 * algorithms and the nested bags into one TIterationCheck, which keeps the first iteration count
 * above MaxPkcs12Iterations and ignores later ones. Failures come back as Russian reasons for the
 * log, and OpenSSL's error queue is cleared after each parse attempt.
 */
#include "platform/CertFile.h"

#include "platform/FileDescriptor.h"

#include <QFile>
#include <cerrno>
#include <fcntl.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <vector>

namespace {
using TPbeParamPtr = std::unique_ptr<PBEPARAM, TOpenSslFree<PBEPARAM_free>>;
using TPbe2ParamPtr = std::unique_ptr<PBE2PARAM, TOpenSslFree<PBE2PARAM_free>>;
using TPbkdf2ParamPtr = std::unique_ptr<PBKDF2PARAM, TOpenSslFree<PBKDF2PARAM_free>>;

// MaxCertFileSize is a whole number of mebibytes, so SizeText names it in "МБ".
QString TooLargeText() {
    return QStringLiteral("файл больше ") + SizeText(MaxCertFileSize);
}

// Looks at the iteration counts of the key derivations met and keeps the first one above the limit.
class TIterationCheck {
public:
    // A null count, meaning the structure has none, is skipped, and once a refusal is held no
    // further count is read.
    void Count(const ASN1_INTEGER* iter) {
        if (!iter || Refused())
            return;
        int64_t value = 0;
        // A count that does not even fit 64 bits is as absurd as one that does.
        if (ASN1_INTEGER_get_int64(&value, iter) && value <= MaxPkcs12Iterations)
            return;
        // "?" stays as the shown count when it cannot be turned into decimal text.
        FTooMany = QStringLiteral("?");
        if (BIGNUM* bn = ASN1_INTEGER_to_BN(iter, nullptr)) {
            if (char* text = BN_bn2dec(bn)) {
                FTooMany = QString::fromLatin1(text);
                OPENSSL_free(text);
            }
            BN_free(bn);
        }
        // Clears whatever errors the failed or partial conversions left queued.
        ERR_clear_error();
    }
    // PKCS#5 v1 and PKCS#12 PBE carry the count in their parameters, PBES2 in its PBKDF2 function.
    // Other key derivation functions (scrypt) have no count of iterations.
    void Algorithm(const X509_ALGOR* alg) {
        if (!alg || !alg->parameter)
            return;
        const int nid = OBJ_obj2nid(alg->algorithm);
        // PBES2 nests its count: the parameters unpack to PBE2PARAM, and only a PBKDF2 key
        // function's parameters unpack further to PBKDF2PARAM.
        if (nid == NID_pbes2) {
            const TPbe2ParamPtr pbe2(static_cast<PBE2PARAM*>(
                ASN1_TYPE_unpack_sequence(ASN1_ITEM_rptr(PBE2PARAM), alg->parameter)));
            if (pbe2 && pbe2->keyfunc && OBJ_obj2nid(pbe2->keyfunc->algorithm) == NID_id_pbkdf2 &&
                pbe2->keyfunc->parameter) {
                const TPbkdf2ParamPtr kdf(static_cast<PBKDF2PARAM*>(
                    ASN1_TYPE_unpack_sequence(ASN1_ITEM_rptr(PBKDF2PARAM), pbe2->keyfunc->parameter)));
                if (kdf)
                    Count(kdf->iter);
            }
        } else if (EVP_PBE_find(EVP_PBE_TYPE_OUTER, nid, nullptr, nullptr, nullptr)) {
            const TPbeParamPtr pbe(
                static_cast<PBEPARAM*>(ASN1_TYPE_unpack_sequence(ASN1_ITEM_rptr(PBEPARAM), alg->parameter)));
            if (pbe)
                Count(pbe->iter);
        }
        ERR_clear_error();
    }
    // Only shrouded key bags carry a key derivation; safe-contents bags are searched recursively,
    // and all other bag kinds are skipped.
    void Bags(const STACK_OF(PKCS12_SAFEBAG) * bags) {
        for (int i = 0; i < sk_PKCS12_SAFEBAG_num(bags); ++i) {
            const PKCS12_SAFEBAG* bag = sk_PKCS12_SAFEBAG_value(bags, i);
            switch (PKCS12_SAFEBAG_get_nid(bag)) {
            case NID_pkcs8ShroudedKeyBag: {
                const X509_ALGOR* alg = nullptr;
                // The algorithm of the encrypted PKCS#8 key; it stays null when the bag gives
                // none, which Algorithm ignores.
                X509_SIG_get0(PKCS12_SAFEBAG_get0_pkcs8(bag), &alg, nullptr);
                Algorithm(alg);
                break;
            }
            case NID_safeContentsBag:
                Bags(PKCS12_SAFEBAG_get0_safes(bag));
                break;
            default:
                break;
            }
        }
    }
    bool Refused() const { return FTooMany.has_value(); }
    QString Refusal() const {
        return Refused() ? QStringLiteral("слишком большое число итераций (") + *FTooMany + u')' : QString();
    }

private:
    // The decimal text of the first count over the limit; whether it holds a value is what Refused
    // reports.
    std::optional<QString> FTooMany;
};
} // namespace

// 4194304 gives "4 МБ", 1000 gives "1000 байт", and 0 gives "0 МБ".
QString SizeText(qint64 bytes) {
    constexpr qint64 MiB = 1024 * 1024;
    return bytes % MiB == 0 ? QString::number(bytes / MiB) + QStringLiteral(" МБ")
                            : QString::number(bytes) + QStringLiteral(" байт");
}

QString FileErrorText(int code) {
    switch (code) {
    case ENOENT:
        return QStringLiteral("файл не найден");
    case EACCES:
    case EPERM:
        return QStringLiteral("нет прав доступа");
    case ELOOP:
        return QStringLiteral("слишком много символических ссылок");
    case EEXIST:
        return QStringLiteral("файл с таким именем уже есть");
    case ENOSPC:
    case EDQUOT:
        return QStringLiteral("на диске нет места");
    case EROFS:
        return QStringLiteral("файловая система только для чтения");
    case EIO:
        return QStringLiteral("ошибка ввода-вывода");
    case EISDIR:
        return QStringLiteral("это папка");
    case ENOTDIR:
        return QStringLiteral("путь проходит не через папку");
    case ENAMETOOLONG:
        return QStringLiteral("слишком длинное имя");
    case EMFILE:
    case ENFILE:
        return QStringLiteral("открыто слишком много файлов");
    case ENXIO:
    case ENODEV:
        return QStringLiteral("это не обычный файл");
    default:
        // Any unlisted code is shown as its number.
        return QStringLiteral("системная ошибка ") + QString::number(code);
    }
}

std::variant<QByteArray, QString> ReadCertFile(const QString& path) {
    // The path in the file system's local 8-bit encoding, as open() expects.
    const QByteArray name = QFile::encodeName(path);
    // O_NONBLOCK: opening a FIFO waits for a writer otherwise.
    const TFileDescriptor fd(::open(name.constData(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!fd.Valid())
        return QStringLiteral("файл не читается (") + FileErrorText(errno) + u')';
    struct stat info {};
    if (::fstat(fd.Get(), &info) != 0)
        return QStringLiteral("файл не читается (") + FileErrorText(errno) + u')';
    // fstat looks at the opened descriptor, so a symbolic link is judged by the file it points to.
    if (!S_ISREG(info.st_mode))
        return QStringLiteral("это не обычный файл");
    if (info.st_size > MaxCertFileSize)
        return TooLargeText();
    // One byte more than fstat said, to see whether the file has grown since; a grown file is read on
    // to one byte past the limit.
    QByteArray bytes(static_cast<qsizetype>(info.st_size) + 1, Qt::Uninitialized);
    qsizetype total = 0;
    while (total < bytes.size()) {
        const ssize_t n = ::read(fd.Get(), bytes.data() + total, static_cast<size_t>(bytes.size() - total));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return QStringLiteral("файл не читается (") + FileErrorText(errno) + u')';
        if (n == 0)
            break;
        total += n;
        // Filling the extra byte means the file grew, so the buffer grows once to MaxCertFileSize
        // + 1; after that its size exceeds the limit and it never grows again.
        if (total == bytes.size() && bytes.size() <= MaxCertFileSize)
            bytes.resize(MaxCertFileSize + 1);
    }
    // Reached when more than MaxCertFileSize bytes arrived, which only a file that grew during the
    // read can deliver.
    if (total > MaxCertFileSize)
        return TooLargeText();
    bytes.truncate(total);
    // Frees the spare capacity left by a buffer that was enlarged.
    bytes.squeeze();
    return bytes;
}

std::variant<TPkcs12Ptr, QString> ReadPkcs12File(const QString& path) {
    auto read = ReadCertFile(path);
    if (auto* reason = std::get_if<QString>(&read))
        return std::move(*reason);
    const QByteArray& bytes = std::get<QByteArray>(read);
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.constData());
    TPkcs12Ptr p12(d2i_PKCS12(nullptr, &p, static_cast<long>(bytes.size())));
    if (!p12) {
        ERR_clear_error();
        return QStringLiteral("это не файл PKCS#12");
    }
    // Without a password only the MAC and the unencrypted contents are checked.
    if (QString refusal = Pkcs12IterationRefusal(p12.get(), std::nullopt); !refusal.isEmpty())
        return refusal;
    return p12;
}

QString Pkcs12IterationRefusal(PKCS12* p12, const std::optional<QByteArray>& password) {
    TIterationCheck check;
    const ASN1_INTEGER* macIter = nullptr;
    // Gives the MAC's iteration count; a file without a MAC leaves it null, which Count skips.
    PKCS12_get0_mac(nullptr, nullptr, nullptr, &macIter, p12);
    check.Count(macIter);
    const TPkcs7Stack safes(PKCS12_unpack_authsafes(p12));
    ERR_clear_error();
    // When the authenticated safes cannot be unpacked, the result rests on the MAC alone and may
    // be empty.
    if (!safes || check.Refused())
        return check.Refusal();
    std::vector<const char*> passwords;
    if (password) {
        // Without a password the list stays empty, so encrypted parts are never decrypted.
        if (password->isEmpty())
            passwords = {nullptr, ""};
        else
            passwords = {password->constData()};
    }
    for (int i = 0; i < sk_PKCS7_num(safes.get()); ++i) {
        PKCS7* safe = sk_PKCS7_value(safes.get(), i);
        const int nid = OBJ_obj2nid(safe->type);
        if (nid == NID_pkcs7_data) {
            const TSafeBagStack bags(PKCS12_unpack_p7data(safe));
            if (bags)
                check.Bags(bags.get());
        } else if (nid == NID_pkcs7_encrypted && safe->d.encrypted && safe->d.encrypted->enc_data) {
            // The part's own encryption algorithm is checked before the loop below decrypts it, so
            // an excessive count stops the work before that derivation runs.
            check.Algorithm(safe->d.encrypted->enc_data->algorithm);
            if (check.Refused())
                break;
            for (const char* pass : passwords) {
                // A wrong password yields no bags, and that part is passed over without a reason.
                const TSafeBagStack bags(PKCS12_unpack_p7encdata(safe, pass, -1));
                if (bags)
                    check.Bags(bags.get());
            }
        }
        ERR_clear_error();
        if (check.Refused())
            break;
    }
    // Empty when no count exceeded the limit.
    return check.Refusal();
}
