/*
 * Builds the personal certificate store from a folder of PKCS#12 files and describes each
 * certificate for a list. OpenFolder sends each *.p12 or *.pfx file through ReadStoreFile, which
 * tries the file without a PIN, then its plain certificate bags, then a public copy beside it, and
 * otherwise yields a Hidden entry. A file that gives no entry goes to the skipped list with its
 * reason. Entry turns a certificate into display names and a key identifier for both OpenFolder
 * and Describe, and SavePublicCopy writes the PEM that CompanionCertificate finds later, so the
 * certificate then shows without the PIN.
 */
#include "platform/CertStore.h"

#include "platform/CertFile.h"
#include "platform/FileDescriptor.h"
#include "platform/OpenSslHandles.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QStandardPaths>
#include <cerrno>
#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/x509v3.h>
#include <optional>
#include <sys/stat.h>
#include <variant>

namespace {
Q_LOGGING_CATEGORY(lcCertStore, "ordvik.certstore")

QByteArray LocalKeyId(const PKCS12_SAFEBAG* bag) {
    // An absent attribute, or one that is not an octet string, gives an empty id, which the
    // pairing in CertificateFromPlainBags never accepts as a match.
    const ASN1_TYPE* attr = PKCS12_SAFEBAG_get0_attr(bag, NID_localKeyID);
    if (!attr || attr->type != V_ASN1_OCTET_STRING)
        return {};
    const ASN1_OCTET_STRING* s = attr->value.octet_string;
    return QByteArray(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)), ASN1_STRING_length(s));
}

// Reads the certificate bags that lie outside the encrypted parts of the file. The certificate of the
// key is the one with the key's local key id; without one, the first certificate that is not a CA's.
TX509Ptr CertificateFromPlainBags(PKCS12* p12) {
    const TPkcs7Stack safes(PKCS12_unpack_authsafes(p12));
    if (!safes)
        return nullptr;
    std::vector<std::pair<TX509Ptr, QByteArray>> certs;
    std::vector<QByteArray> keyIds;
    for (int i = 0; i < sk_PKCS7_num(safes.get()); ++i) {
        PKCS7* safe = sk_PKCS7_value(safes.get(), i);
        // Only unencrypted data safes are opened; encrypted safes would need the password, which
        // is not at hand here.
        if (OBJ_obj2nid(safe->type) != NID_pkcs7_data)
            continue;
        const TSafeBagStack bags(PKCS12_unpack_p7data(safe));
        if (!bags)
            continue;
        for (int j = 0; j < sk_PKCS12_SAFEBAG_num(bags.get()); ++j) {
            const PKCS12_SAFEBAG* bag = sk_PKCS12_SAFEBAG_value(bags.get(), j);
            const int nid = PKCS12_SAFEBAG_get_nid(bag);
            if (nid == NID_certBag && PKCS12_SAFEBAG_get_bag_nid(bag) == NID_x509Certificate) {
                TX509Ptr cert(PKCS12_SAFEBAG_get1_cert(bag));
                if (cert)
                    certs.emplace_back(std::move(cert), LocalKeyId(bag));
            } else if (nid == NID_pkcs8ShroudedKeyBag || nid == NID_keyBag) {
                // Key bags of either kind add only their local key id; the key itself is never
                // read.
                keyIds.push_back(LocalKeyId(bag));
            }
        }
    }
    // First pass: a certificate whose local key id equals some key's id; a certificate without an
    // id never pairs, even with a key that also has none.
    for (auto& [cert, id] : certs)
        for (const QByteArray& keyId : keyIds)
            if (!id.isEmpty() && id == keyId)
                return std::move(cert);
    // Fallback: the first certificate for which X509_check_ca returns 0, that is, one that is not
    // a CA.
    for (auto& [cert, id] : certs)
        if (X509_check_ca(cert.get()) == 0)
            return std::move(cert);
    return nullptr;
}

// A file without a password opens whole; refusal then says why it is not tried.
TX509Ptr CertificateWithoutPin(PKCS12* p12, QString& refusal) {
    // A non-empty refusal returns before PKCS12_parse, so a refused file is never parsed here.
    refusal = Pkcs12IterationRefusal(p12, QByteArray());
    if (!refusal.isEmpty())
        return nullptr;
    EVP_PKEY* key = nullptr;
    X509* cert = nullptr;
    // Parsed with the empty password; the key is freed at once, and only the certificate is kept.
    // If parsing fails or gives no certificate, the queued errors are cleared and the plain bags
    // are tried.
    if (PKCS12_parse(p12, "", &key, &cert, nullptr)) {
        EVP_PKEY_free(key);
        if (cert)
            return TX509Ptr(cert);
    }
    ERR_clear_error();
    return CertificateFromPlainBags(p12);
}

// The public certificate a CA hands out, saved beside the PKCS#12 file under the same base name.
TX509Ptr CompanionCertificate(const QFileInfo& p12File) {
    static const QStringList suffixes{QStringLiteral("pem"), QStringLiteral("crt"), QStringLiteral("cer")};
    const QDir dir = p12File.dir();
    // Sorted by name, so with several matching copies the first that reads as a certificate wins,
    // e.g. "a.cer" before "a.pem".
    const QFileInfoList files = dir.entryInfoList(QDir::Files | QDir::Readable, QDir::Name);
    for (const QFileInfo& f : files) {
        if (f.completeBaseName() != p12File.completeBaseName() ||
            !suffixes.contains(f.suffix(), Qt::CaseInsensitive))
            continue;
        const auto read = ReadCertFile(f.filePath());
        const QByteArray* found = std::get_if<QByteArray>(&read);
        if (!found)
            continue;
        const QByteArray& bytes = *found;
        TBioPtr bio(BIO_new_mem_buf(bytes.constData(), static_cast<int>(bytes.size())));
        // PEM is tried first, then DER on the same bytes; the error queue is cleared after both so
        // a failed PEM attempt leaves nothing behind.
        TX509Ptr cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
        if (!cert) {
            const auto* p = reinterpret_cast<const unsigned char*>(bytes.constData());
            cert.reset(d2i_X509(nullptr, &p, static_cast<long>(bytes.size())));
        }
        ERR_clear_error();
        if (cert)
            return cert;
    }
    return nullptr;
}

QString EntryText(const X509_NAME* name, int nid) {
    const int pos = X509_NAME_get_index_by_NID(name, nid, -1);
    if (pos < 0)
        return {};
    unsigned char* utf8 = nullptr;
    // Only the first entry with this nid is read; ASN1_STRING_to_UTF8 allocates the buffer, which
    // is freed after the copy.
    const int len = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, pos)));
    if (len < 0)
        return {};
    const QString text = QString::fromUtf8(reinterpret_cast<const char*>(utf8), len);
    OPENSSL_free(utf8);
    return text;
}

// The simple name a certificate list shows: the common name, or the first of the other usual parts.
QString DisplayName(const X509_NAME* name) {
    for (int nid :
         {NID_commonName, NID_organizationName, NID_organizationalUnitName, NID_pkcs9_emailAddress}) {
        const QString text = EntryText(name, nid);
        if (!text.isEmpty())
            return text;
    }
    TBioPtr bio(BIO_new(BIO_s_mem()));
    // No usual part found: the whole name in RFC 2253 form, with ESC_MSB cleared so bytes above
    // 0x7F stay as UTF-8 instead of being escaped.
    X509_NAME_print_ex(bio.get(), name, 0, XN_FLAG_RFC2253 & ~ASN1_STRFLGS_ESC_MSB);
    char* data = nullptr;
    const long len = BIO_get_mem_data(bio.get(), &data);
    return QString::fromUtf8(data, len);
}

QByteArray KeyIdentifier(X509* cert) {
    // The Subject Key Identifier bytes as they are; otherwise the SHA-1 of the public key bits. An
    // empty result when the digest fails never matches in FindByKeyIdentifier.
    if (const ASN1_OCTET_STRING* ski = X509_get0_subject_key_id(cert))
        return QByteArray(reinterpret_cast<const char*>(ASN1_STRING_get0_data(ski)), ASN1_STRING_length(ski));
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (!X509_pubkey_digest(cert, EVP_sha1(), md, &len))
        return {};
    return QByteArray(reinterpret_cast<const char*>(md), static_cast<int>(len));
}

TStoreCertificate Entry(X509* cert, const QByteArray& der, const TCertKeyProvInfo& info) {
    TStoreCertificate result;
    result.Encoded = der;
    result.Subject = DisplayName(X509_get_subject_name(cert));
    result.Issuer = DisplayName(X509_get_issuer_name(cert));
    result.KeyIdentifier = KeyIdentifier(cert);
    result.KeyProvInfo = info;
    // Clears errors the name and key-id lookups may have queued.
    ERR_clear_error();
    return result;
}

// An entry, or the reason why the file gives none.
std::variant<TStoreCertificate, QString> ReadStoreFile(const QFileInfo& info) {
    auto read = ReadPkcs12File(info.filePath());
    if (auto* reason = std::get_if<QString>(&read)) {
        qCWarning(lcCertStore).noquote() << "Certificate file skipped:" << info.filePath() << *reason;
        return std::move(*reason);
    }
    const TPkcs12Ptr p12 = std::move(std::get<TPkcs12Ptr>(read));
    const TCertKeyProvInfo provInfo{info.absoluteFilePath(), Pkcs12ProvName(), Pkcs12ProvType};
    QString refusal;
    TX509Ptr cert = CertificateWithoutPin(p12.get(), refusal);
    // A refusal becomes the file's skip reason although nothing was parsed.
    if (!refusal.isEmpty())
        return refusal;
    if (!cert)
        cert = CompanionCertificate(info);
    // Hidden entry: only Subject, set to the file name, and the provider info are filled.
    if (!cert) {
        ERR_clear_error();
        TStoreCertificate hidden;
        hidden.Subject = info.fileName();
        hidden.KeyProvInfo = provInfo;
        hidden.Hidden = true;
        return hidden;
    }
    const QByteArray der = X509Der(cert.get());
    // A certificate that cannot be DER-encoded skips the file instead of giving an entry.
    if (der.isEmpty()) {
        ERR_clear_error();
        return QStringLiteral("сертификат файла не читается");
    }
    return Entry(cert.get(), der, provInfo);
}
} // namespace

QString Pkcs12ProvName() {
    return QStringLiteral("Ordvik PKCS#12 Provider");
}

QString TCertStore::PersonalStoreFolder() {
    return QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) +
           QStringLiteral("/Ordvik/certs");
}

std::unique_ptr<TCertStore> TCertStore::OpenSystemStore(const QString& name) {
    // Any other name, compared without case, gives null.
    if (name.compare(QLatin1String("MY"), Qt::CaseInsensitive) != 0)
        return nullptr;
    return OpenFolder(PersonalStoreFolder());
}

std::unique_ptr<TCertStore> TCertStore::OpenFolder(const QString& folder) {
    // Loaded before any file of the folder is parsed.
    LoadOpenSslProviders();
    auto store = std::make_unique<TCertStore>();
    const QFileInfo info(folder);
    // A missing folder is an empty store; one that exists but is no readable directory gives null.
    if (!info.exists())
        return store;
    if (!info.isDir() || !info.isReadable())
        return nullptr;
    const QDir dir(folder);
    // System too: a FIFO, a device or a dangling link under such a name gets its line as a skipped file.
    const QFileInfoList files = dir.entryInfoList({QStringLiteral("*.p12"), QStringLiteral("*.pfx")},
                                                  QDir::Files | QDir::System, QDir::Name);
    for (const QFileInfo& f : files) {
        // Each listed file yields exactly one line: a certificate or a skipped file.
        auto entry = ReadStoreFile(f);
        if (auto* cert = std::get_if<TStoreCertificate>(&entry))
            store->FCertificates.push_back(std::move(*cert));
        else
            store->FSkipped.push_back({f.absoluteFilePath(), std::get<QString>(entry)});
    }
    return store;
}

std::optional<TStoreCertificate> TCertStore::Describe(const QByteArray& encoded,
                                                      const TCertKeyProvInfo& info) {
    const auto* p = reinterpret_cast<const unsigned char*>(encoded.constData());
    // The given bytes, not a re-encoding, become Encoded in the entry.
    const TX509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(encoded.size())));
    if (!cert) {
        ERR_clear_error();
        return std::nullopt;
    }
    return Entry(cert.get(), encoded, info);
}

QString TCertStore::PublicCopyPath(const QString& containerName) {
    const QFileInfo container(containerName);
    // completeBaseName drops only the last suffix: "/x/alice.key.p12" gives "/x/alice.key.pem".
    return container.dir().filePath(container.completeBaseName() + QStringLiteral(".pem"));
}

bool TCertStore::SavePublicCopy(const TStoreCertificate& cert, QString& reason) {
    const auto* p = reinterpret_cast<const unsigned char*>(cert.Encoded.constData());
    const TX509Ptr x509(d2i_X509(nullptr, &p, static_cast<long>(cert.Encoded.size())));
    TBioPtr bio(BIO_new(BIO_s_mem()));
    char* data = nullptr;
    if (!x509 || !bio || PEM_write_bio_X509(bio.get(), x509.get()) != 1) {
        ERR_clear_error();
        reason = QStringLiteral("сертификат не переводится в PEM");
        return false;
    }
    const long len = BIO_get_mem_data(bio.get(), &data);
    const QByteArray pem(data, static_cast<qsizetype>(len));
    // O_EXCL: a file of that name (or a link) is the user's and stays as it is.
    const QByteArray path = QFile::encodeName(PublicCopyPath(cert.KeyProvInfo.ContainerName));
    // 0644; the fchmod below sets it again because the umask can narrow the mode given to open.
    const mode_t mode = S_IRUSR | S_IWUSR | S_IRGRP | S_IROTH;
    // With O_CREAT and O_EXCL, open fails when any file or symbolic link already has the name, and
    // the reason comes from errno.
    TFileDescriptor fd(::open(path.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOCTTY | O_CLOEXEC, mode));
    if (!fd.Valid()) {
        reason = FileErrorText(errno);
        return false;
    }
    // Release hands the descriptor to close so it is not closed twice; on any failure the new file
    // is unlinked so no partial PEM stays.
    if (::fchmod(fd.Get(), mode) != 0 || !WriteAllBytes(fd.Get(), pem.constData(), pem.size()) ||
        ::close(fd.Release()) != 0) {
        reason = FileErrorText(errno);
        ::unlink(path.constData());
        return false;
    }
    return true;
}

const TStoreCertificate* TCertStore::FindByKeyIdentifier(const QByteArray& id) const {
    // An empty id finds nothing, so entries with an empty KeyIdentifier never match.
    if (id.isEmpty())
        return nullptr;
    for (const TStoreCertificate& cert : FCertificates)
        if (!cert.Hidden && cert.KeyIdentifier == id)
            return &cert;
    return nullptr;
}
