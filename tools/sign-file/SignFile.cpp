// ordvik-sign-file: appends the code signature of a publisher to a program or library, in the
// layout that the updater verifies before it installs a downloaded program.
//
//     ordvik-sign-file <key.pem> <cert.pem> <file> [<dest>]
//
// Without dest the file is replaced by its signed form.

#include "platform/CodeSignature.h"

#include <QCoreApplication>
#include <QFile>
#include <cstdio>
#include <openssl/pem.h>

namespace {

int Usage() {
    std::fprintf(stderr, "usage: ordvik-sign-file <key.pem> <cert.pem> <file> [<dest>]\n");
    return 2;
}

TBioPtr OpenBio(const QString& fileName) {
    return TBioPtr(BIO_new_file(QFile::encodeName(fileName).constData(), "rb"));
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() != 4 && args.size() != 5)
        return Usage();
    const QString keyFile = args[1];
    const QString certFile = args[2];
    const QString file = args[3];
    const QString dest = args.size() == 5 ? args[4] : file;

    const TBioPtr keyBio = OpenBio(keyFile);
    const TEvpPkeyPtr key(keyBio ? PEM_read_bio_PrivateKey(keyBio.get(), nullptr, nullptr, nullptr)
                                 : nullptr);
    if (!key) {
        std::fprintf(stderr, "ordvik-sign-file: cannot read the private key %s\n", qPrintable(keyFile));
        return 1;
    }
    const TBioPtr certBio = OpenBio(certFile);
    const TX509Ptr cert(certBio ? PEM_read_bio_X509(certBio.get(), nullptr, nullptr, nullptr) : nullptr);
    if (!cert) {
        std::fprintf(stderr, "ordvik-sign-file: cannot read the certificate %s\n", qPrintable(certFile));
        return 1;
    }
    QString error;
    if (!SignFile(file, cert.get(), key.get(), dest, &error)) {
        std::fprintf(stderr, "ordvik-sign-file: %s\n", qPrintable(error));
        return 1;
    }
    return 0;
}
