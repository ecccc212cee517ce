#pragma once
// Reading the files of the certificate folder so that no odd file can hold up or exhaust the agent:
// only regular files of a few megabytes, opened without blocking (a FIFO, a device or a link to one
// is refused at once), and only PKCS#12 files whose key derivations ask for a sane number of
// iterations.

#include "platform/OpenSslHandles.h"

#include <QByteArray>
#include <QString>
#include <optional>
#include <variant>

// Far above any certificate or PKCS#12 file, which take a few kilobytes.
constexpr qint64 MaxCertFileSize = 4 * 1024 * 1024;
// Exporters write a few thousand iterations; a million costs about a second, 2^31 minutes.
constexpr qint64 MaxPkcs12Iterations = 1000000;

// The bytes of the regular file at path, or why it gives none (for the agent's log).
std::variant<QByteArray, QString> ReadCertFile(const QString& path);

// The PKCS#12 file at path, or why it gives none. Its MAC and the key derivations that lie outside its
// encrypted parts keep to MaxPkcs12Iterations.
std::variant<TPkcs12Ptr, QString> ReadPkcs12File(const QString& path);

// Why opening p12 with the password would run a key derivation of more than MaxPkcs12Iterations
// iterations; empty when none would. Without a password only what lies outside the encrypted parts is
// seen; with one, the parts it decrypts are looked into too (an empty one as none and as "", both
// of which the parser tries).
QString Pkcs12IterationRefusal(PKCS12* p12, const std::optional<QByteArray>& password);

// The Russian text of a system error code of a file operation.
QString FileErrorText(int code);

// A size as the lines about a bound name it: whole megabytes in "МБ", else bytes.
QString SizeText(qint64 bytes);
