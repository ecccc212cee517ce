// The appended-signature verifier on any file: a signer only for a signature that verifies.

#include "FuzzSupport.h"

#include "platform/CodeSignature.h"

#include <QFile>
#include <fcntl.h>
#include <unistd.h>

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
    // The check the updater makes on an open download reads the same verdict from the same bytes.
    const int fd = ::open(QFile::encodeName(Candidate).constData(), O_RDONLY | O_CLOEXEC);
    FuzzCheck(fd >= 0, "cannot open the candidate file");
    const TOpenFileCheck check = CheckOpenFile(fd);
    ::close(fd);
    FuzzCheck(check.Read, "the open candidate was not read");
    if (check.Kind == TContentKind::Elf)
        FuzzCheck(bool(check.Signer) == bool(signer), "the open file's signer differs", check.SignatureError);
    else
        FuzzCheck(!check.Signer, "a signer for a file that is no program");
    return 0;
}
