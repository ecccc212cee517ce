// The certificate chooser and the PIN window as real widgets, driven the way a person or the main
// window's exit wait would drive them.

#include "platform/dialogs/CertDialogs.h"
#include "TestPki.h"
#include "platform/CertStore.h"

#include <QApplication>
#include <QDialog>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QTimer>
#include <QTreeWidget>
#include <gtest/gtest.h>

namespace {
// Runs act on the first visible top-level window with the title once it appears in a modal loop.
void WhenWindowShows(const QString& title, std::function<void(QWidget*)> act) {
    // The timer has no parent and removes itself with deleteLater. That runs from the modal loop
    // that the code under test starts after this call returns.
    auto* timer = new QTimer;
    // The lambda is not mutable, so the counter lives behind a shared pointer that every call
    // increments.
    auto tries = std::make_shared<int>(0);
    QObject::connect(timer, &QTimer::timeout, timer, [timer, title, act, tries] {
        for (QWidget* w : QApplication::topLevelWidgets()) {
            if (w->isVisible() && w->windowTitle() == title) {
                // The timer is stopped before act runs, so an act that spins a nested loop is not
                // entered a second time.
                timer->deleteLater();
                timer->stop();
                act(w);
                return;
            }
        }
        // 500 tries at 20 ms.
        if (++*tries > 500) { // 10 s: give up rather than hang
            ADD_FAILURE() << "window did not show: " << title.toStdString();
            timer->stop();
            timer->deleteLater();
        }
    });
    timer->start(20);
}

class CertDialogsTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Two PKCS#12 files named 1.p12 and 2.p12, so name order fixes the row order.
        const QString folder = TCertStore::PersonalStoreFolder();
        QDir(folder).removeRecursively(); // tests may share a process
        ASSERT_TRUE(QDir().mkpath(folder));
        ASSERT_TRUE(
            QFile::copy(TestPkiFile(QStringLiteral("client.p12")), folder + QStringLiteral("/1.p12")));
        ASSERT_TRUE(QFile::copy(TestPkiFile(QStringLiteral("client-otherca.p12")),
                                folder + QStringLiteral("/2.p12")));
        Store = TCertStore::OpenSystemStore(QStringLiteral("MY"));
        ASSERT_TRUE(Store);
        ASSERT_EQ(Store->Certificates().size(), 2u);
    }
    std::unique_ptr<TCertStore> Store;
    // Passed to the chooser, and also used to find its window.
    const QString Title = QStringLiteral("Веларин - выбор сертификата.");
};
} // namespace

TEST_F(CertDialogsTest, ChooserListsIssuedToAndByAndReturnsTheChosenRow) {
    QStringList shownTo, shownBy, header;
    // Runs inside SelectCertificateFromStore's modal loop. It records both columns and the header,
    // then selects row 1 and accepts.
    WhenWindowShows(Title, [&](QWidget* w) {
        auto* list = w->findChild<QTreeWidget*>(QStringLiteral("certList"));
        ASSERT_TRUE(list);
        for (int i = 0; i < list->topLevelItemCount(); ++i) {
            shownTo << list->topLevelItem(i)->text(0);
            shownBy << list->topLevelItem(i)->text(1);
        }
        header << list->headerItem()->text(0) << list->headerItem()->text(1);
        list->setCurrentItem(list->topLevelItem(1));
        static_cast<QDialog*>(w)->accept();
    });
    const TStoreCertificate* chosen = SelectCertificateFromStore(*Store, nullptr, Title);
    // The result points into the store's own list, so row 1 maps to Certificates()[1].
    EXPECT_EQ(chosen, &Store->Certificates()[1]);
    EXPECT_EQ(shownTo,
              (QStringList{QStringLiteral("Иванов Иван Иванович"), QStringLiteral("Test Other CA Client")}));
    EXPECT_EQ(shownBy,
              (QStringList{QStringLiteral("Ordvik Test CA"), QStringLiteral("Ordvik Other Test CA")}));
    EXPECT_EQ(header, (QStringList{QStringLiteral("Кому выдан"), QStringLiteral("Кем выдан")}));
}

TEST_F(CertDialogsTest, ClosedChooserChoosesNothing) {
    // Closing instead of accepting gives null.
    WhenWindowShows(Title, [](QWidget* w) { w->close(); });
    EXPECT_FALSE(SelectCertificateFromStore(*Store, nullptr, Title));
}

TEST_F(CertDialogsTest, ChooserSeamAnswersInsteadOfTheDialog) {
    std::vector<TCertSelectRequest> requests;
    // While a handler is set no dialog opens and its answer is taken as the row. 0 gives the first
    // certificate; 7, past the two rows, gives null.
    SetCertSelectHandler([&](const TCertSelectRequest& r) {
        requests.push_back(r);
        return 0;
    });
    EXPECT_EQ(SelectCertificateFromStore(*Store, nullptr, Title), &Store->Certificates()[0]);
    SetCertSelectHandler([](const TCertSelectRequest&) { return 7; });
    EXPECT_FALSE(SelectCertificateFromStore(*Store, nullptr, Title));
    SetCertSelectHandler(nullptr);
    // Only the first handler records, so exactly one request is kept. It carries the title and one
    // issuer per certificate.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].Title, Title);
    EXPECT_EQ(requests[0].IssuedBy.size(), 2);
}

TEST_F(CertDialogsTest, PinWindowIsFoundByItsTitleAndReturnsThePin) {
    bool wrongShown = false;
    WhenWindowShows(QStringLiteral("CSP Base - контейнер личных ключей"), [&](QWidget* w) {
        EXPECT_TRUE(w->isWindow());
        EXPECT_TRUE(w->isEnabled());
        // The wrong-PIN flag in the request makes the window carry a wrongPin label, which this
        // records.
        wrongShown = w->findChild<QLabel*>(QStringLiteral("wrongPin")) != nullptr;
        auto* edit = w->findChild<QLineEdit*>(QStringLiteral("pin"));
        ASSERT_TRUE(edit);
        // The PIN is typed into a masked field.
        EXPECT_EQ(edit->echoMode(), QLineEdit::Password);
        edit->setText(QStringLiteral("1234"));
        static_cast<QDialog*>(w)->accept();
    });
    const auto pin = AskContainerPin(nullptr, {QStringLiteral("1.p12"), true});
    ASSERT_TRUE(pin);
    EXPECT_EQ(*pin, QStringLiteral("1234"));
    EXPECT_TRUE(wrongShown);
}

TEST_F(CertDialogsTest, PinWindowClosedByTitleGivesNoPin) {
    QWidget owner;
    owner.show();
    WhenWindowShows(PinWindowTitle(), [](QWidget* w) {
        EXPECT_TRUE(w->isEnabled());
        w->close();
    });
    // ContainerPinPrompt gives a prompt bound to owner. Closing the window answers with no PIN,
    // which counts as cancel.
    EXPECT_FALSE(ContainerPinPrompt(&owner)({QStringLiteral("1.p12"), false}));
}

// Modal to the main window only, so that the tray icon and the pop-up stay usable while they are open.
TEST_F(CertDialogsTest, ChooserAndPinWindowBlockTheirParentOnly) {
    // Shown, so WindowModal has a visible window to block.
    QWidget owner;
    owner.show();
    struct Case {
        const char* name;
        QString title;
        std::function<void(QWidget* parent)> open;
    } cases[] = {
        {"chooser", Title, [&](QWidget* parent) { SelectCertificateFromStore(*Store, parent, Title); }},
        {"PIN window", PinWindowTitle(),
         [](QWidget* parent) {
             AskContainerPin(parent, {QStringLiteral("1.p12"), false});
         }},
    };
    for (const Case& c : cases) {
        // Each dialog opens once over owner and once without a parent.
        for (QWidget* parent : {&owner, static_cast<QWidget*>(nullptr)}) {
            SCOPED_TRACE(std::string(c.name) + (parent ? " over the main window" : " without a parent"));
            Qt::WindowModality modality = Qt::NonModal;
            WhenWindowShows(c.title, [&](QWidget* w) {
                modality = w->windowModality();
                // While its loop runs, the dialog itself is the active modal widget.
                EXPECT_EQ(QApplication::activeModalWidget(), w);
                w->close();
            });
            c.open(parent);
            // With a parent only that window is blocked (WindowModal); without one the whole
            // application is blocked.
            EXPECT_EQ(modality, parent ? Qt::WindowModal : Qt::ApplicationModal);
        }
    }
}
