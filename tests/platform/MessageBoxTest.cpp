// Message boxes as real widgets: the Russian texts of their buttons, with and without Qt's own
// translation.

#include "platform/dialogs/MessageBox.h"
#include "platform/QtTranslation.h"

#include <QAbstractButton>
#include <QApplication>
#include <QMessageBox>
#include <QTimer>
#include <QTranslator>
#include <algorithm>
#include <gtest/gtest.h>

namespace {
// Shows the box as the program does and returns the texts of its buttons, sorted; closes it with the
// button that has the text answer.
QStringList ShownButtonTexts(QMessageBox::StandardButtons buttons, QMessageBox::StandardButton answer,
                             QMessageBox::StandardButton& returned) {
    QStringList texts;
    QTimer::singleShot(0, qApp, [&] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        ASSERT_TRUE(box);
        for (const QAbstractButton* b : box->buttons())
            texts.append(b->text());
        box->button(answer)->click();
    });
    returned = ShowMessageBox(
        nullptr, {QStringLiteral("Текст"), QStringLiteral("Заголовок"), QMessageBox::Question, buttons});
    std::sort(texts.begin(), texts.end());
    return texts;
}
} // namespace

TEST(MessageBox, ButtonsReadInRussianWithAndWithoutQtsTranslation) {
    const struct {
        const char* name;
        QMessageBox::StandardButtons buttons;
        QMessageBox::StandardButton answer;
        QStringList texts;
    } cases[] = {
        {"questions",
         QMessageBox::Yes | QMessageBox::No,
         QMessageBox::No,
         {QStringLiteral("Да"), QStringLiteral("Нет")}},
        {"warnings and errors", QMessageBox::Ok, QMessageBox::Ok, {QStringLiteral("ОК")}},
        {"ok and cancel",
         QMessageBox::Ok | QMessageBox::Cancel,
         QMessageBox::Cancel,
         {QStringLiteral("ОК"), QStringLiteral("Отмена")}},
    };
    for (const bool translated : {false, true}) {
        if (translated) {
            ASSERT_TRUE(InstallQtTranslation(*qApp)) << "qt6-translations-l10n is installed";
        }
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (translated ? ", translated" : ", untranslated"));
            QMessageBox::StandardButton returned = QMessageBox::NoButton;
            EXPECT_EQ(ShownButtonTexts(c.buttons, c.answer, returned), c.texts);
            EXPECT_EQ(returned, c.answer);
        }
    }
}

TEST(MessageBox, QtsOwnTextsAreRussianOnceTheTranslationIsInstalled) {
    EXPECT_TRUE(InstallQtTranslation(*qApp));
    EXPECT_TRUE(InstallQtTranslation(*qApp)) << "a second call changes nothing";
    EXPECT_EQ(qApp->findChildren<QTranslator*>().size(), 1);
    // The edit menu of every line edit, and the buttons of Qt's own dialogs.
    EXPECT_EQ(QCoreApplication::translate("QPlatformTheme", "Cancel"), QStringLiteral("Отмена"));
    EXPECT_NE(QCoreApplication::translate("QLineEdit", "Select All"), QStringLiteral("Select All"));
}
