#pragma once
// The user's personal certificate store "MY": a folder of PKCS#12 files, one key container each.

#include <QByteArray>
#include <QString>
#include <QtGlobal>
#include <memory>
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
};

class TCertStore {
public:
    // $XDG_DATA_HOME/Ordvik/certs, with ~/.local/share standing in for an unset XDG_DATA_HOME.
    static QString PersonalStoreFolder();
    // Only "MY" exists. A missing folder is an empty store; null when the folder cannot be read.
    static std::unique_ptr<TCertStore> OpenSystemStore(const QString& name);
    // Reads the *.p12 and *.pfx files of folder in file-name order. A file that cannot be read, or
    // whose certificate stays hidden without its PIN and has no public copy beside it, is skipped
    // with a log line.
    static std::unique_ptr<TCertStore> OpenFolder(const QString& folder);

    const std::vector<TStoreCertificate>& Certificates() const { return FCertificates; }
    // The first certificate whose key identifier equals id, or null.
    const TStoreCertificate* FindByKeyIdentifier(const QByteArray& id) const;

private:
    std::vector<TStoreCertificate> FCertificates;
};
