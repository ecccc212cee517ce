// The check of a downloaded file as the updater makes it (digest, and for a program the appended
// signature), on a large data file and on a large signed program, with the peak resident memory of
// each check. The files are sparse, so the disk holds little of them.
// Usage: bench_signature [MiB] [folder] (default: 1024 MiB, a temporary folder in the current one).

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <cstdio>
#include <fcntl.h>
#include <openssl/ec.h>
#include <openssl/x509.h>
#include <unistd.h>

#include "ProcessMemory.h"
#include "platform/CodeSignature.h"
#include "platform/FileDescriptor.h"
#include "platform/OpenSslHandles.h"

namespace {

// A self-signed publisher for the signed program.
bool MakePublisher(TEvpPkeyPtr& key, TX509Ptr& cert) {
    key.reset(EVP_EC_gen("P-256"));
    cert.reset(X509_new());
    if (!key || !cert)
        return false;
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("bench"), -1,
                               -1, 0);
    return X509_set_version(cert.get(), 2) && ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1) &&
           X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0) &&
           X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600) && X509_set_issuer_name(cert.get(), name) &&
           X509_set_pubkey(cert.get(), key.get()) && X509_sign(cert.get(), key.get(), EVP_sha256()) > 0;
}

// A file of the given size that begins with head and holds nothing else.
bool MakeSparseFile(const QString& path, const QByteArray& head, qint64 size) {
    const TFileDescriptor fd(::open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_TRUNC, 0600));
    return fd.Valid() && WriteAllBytes(fd.Get(), head.constData(), size_t(head.size())) &&
           ::ftruncate(fd.Get(), off_t(size)) == 0;
}

// The process's peak resident set size since the last reset, in MiB.
double PeakResidentMiB() {
    return ProcessStatusKb("VmHWM") / 1024.0;
}

void Measure(const char* label, const QString& path, qint64 size) {
    const TFileDescriptor fd(::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC));
    ResetPeakResident();
    const double before = PeakResidentMiB();
    QElapsedTimer timer;
    timer.start();
    const TOpenFileCheck check = CheckOpenFile(fd.Get());
    const double seconds = timer.nsecsElapsed() / 1e9;
    const double peak = PeakResidentMiB();
    std::printf("%-16s %8.0f MiB  read %-3s signer %-3s  %6.2f s  %7.1f MiB/s  peak RSS %8.1f MiB "
                "(%+.1f MiB over the start)\n",
                label, size / 1048576.0, check.Read ? "yes" : "no", check.Signer ? "yes" : "no", seconds,
                size / 1048576.0 / seconds, peak, peak - before);
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    const qint64 mib = args.size() > 1 ? args[1].toLongLong() : 1024;
    if (mib <= 0) {
        std::fprintf(stderr, "usage: bench_signature [MiB] [folder]\n");
        return 2;
    }
    QTemporaryDir dir(args.size() > 2 ? args[2] + QStringLiteral("/bench-signature-XXXXXX")
                                      : QDir::current().filePath(QStringLiteral("bench-signature-XXXXXX")));
    if (!dir.isValid()) {
        std::fprintf(stderr, "cannot create a temporary folder\n");
        return 1;
    }
    const qint64 size = mib * 1048576;
    TEvpPkeyPtr key;
    TX509Ptr cert;
    const QString data = dir.filePath(QStringLiteral("data.bin"));
    const QString unsignedProgram = dir.filePath(QStringLiteral("program"));
    const QString signedProgram = dir.filePath(QStringLiteral("program.signed"));
    const QByteArray elfMagic("\177ELF");
    QString error;
    if (!MakePublisher(key, cert) || !MakeSparseFile(data, "data", size) ||
        !MakeSparseFile(unsignedProgram, elfMagic, size) ||
        !SignFile(unsignedProgram, cert.get(), key.get(), signedProgram, &error)) {
        std::fprintf(stderr, "cannot prepare the files: %s\n", error.toLocal8Bit().constData());
        return 1;
    }
    QFile::remove(unsignedProgram);
    std::printf("CheckOpenFile on sparse files (the peak is reset before each check)\n");
    Measure("data file", data, size);
    Measure("signed program", signedProgram, QFileInfo(signedProgram).size());
    return 0;
}
