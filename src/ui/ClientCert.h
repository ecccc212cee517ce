#pragma once
// Finding the user's client certificate and unlocking its key for the main window.

#include "platform/ClientCertContext.h"
#include "platform/KeyContainer.h"

#include <QByteArray>
#include <QSet>
#include <QString>
#include <memory>
#include <optional>

class QWidget;

// The title of the certificate chooser.
QString CertSelectTitle();

// CertID as the key identifier's bytes: length div 2 bytes, two hexadecimal digits (either case)
// each; the conversion stops at the first pair that is not two hexadecimal digits and the bytes not
// converted are 0; an odd last digit is ignored.
QByteArray CertIdToBytes(const QString& certId);

// The log lines about files of the store: each distinct line is written once per run, not at every
// attempt to acquire the certificate.
class TCertFileLog {
public:
    void Write(const QString& line);

private:
    QSet<QString> FWritten;
};

// The certificate of a chosen entry that hides it (Hidden), read from its unlocked container: with
// certPass when it is not empty, otherwise with the PIN that the container's PIN window over parent
// asks for. Its public copy is saved beside the file, so that the store lists it without the PIN from
// then on. Nothing when the container stays locked or holds no certificate; container holds the
// unlocked container otherwise.
std::optional<TStoreCertificate> RevealChosenCertificate(QWidget* parent, const TStoreCertificate& hidden,
                                                         const QString& certPass,
                                                         std::unique_ptr<TKeyContainer>& container,
                                                         TCertFileLog& fileLog);

// The main window's AcquireClientCert. Runs only while certBusy is false and clientCert is empty;
// its dialogs block mainWindow only. With certId empty the user chooses a certificate; with certPass
// empty the key container may ask for its PIN in its own window. A file whose certificate is
// encrypted too is opened with its PIN (the stored one, or the one asked for when it was chosen) and
// its public copy saved beside it. On success clientCert holds the certificate with its unlocked key
// and the file's CA certificates, and keyContext the container it came from; on failure both stay
// empty and nothing is shown. Files of the store that cannot be read, and encrypted ones that the
// stored PIN does not open, are logged through fileLog.
void AcquireClientCert(QWidget* mainWindow, const QString& certId, const QString& certPass, bool& certBusy,
                       std::unique_ptr<TClientCertContext>& clientCert, TCertKeyContext& keyContext,
                       TCertFileLog& fileLog);

// Whether a device arrival forces a poll: only once the workers were started (runTimerEnabled false),
// while no certificate is loaded, a PIN is stored and no acquisition runs.
bool ShouldPollOnDeviceArrival(bool runTimerEnabled, bool hasCert, const QString& certPass, bool busy);
