/*
 * Opens a PKCS#12 file as a key container and unlocks it with a PIN. AcquireSilent loads the
 * OpenSSL providers and reads the file. Acquire first tries an empty PIN, then asks the prompt
 * again and again, marking every retry as a wrong PIN. SetPin parses the file into a key, a
 * certificate and a CA stack that the object owns. Lock frees those three, and the destructor
 * locks before it frees the parsed file.
 */
#include "platform/KeyContainer.h"

#include "platform/CertFile.h"
#include "platform/OpenSslHandles.h"

#include <QFileInfo>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pkcs12.h>

std::unique_ptr<TKeyContainer> TKeyContainer::AcquireSilent(const TCertKeyProvInfo& info) {
    LoadOpenSslProviders();
    if (info.ProvName != Pkcs12ProvName() || info.ProvType != Pkcs12ProvType)
        return nullptr;
    auto read = ReadPkcs12File(info.ContainerName);
    // Anything other than a parsed PKCS#12 handle in the result means the file could not be read.
    auto* p12 = std::get_if<TPkcs12Ptr>(&read);
    if (!p12)
        return nullptr;
    // The container takes the parsed file over and frees it in its destructor.
    return std::unique_ptr<TKeyContainer>(new TKeyContainer(info, p12->release()));
}

std::unique_ptr<TKeyContainer> TKeyContainer::Acquire(const TCertKeyProvInfo& info,
                                                      const TPinPrompt& prompt) {
    auto container = AcquireSilent(info);
    // If an empty PIN opens the file, the file has no password and the prompt is never shown. A
    // null container is returned as it is.
    if (!container || container->SetPin(QString()))
        return container;
    TPinRequest request{QFileInfo(info.ContainerName).fileName(), false};
    // An empty prompt function ends the loop at once, so Acquire returns null.
    while (prompt) {
        const std::optional<QString> pin = prompt(request);
        if (!pin)
            break;
        if (container->SetPin(*pin))
            return container;
        request.WrongPin = true;
    }
    return nullptr;
}

TKeyContainer::~TKeyContainer() {
    Lock();
    PKCS12_free(FP12);
}

void TKeyContainer::Lock() {
    EVP_PKEY_free(FKey);
    X509_free(FCert);
    sk_X509_pop_free(FCa, X509_free);
    FKey = nullptr;
    FCert = nullptr;
    FCa = nullptr;
}

bool TKeyContainer::SetPin(const QString& pin) {
    QByteArray pass = pin.toUtf8();
    // What the PIN decrypts may ask for an absurd key derivation too, which must not run.
    if (!Pkcs12IterationRefusal(FP12, pass).isEmpty()) {
        OPENSSL_cleanse(pass.data(), static_cast<size_t>(pass.size()));
        return false;
    }
    EVP_PKEY* key = nullptr;
    X509* cert = nullptr;
    STACK_OF(X509)* ca = nullptr;
    const int ok = PKCS12_parse(FP12, pass.constData(), &key, &cert, &ca);
    // The UTF-8 copy of the PIN is wiped whether the parse succeeded or not.
    OPENSSL_cleanse(pass.data(), static_cast<size_t>(pass.size()));
    ERR_clear_error();
    // A parse that yields no key counts as failure. Whatever it did yield is freed, and any key
    // unlocked earlier stays as it was.
    if (!ok || !key) {
        EVP_PKEY_free(key);
        X509_free(cert);
        sk_X509_pop_free(ca, X509_free);
        return false;
    }
    // The earlier key is replaced only after a parse has succeeded.
    Lock();
    FKey = key;
    FCert = cert;
    FCa = ca;
    return true;
}

QByteArray TKeyContainer::CertificateDer() const {
    return X509Der(FCert);
}

bool TKeyContainer::HoldsKeyOf(const QByteArray& encodedCert) const {
    if (!FKey)
        return false;
    const auto* p = reinterpret_cast<const unsigned char*>(encodedCert.constData());
    // Bytes that do not decode as a certificate give null, so the answer is false; the OpenSSL
    // errors are cleared so that later calls do not see them.
    const TX509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(encodedCert.size())));
    const bool holds = cert && X509_check_private_key(cert.get(), FKey) == 1;
    ERR_clear_error();
    return holds;
}
