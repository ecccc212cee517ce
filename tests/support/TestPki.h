#pragma once
// The throw-away PKI of tools/make-test-pki: CAs, server and client certificates, PKCS#12 files.

#include <QString>

// Generates the PKI on first use (once per build tree; safe from parallel test processes) and returns
// its folder. Fails the running test when the PKI cannot be made.
QString TestPkiDir();
// TestPkiDir() + "/" + name, e.g. TestPkiFile(u"client.p12"_s).
QString TestPkiFile(const QString& name);
