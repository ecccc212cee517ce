#pragma once
// Owning handles for OpenSSL objects, freed on every path.

#include <QByteArray>
#include <memory>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>

template <auto FreeFn> struct TOpenSslFree {
    template <typename T> void operator()(T* p) const { FreeFn(p); }
};

using TBioPtr = std::unique_ptr<BIO, TOpenSslFree<BIO_free_all>>;
using TX509Ptr = std::unique_ptr<X509, TOpenSslFree<X509_free>>;
using TEvpPkeyPtr = std::unique_ptr<EVP_PKEY, TOpenSslFree<EVP_PKEY_free>>;
using TPkcs12Ptr = std::unique_ptr<PKCS12, TOpenSslFree<PKCS12_free>>;
using TDigestPtr = std::unique_ptr<EVP_MD_CTX, TOpenSslFree<EVP_MD_CTX_free>>;
// The parts of a PKCS#12 file and the bags of one part, each freed with its elements.
struct TPkcs7StackFree {
    void operator()(STACK_OF(PKCS7) * s) const { sk_PKCS7_pop_free(s, PKCS7_free); }
};
struct TSafeBagStackFree {
    void operator()(STACK_OF(PKCS12_SAFEBAG) * s) const {
        sk_PKCS12_SAFEBAG_pop_free(s, PKCS12_SAFEBAG_free);
    }
};
using TPkcs7Stack = std::unique_ptr<STACK_OF(PKCS7), TPkcs7StackFree>;
using TSafeBagStack = std::unique_ptr<STACK_OF(PKCS12_SAFEBAG), TSafeBagStackFree>;

// The certificate's DER bytes; empty for none or when it cannot be encoded.
QByteArray X509Der(X509* cert);

// Makes the legacy ciphers (RC2, 3DES) available beside the default ones, once per process:
// PKCS#12 files exported from Windows use them. Both are unloaded when the process exits.
void LoadOpenSslProviders();
