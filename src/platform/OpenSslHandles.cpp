#include "platform/OpenSslHandles.h"

#include <QLoggingCategory>
#include <mutex>
#include <openssl/provider.h>

namespace {
Q_LOGGING_CATEGORY(lcOpenSsl, "ordvik.openssl")
}

void LoadOpenSslProviders() {
    static std::once_flag once;
    std::call_once(once, [] {
        // Loading one provider explicitly stops the default one from loading by itself.
        if (!OSSL_PROVIDER_load(nullptr, "default"))
            qCWarning(lcOpenSsl, "OpenSSL default provider could not be loaded");
        if (!OSSL_PROVIDER_load(nullptr, "legacy"))
            qCWarning(lcOpenSsl,
                      "OpenSSL legacy provider could not be loaded; RC2/3DES PKCS#12 files will not open");
    });
}

QByteArray X509Der(X509* cert) {
    const int len = cert ? i2d_X509(cert, nullptr) : 0;
    if (len <= 0)
        return {};
    QByteArray der(len, Qt::Uninitialized);
    auto* out = reinterpret_cast<unsigned char*>(der.data());
    i2d_X509(cert, &out);
    return der;
}
