#pragma once
// A client certificate with its unlocked private key, ready to be presented on a TLS connection.

#include <openssl/evp.h>
#include <openssl/x509.h>

class TClientCertContext {
public:
    // Takes ownership of both.
    TClientCertContext(X509* cert, EVP_PKEY* key) : FCert(cert), FKey(key) {}
    ~TClientCertContext() {
        X509_free(FCert);
        EVP_PKEY_free(FKey);
    }
    TClientCertContext(const TClientCertContext&) = delete;
    TClientCertContext& operator=(const TClientCertContext&) = delete;

    X509* Certificate() const { return FCert; }
    EVP_PKEY* PrivateKey() const { return FKey; }

private:
    X509* FCert;
    EVP_PKEY* FKey;
};
