#include "OddPkcs12.h"

#include "TestPki.h"
#include "TestServer.h"
#include "platform/OpenSslHandles.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <openssl/pkcs12.h>

namespace {
constexpr int OrdinaryIterations = 2048;
const char* const Pin = "1234";

// The test PKI's client certificate with its key.
std::unique_ptr<TClientCertContext> Client() {
    auto client = LoadPemClientCert(TestPkiFile(QStringLiteral("client.pem")),
                                    TestPkiFile(QStringLiteral("client.key")));
    EXPECT_TRUE(client);
    return client;
}

// PBES2 with AES-256 and a PBKDF2 of this count in place of the algorithm that was there.
void SetPbkdf2Iterations(X509_ALGOR* alg, int iterations) {
    X509_ALGOR* pbe =
        PKCS5_pbe2_set_iv(EVP_aes_256_cbc(), iterations, nullptr, 0, nullptr, NID_hmacWithSHA256);
    ASSERT_TRUE(pbe);
    ASSERT_EQ(X509_ALGOR_copy(alg, pbe), 1);
    X509_ALGOR_free(pbe);
}

void SetKeyBagIterations(const STACK_OF(PKCS12_SAFEBAG) * bags, int iterations) {
    for (int j = 0; j < sk_PKCS12_SAFEBAG_num(bags); ++j) {
        const PKCS12_SAFEBAG* bag = sk_PKCS12_SAFEBAG_value(bags, j);
        if (PKCS12_SAFEBAG_get_nid(bag) != NID_pkcs8ShroudedKeyBag)
            continue;
        X509_ALGOR* alg = nullptr;
        X509_SIG_getm(const_cast<X509_SIG*>(PKCS12_SAFEBAG_get0_pkcs8(bag)), &alg, nullptr);
        SetPbkdf2Iterations(alg, iterations);
    }
}

QByteArray Der(PKCS12* p12) {
    unsigned char* out = nullptr;
    const int len = i2d_PKCS12(p12, &out);
    EXPECT_GT(len, 0);
    const QByteArray der(reinterpret_cast<const char*>(out), len);
    OPENSSL_free(out);
    return der;
}

// nidCert -1 leaves the certificate bag unencrypted; macIterations -1 writes no MAC.
TPkcs12Ptr Create(int nidCert, int macIterations) {
    const auto client = Client();
    if (!client)
        return nullptr;
    TPkcs12Ptr p12(PKCS12_create(Pin, "client", client->PrivateKey(), client->Certificate(), nullptr,
                                 NID_aes_256_cbc, nidCert, OrdinaryIterations, macIterations, 0));
    EXPECT_TRUE(p12);
    return p12;
}

// Rewrites every part of the file through edit (data parts get their bags, encrypted ones themselves).
template <class Edit> void EditParts(PKCS12* p12, Edit edit) {
    TPkcs7Stack safes(PKCS12_unpack_authsafes(p12));
    ASSERT_TRUE(safes);
    for (int i = 0; i < sk_PKCS7_num(safes.get()); ++i) {
        PKCS7* safe = sk_PKCS7_value(safes.get(), i);
        if (OBJ_obj2nid(safe->type) == NID_pkcs7_data) {
            const TSafeBagStack bags(PKCS12_unpack_p7data(safe));
            ASSERT_TRUE(bags);
            edit(bags.get(), nullptr);
            PKCS7* repacked = PKCS12_pack_p7data(bags.get());
            ASSERT_TRUE(repacked);
            sk_PKCS7_set(safes.get(), i, repacked);
            PKCS7_free(safe);
        } else {
            edit(nullptr, safe);
        }
    }
    ASSERT_EQ(PKCS12_pack_authsafes(p12, safes.get()), 1);
}
} // namespace

QByteArray Pkcs12WithMacIterations(uint64_t iterations) {
    const TPkcs12Ptr p12 = Create(-1, OrdinaryIterations);
    const ASN1_INTEGER* iter = nullptr;
    PKCS12_get0_mac(nullptr, nullptr, nullptr, &iter, p12.get());
    EXPECT_TRUE(iter);
    // The MAC itself no longer matches, which only a derivation of that length could find out.
    EXPECT_EQ(ASN1_INTEGER_set_uint64(const_cast<ASN1_INTEGER*>(iter), iterations), 1);
    return Der(p12.get());
}

QByteArray Pkcs12WithKeyIterations(int iterations) {
    const TPkcs12Ptr p12 = Create(-1, -1);
    EditParts(p12.get(), [&](STACK_OF(PKCS12_SAFEBAG) * bags, PKCS7*) {
        if (bags)
            SetKeyBagIterations(bags, iterations);
    });
    return Der(p12.get());
}

QByteArray Pkcs12WithEncryptedPartIterations(int iterations) {
    const TPkcs12Ptr p12 = Create(NID_aes_256_cbc, -1);
    EditParts(p12.get(), [&](STACK_OF(PKCS12_SAFEBAG)*, PKCS7* encrypted) {
        if (encrypted)
            SetPbkdf2Iterations(encrypted->d.encrypted->enc_data->algorithm, iterations);
    });
    return Der(p12.get());
}

QByteArray Pkcs12WithKeyIterationsBehindThePin(int iterations) {
    const auto client = Client();
    if (!client)
        return {};
    const TSafeBagStack bags(sk_PKCS12_SAFEBAG_new_null());
    STACK_OF(PKCS12_SAFEBAG)* raw = bags.get();
    EXPECT_TRUE(PKCS12_add_cert(&raw, client->Certificate()));
    // A count no larger than the ordinary one is real: the key opens with the PIN.
    EXPECT_TRUE(PKCS12_add_key(&raw, client->PrivateKey(), 0, std::min(iterations, OrdinaryIterations),
                               NID_aes_256_cbc, Pin));
    if (iterations > OrdinaryIterations)
        SetKeyBagIterations(bags.get(), iterations);
    TPkcs7Stack safes(sk_PKCS7_new_null());
    STACK_OF(PKCS7)* rawSafes = safes.get();
    EXPECT_EQ(PKCS12_add_safe(&rawSafes, bags.get(), NID_aes_256_cbc, OrdinaryIterations, Pin), 1);
    const TPkcs12Ptr p12(PKCS12_add_safes(safes.get(), 0));
    EXPECT_TRUE(p12);
    if (!p12)
        return {};
    // The parser takes a PIN only for a file whose MAC that PIN verifies.
    EXPECT_EQ(PKCS12_set_mac(p12.get(), Pin, -1, nullptr, 0, OrdinaryIterations, nullptr), 1);
    return Der(p12.get());
}
