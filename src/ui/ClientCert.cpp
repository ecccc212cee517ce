#include "ui/ClientCert.h"

#include "platform/CertStore.h"
#include "platform/dialogs/CertDialogs.h"

#include <QScopeGuard>
#include <QWidget>
#include <cctype>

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
} // namespace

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
                       std::unique_ptr<TClientCertContext>& clientCert, TCertKeyContext& keyContext) {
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
    const TStoreCertificate* cert = certId.isEmpty()
                                        ? SelectCertificateFromStore(*store, mainWindow, CertSelectTitle())
                                        : store->FindByKeyIdentifier(CertIdToBytes(certId));
    if (!cert || cert->KeyProvInfo.ContainerName.isEmpty())
        return;
    auto container = UnlockContainer(mainWindow, cert->KeyProvInfo, certPass);
    // A container whose key is not this certificate's would fail every TLS handshake later.
    if (!container || !container->HoldsKeyOf(cert->Encoded))
        return;
    const auto* der = reinterpret_cast<const unsigned char*>(cert->Encoded.constData());
    X509* x509 = d2i_X509(nullptr, &der, static_cast<long>(cert->Encoded.size()));
    if (!x509)
        return;
    EVP_PKEY_up_ref(container->PrivateKey());
    clientCert = std::make_unique<TClientCertContext>(x509, container->PrivateKey());
    keyContext.cbSize = KeyContextSize;
    keyContext.hCryptProv = std::move(container);
    keyContext.dwKeySpec = KeySpecAny;
}

bool ShouldPollOnDeviceArrival(bool runTimerEnabled, bool hasCert, const QString& certPass, bool busy) {
    return !runTimerEnabled && !hasCert && !certPass.isEmpty() && !busy;
}
