#include "platform/OpenSslHandles.h"

#include <QLoggingCategory>
#include <openssl/crypto.h>
#include <openssl/provider.h>
#include <vector>

namespace {
Q_LOGGING_CATEGORY(lcOpenSsl, "ordvik.openssl")

// The providers this process asked for, given back when it ends. The holder is built after OpenSSL
// has registered its own clean-up at exit, so it is destroyed before that runs: OpenSSL then finds no
// provider still held and frees each with what it made (the legacy one keeps a library context).
class TLoadedProviders {
public:
    TLoadedProviders() {
        OPENSSL_init_crypto(0, nullptr);
        // Loading one provider explicitly stops the default one from loading by itself.
        Load("default", "OpenSSL default provider could not be loaded");
        Load("legacy", "OpenSSL legacy provider could not be loaded; RC2/3DES PKCS#12 files will not open");
    }
    ~TLoadedProviders() {
        for (auto it = FProviders.rbegin(); it != FProviders.rend(); ++it)
            OSSL_PROVIDER_unload(*it);
    }
    TLoadedProviders(const TLoadedProviders&) = delete;
    TLoadedProviders& operator=(const TLoadedProviders&) = delete;

private:
    void Load(const char* name, const char* failure) {
        if (OSSL_PROVIDER* provider = OSSL_PROVIDER_load(nullptr, name))
            FProviders.push_back(provider);
        else
            qCWarning(lcOpenSsl, "%s", failure);
    }

    std::vector<OSSL_PROVIDER*> FProviders;
};
} // namespace

void LoadOpenSslProviders() {
    static const TLoadedProviders providers;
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
