#pragma once
// A client certificate with its unlocked private key and the issuing certificates that go with it,
// ready to be presented on a TLS connection.

#include <openssl/evp.h>
#include <openssl/x509.h>

class TClientCertContext {
public:
    // Takes ownership of all three; chain (the CA certificates that lead to a root) may be null.
    TClientCertContext(X509* cert, EVP_PKEY* key, STACK_OF(X509) * chain = nullptr)
        : FCert(cert), FKey(key), FChain(chain) {}
    ~TClientCertContext() {
        X509_free(FCert);
        EVP_PKEY_free(FKey);
        sk_X509_pop_free(FChain, X509_free);
    }
    TClientCertContext(const TClientCertContext&) = delete;
    TClientCertContext& operator=(const TClientCertContext&) = delete;

    X509* Certificate() const { return FCert; }
    EVP_PKEY* PrivateKey() const { return FKey; }
    // Sent after the certificate, so that a server that trusts only the root can verify it; null
    // when there is none.
    STACK_OF(X509) * Chain() const { return FChain; }

private:
    X509* FCert;
    EVP_PKEY* FKey;
    STACK_OF(X509) * FChain;
};
