#pragma once
// Code signatures of programs and libraries: an ELF file carries a CMS (PKCS#7) signature appended
// in the layout of the kernel's module signing,
//     data || CMS SignedData (DER, detached, over data, with the signer's certificate)
//          || struct module_signature {u8 algo, hash, id_type = 2, signer_len, key_id_len, pad[3];
//                                      be32 sig_len}
//          || "~Module signature appended~\n"
// so the program still runs as before. A publisher is a signer certificate: a file is signed by
// the running executable's publisher when its signer certificate equals that of the executable.

#include "platform/OpenSslHandles.h"

#include <QString>

// What the first bytes of a file say it is: a program or library of the platform (ELF), a script for
// the interpreter named on its "#!" line, or anything else.
enum class TContentKind { Elf, Script, Other };
TContentKind ContentKindOf(const QByteArray& head);

// One read of the whole file open at fd, in pieces and in constant memory, and what those very
// bytes are: each byte is read once, and what is digested is what was verified.
struct TOpenFileCheck {
    bool Read = false; // false: the file could not be read; nothing else is set
    TContentKind Kind = TContentKind::Other;
    QByteArray Sha256;
    qint64 Size = 0; // the bytes read, which Sha256 is of
    // For an ELF file: the signer whose appended signature verifies over the bytes read, or nullptr
    // with the reason in SignatureError.
    TX509Ptr Signer;
    QString SignatureError;
};
TOpenFileCheck CheckOpenFile(int fd);

// The certificate that made fileName's appended signature when that signature verifies over the
// data before it, whatever kind of file it is; nullptr otherwise, with the reason in *error when
// error is given. The certificate chain is not checked: a publisher is recognised by its
// certificate, not by a trust store.
TX509Ptr EmbeddedSigner(const QString& fileName, QString* error = nullptr);

// The file whose signer is "the publisher of the running executable": the image that runs (also when
// its file has been replaced or removed since), or for tests the file given to
// SetPublisherReferenceFile (empty restores the default).
QString PublisherReferenceFile();
void SetPublisherReferenceFile(const QString& fileName);

// Appends the signature of data file `fileName` made with cert and key (SHA-256) and writes the
// result to outFile (which may be fileName itself; it is replaced only once the whole result is
// written). A file that already carries a signature gets a second one over the signed whole. False
// with the reason in *error.
bool SignFile(const QString& fileName, X509* cert, EVP_PKEY* key, const QString& outFile,
              QString* error = nullptr);
