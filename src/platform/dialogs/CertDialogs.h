#pragma once
// The certificate chooser and the key container's PIN window, each with a seam that tests answer
// instead of a person.

#include "platform/CertStore.h"
#include "platform/KeyContainer.h"

#include <QString>
#include <QStringList>
#include <functional>
#include <optional>

class QWidget;

struct TCertSelectRequest {
    QString Title;
    QStringList IssuedTo; // one entry per certificate of the store, in store order
    QStringList IssuedBy;
};

// Shows the store's certificates modally, issued to and issued by, and returns the one the user chose;
// null when the dialog was cancelled or closed.
const TStoreCertificate* SelectCertificateFromStore(const TCertStore& store, QWidget* parent,
                                                    const QString& title);
// Test seam: the handler returns the row chosen, or -1 for cancel, instead of the dialog being shown.
void SetCertSelectHandler(std::function<int(const TCertSelectRequest&)> handler);

// The PIN window's title; the main window finds and closes it by this title while it waits to exit.
QString PinWindowTitle();
// Asks for the PIN of a container in a top-level modal window; nothing when cancelled or closed.
std::optional<QString> AskContainerPin(QWidget* parent, const TPinRequest& request);
// The prompt a key container uses when it may ask the user, with parent as the window's parent.
TPinPrompt ContainerPinPrompt(QWidget* parent);
// Test seam: the handler answers every PIN request instead of the window being shown.
void SetPinDialogHandler(std::function<std::optional<QString>(const TPinRequest&)> handler);
