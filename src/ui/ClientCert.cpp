#include "ui/ClientCert.h"

#include "core/Log.h"
#include "core/Options.h"
#include "platform/CertStore.h"
#include "platform/dialogs/CertDialogs.h"

#include <QScopeGuard>
#include <QWidget>
#include <cctype>
#include <optional>

namespace {
// Neither AT_KEYEXCHANGE nor AT_SIGNATURE: the key serves whatever the certificate allows.
constexpr quint32 KeySpecAny = 3;
constexpr quint32 KeyContextSize = 12;

bool IsHexDigit(QChar c) {
    return c.unicode() < 0x80 && std::isxdigit(c.unicode());
}

std::unique_ptr<TKeyContainer> UnlockContainer(QWidget* mainWindow, const TCertKeyProvInfo& info,
                                               const QString& certPass) {
    if (!certPass.isEmpty()) {
        auto container = TKeyContainer::AcquireSilent(info);
        if (container && !container->SetPin(certPass))
            container.reset();
        return container;
    }
    auto container = TKeyContainer::Acquire(info, ContainerPinPrompt(mainWindow));
    if (mainWindow) {
        mainWindow->raise();
        mainWindow->activateWindow();
    }
    return container;
}

void LogSkippedFiles(const TCertStore& store, TCertFileLog& fileLog) {
    for (const TSkippedCertFile& skipped : store.Skipped())
        fileLog.Write(QStringLiteral("Файл сертификата ") + skipped.File + QStringLiteral(" пропущен: ") +
                      skipped.Reason + u'.');
}

void LogWrongStoredPin(const TStoreCertificate& hidden, TCertFileLog& fileLog) {
    fileLog.Write(QStringLiteral("Файл сертификата ") + hidden.KeyProvInfo.ContainerName +
                  QStringLiteral(" не открывается сохраненным PIN-кодом."));
}

// The certificate of a hidden entry, read from its unlocked container; its public copy is saved
// beside the file, so that later starts list it without the PIN.
std::optional<TStoreCertificate> RevealCertificate(const TStoreCertificate& hidden,
                                                   const TKeyContainer& container, TCertFileLog& fileLog) {
    std::optional<TStoreCertificate> revealed =
        TCertStore::Describe(container.CertificateDer(), hidden.KeyProvInfo);
    if (!revealed) {
        fileLog.Write(QStringLiteral("Файл сертификата ") + hidden.KeyProvInfo.ContainerName +
                      QStringLiteral(" пропущен: в нем нет сертификата ключа."));
        return std::nullopt;
    }
    QString reason;
    if (!TCertStore::SavePublicCopy(*revealed, reason))
        fileLog.Write(QStringLiteral("Не удалось сохранить открытый сертификат ") +
                      TCertStore::PublicCopyPath(hidden.KeyProvInfo.ContainerName) + QStringLiteral(": ") +
                      reason + u'.');
    return revealed;
}

// CertID given: the hidden entries that the stored PIN opens, in store order, until one holds the
// certificate with that key identifier.
std::optional<TStoreCertificate> FindHiddenByKeyIdentifier(const TCertStore& store, const QByteArray& id,
                                                           const QString& certPass,
                                                           std::unique_ptr<TKeyContainer>& container,
                                                           TCertFileLog& fileLog) {
    for (const TStoreCertificate& entry : store.Certificates()) {
        if (!entry.Hidden)
            continue;
        if (certPass.isEmpty()) {
            fileLog.Write(QStringLiteral("Сертификат в файле ") + entry.KeyProvInfo.ContainerName +
                          QStringLiteral(" закрыт PIN-кодом, а PIN-код не сохранен."));
            continue;
        }
        auto opened = UnlockContainer(nullptr, entry.KeyProvInfo, certPass);
        if (!opened) {
            LogWrongStoredPin(entry, fileLog);
            continue;
        }
        std::optional<TStoreCertificate> revealed = RevealCertificate(entry, *opened, fileLog);
        if (revealed && revealed->KeyIdentifier == id) {
            container = std::move(opened);
            return revealed;
        }
    }
    return std::nullopt;
}
} // namespace

void TCertFileLog::Write(const QString& line) {
    // A line not written while the log is off is written once it is on.
    if (!ProgramOptions.Log || FWritten.contains(line))
        return;
    FWritten.insert(line);
    LogMessage(line);
}

std::optional<TStoreCertificate> RevealChosenCertificate(QWidget* parent, const TStoreCertificate& hidden,
                                                         const QString& certPass,
                                                         std::unique_ptr<TKeyContainer>& container,
                                                         TCertFileLog& fileLog) {
    // Only the container shows this certificate: the PIN that opens it unlocks the key too.
    container = UnlockContainer(parent, hidden.KeyProvInfo, certPass);
    if (!container) {
        if (!certPass.isEmpty())
            LogWrongStoredPin(hidden, fileLog);
        return std::nullopt;
    }
    std::optional<TStoreCertificate> revealed = RevealCertificate(hidden, *container, fileLog);
    if (!revealed)
        container.reset();
    return revealed;
}

QString CertSelectTitle() {
    return QStringLiteral("Веларин - выбор сертификата.");
}

QByteArray CertIdToBytes(const QString& certId) {
    QByteArray bytes(certId.size() / 2, '\0');
    for (qsizetype i = 0; i < bytes.size(); ++i) {
        if (!IsHexDigit(certId[2 * i]) || !IsHexDigit(certId[2 * i + 1]))
            break;
        bytes[i] = static_cast<char>(QStringView(certId).mid(2 * i, 2).toInt(nullptr, 16));
    }
    return bytes;
}

void AcquireClientCert(QWidget* mainWindow, const QString& certId, const QString& certPass, bool& certBusy,
                       std::unique_ptr<TClientCertContext>& clientCert, TCertKeyContext& keyContext,
                       TCertFileLog& fileLog) {
    // A set certificate may be lent to the workers already; it is never replaced.
    if (certBusy || clientCert)
        return;
    certBusy = true;
    // The main window is not disabled: that would disable the tray menu and the pop-up with it. The
    // chooser and the PIN window block its input while they are open.
    keyContext.Clear();
    const auto done = qScopeGuard([&] { certBusy = false; });

    const auto store = TCertStore::OpenSystemStore(QStringLiteral("MY"));
    if (!store)
        return;
    LogSkippedFiles(*store, fileLog);
    const TStoreCertificate* cert = nullptr;
    std::optional<TStoreCertificate> revealed;
    std::unique_ptr<TKeyContainer> container;
    if (certId.isEmpty()) {
        cert = SelectCertificateFromStore(*store, mainWindow, CertSelectTitle());
        if (cert && cert->Hidden) {
            revealed = RevealChosenCertificate(mainWindow, *cert, certPass, container, fileLog);
            cert = revealed ? &*revealed : nullptr;
        }
    } else {
        const QByteArray id = CertIdToBytes(certId);
        cert = store->FindByKeyIdentifier(id);
        if (!cert) {
            revealed = FindHiddenByKeyIdentifier(*store, id, certPass, container, fileLog);
            cert = revealed ? &*revealed : nullptr;
        }
    }
    if (!cert || cert->KeyProvInfo.ContainerName.isEmpty())
        return;
    if (!container)
        container = UnlockContainer(mainWindow, cert->KeyProvInfo, certPass);
    // A container whose key is not this certificate's would fail every TLS handshake later.
    if (!container || !container->HoldsKeyOf(cert->Encoded))
        return;
    const auto* der = reinterpret_cast<const unsigned char*>(cert->Encoded.constData());
    X509* x509 = d2i_X509(nullptr, &der, static_cast<long>(cert->Encoded.size()));
    if (!x509)
        return;
    // The issuing CAs of the file go along, for servers that trust only the root.
    STACK_OF(X509)* chain = nullptr;
    if (STACK_OF(X509)* ca = container->CaCertificates())
        chain = X509_chain_up_ref(ca);
    EVP_PKEY_up_ref(container->PrivateKey());
    clientCert = std::make_unique<TClientCertContext>(x509, container->PrivateKey(), chain);
    keyContext.cbSize = KeyContextSize;
    keyContext.hCryptProv = std::move(container);
    keyContext.dwKeySpec = KeySpecAny;
}

bool ShouldPollOnDeviceArrival(bool runTimerEnabled, bool hasCert, const QString& certPass, bool busy) {
    return !runTimerEnabled && !hasCert && !certPass.isEmpty() && !busy;
}
