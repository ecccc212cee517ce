#pragma once
// A key container of the folder store: one PKCS#12 file whose password is the container's PIN.

#include "platform/CertStore.h"

#include <QString>
#include <functional>
#include <memory>
#include <openssl/evp.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>
#include <optional>

struct TPinRequest {
    QString ContainerName; // the file's name without its folder
    bool WrongPin = false; // the PIN given last time did not open the container
};
// Asks the user for a container's PIN; nothing when the user cancelled.
using TPinPrompt = std::function<std::optional<QString>(const TPinRequest&)>;

class TKeyContainer {
public:
    // Opens the container without showing anything; the key stays locked until SetPin.
    // Null when the provider is not ours or the file is missing, odd or not PKCS#12 (ReadPkcs12File).
    static std::unique_ptr<TKeyContainer> AcquireSilent(const TCertKeyProvInfo& info);
    // Opens and unlocks the container. A file without a password opens without asking; otherwise
    // prompt is asked until the PIN is right. Null when the user cancelled or the container cannot
    // be opened.
    static std::unique_ptr<TKeyContainer> Acquire(const TCertKeyProvInfo& info, const TPinPrompt& prompt);
    ~TKeyContainer();
    TKeyContainer(const TKeyContainer&) = delete;
    TKeyContainer& operator=(const TKeyContainer&) = delete;

    // Unlocks the key; false when the PIN does not open the container (the file's MAC does not verify)
    // or what it decrypts asks for more key derivation iterations than MaxPkcs12Iterations.
    bool SetPin(const QString& pin);
    bool IsUnlocked() const { return FKey != nullptr; }
    // The unlocked key, owned by the container; null while locked.
    EVP_PKEY* PrivateKey() const { return FKey; }
    // The certificate of the key as the unlocked file holds it (DER), also when it lies encrypted
    // there; empty while locked or when the file carries none.
    QByteArray CertificateDer() const;
    // The other certificates of the unlocked file (the issuing CAs), owned by the container; null
    // while locked.
    STACK_OF(X509) * CaCertificates() const { return FCa; }
    // Whether the unlocked key belongs to the certificate given as DER.
    bool HoldsKeyOf(const QByteArray& encodedCert) const;
    const QString& ContainerName() const { return FInfo.ContainerName; }

private:
    TKeyContainer(const TCertKeyProvInfo& info, PKCS12* p12) : FInfo(info), FP12(p12) {}

    void Lock();

    TCertKeyProvInfo FInfo;
    PKCS12* FP12;
    EVP_PKEY* FKey = nullptr;
    X509* FCert = nullptr;
    STACK_OF(X509) * FCa = nullptr;
};

// The key context that ties a certificate to its unlocked container; the container belongs to it.
struct TCertKeyContext {
    quint32 cbSize = 0;
    std::unique_ptr<TKeyContainer> hCryptProv;
    quint32 dwKeySpec = 0;

    void Clear() {
        cbSize = 0;
        hCryptProv.reset();
        dwKeySpec = 0;
    }
};
