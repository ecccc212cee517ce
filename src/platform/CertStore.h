#pragma once
// The user's personal certificate store "MY": a folder of PKCS#12 files, one key container each.

#include <QByteArray>
#include <QString>
#include <QtGlobal>
#include <memory>
#include <optional>
#include <vector>

// Which provider and container hold a certificate's private key.
struct TCertKeyProvInfo {
    QString ContainerName; // full path of the PKCS#12 file
    QString ProvName;
    quint32 ProvType = 0;
};

// Name and type of the provider behind the folder store's key containers.
QString Pkcs12ProvName();
constexpr quint32 Pkcs12ProvType = 1;

struct TStoreCertificate {
    QByteArray Encoded; // DER
    QString Subject;    // whom it was issued to, as a person reads it
    QString Issuer;     // who issued it
    // The Subject Key Identifier, or the SHA-1 of the public key bits when the certificate has none.
    QByteArray KeyIdentifier;
    TCertKeyProvInfo KeyProvInfo;
    // The file encrypts its certificate too and no public copy lies beside it: only the container's
    // PIN shows the certificate. Subject is then the file's name; Encoded, Issuer and KeyIdentifier
    // are empty.
    bool Hidden = false;
};

// A file of the store folder that gives no entry at all.
struct TSkippedCertFile {
    QString File;   // full path
    QString Reason; // why, for the agent's log
};

class TCertStore {
public:
    // $XDG_DATA_HOME/Ordvik/certs, with ~/.local/share standing in for an unset XDG_DATA_HOME.
    static QString PersonalStoreFolder();
    // Only "MY" exists. A missing folder is an empty store; null when the folder cannot be read.
    static std::unique_ptr<TCertStore> OpenSystemStore(const QString& name);
    // Reads the *.p12 and *.pfx files of folder in file-name order. A file whose certificate is
    // encrypted is read from its public copy beside it (same base name, .pem, .crt or .cer) or else
    // listed as Hidden. A file that cannot be read, is no regular file of a few megabytes, is no
    // PKCS#12 file or asks for absurd key derivations (ReadPkcs12File) is skipped (Skipped()).
    static std::unique_ptr<TCertStore> OpenFolder(const QString& folder);

    // The entry for a certificate read from a container (DER), or nothing when it is no certificate.
    static std::optional<TStoreCertificate> Describe(const QByteArray& encoded, const TCertKeyProvInfo& info);
    // Saves the certificate as PEM beside its container under the container's base name (".pem",
    // mode 0644), so that the store lists it without the PIN from then on. Never replaces a file; on
    // failure reason says why, in Russian.
    static bool SavePublicCopy(const TStoreCertificate& cert, QString& reason);
    // Where SavePublicCopy puts the copy of the container's certificate.
    static QString PublicCopyPath(const QString& containerName);

    const std::vector<TStoreCertificate>& Certificates() const { return FCertificates; }
    const std::vector<TSkippedCertFile>& Skipped() const { return FSkipped; }
    // The first certificate whose key identifier equals id, or null. Hidden entries never match.
    const TStoreCertificate* FindByKeyIdentifier(const QByteArray& id) const;

private:
    std::vector<TStoreCertificate> FCertificates;
    std::vector<TSkippedCertFile> FSkipped;
};
