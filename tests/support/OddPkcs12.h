#pragma once
// PKCS#12 files of the test PKI's client certificate (PIN "1234") that ask for absurd key
// derivations, built without running a single derivation of that length: the counts are written into
// the structure after a file of ordinary counts was made.

#include <QByteArray>
#include <cstdint>

// The certificate outside the encrypted parts, a MAC over the file with this iteration count.
QByteArray Pkcs12WithMacIterations(uint64_t iterations);
// No MAC; the certificate outside the encrypted parts; the key bag's PBKDF2 has this count.
QByteArray Pkcs12WithKeyIterations(int iterations);
// No MAC; the certificate in an encrypted part whose PBKDF2 has this count.
QByteArray Pkcs12WithEncryptedPartIterations(int iterations);
// Key and certificate in one part encrypted with the PIN (ordinary count), the key bag inside it with
// this count, a MAC with the PIN: only the PIN shows the absurd derivation. Up to 2048 the count is real and
// the file opens with the PIN.
QByteArray Pkcs12WithKeyIterationsBehindThePin(int iterations);
