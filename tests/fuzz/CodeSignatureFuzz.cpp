// The appended-signature verifier on any file: a signer only for a signature that verifies.

#include "FuzzSupport.h"

#include "platform/CodeSignature.h"

#include <QFile>

namespace {
QString Candidate;
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    Candidate = PrepareFuzzHome() + QStringLiteral("/candidate");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    QFile file(Candidate);
    FuzzCheck(file.open(QIODevice::WriteOnly | QIODevice::Truncate) &&
                  file.write(reinterpret_cast<const char*>(data), qint64(size)) == qint64(size),
              "cannot write the candidate file");
    file.close();
    QString error;
    const TX509Ptr signer = EmbeddedSigner(Candidate, &error);
    FuzzCheck(signer ? error.isEmpty() : !error.isEmpty(), "signer and reason disagree", error);
    TestExecutableImage(Candidate);
    return 0;
}
