/*
 * Widget tests for the about box and the logo window. They cover layout and version text for each
 * version source, which keys close each window, a click on the address going through the
 * injectable URL opener, and the logo closing on its timer, on any key, and in a modal run. The
 * two tests that inject a version source or a URL handler reset it to an empty function, so later
 * tests get the default behaviour.
 */
#include <QApplication>
#include <QElapsedTimer>
#include <QLabel>
#include <QTest>
#include <QTimer>
#include <cstdlib>
#include <functional>
#include <gtest/gtest.h>
#include <optional>

#include "HangGuard.h"
#include "core/Version.h"
#include "platform/OpenUrl.h"
#include "ui/AboutForm.h"
#include "ui/LogotipForm.h"

using namespace Qt::StringLiterals;

TEST(AboutForm, LayoutAndVersionText) {
    struct Case {
        const char* name;
        std::function<std::optional<TFileVersion>()> source;
        QString expected;
    } cases[] = {
        {"compiled in", {}, u"Версия 1.0.0.1"_s},
        {"four parts",
         [] {
             return std::optional<TFileVersion>(TFileVersion{2, 7, 9, 122});
         },
         u"Версия 2.7.9.122"_s},
        {"no version", [] { return std::optional<TFileVersion>(); }, u"Версия 1.0"_s},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Set before the form is built, because the label text is checked straight after
        // construction.
        SetFileVersionSource(c.source);
        TAboutForm about;
        EXPECT_EQ(about.Label2->text(), c.expected);
        EXPECT_EQ(about.windowTitle(), u"О программе"_s);
        // As designed, or wider for its title; the picture stays in the middle.
        EXPECT_EQ(about.height(), 218);
        EXPECT_GE(about.width(), 230);
        // Within 1 pixel, so that rounding of the centre on odd widths still passes.
        EXPECT_LE(std::abs(about.Image1->geometry().center().x() - about.rect().center().x()), 1);
        // The label spans the form less 16 px; a form 230 wide gives 214.
        EXPECT_EQ(about.Label1->width(), about.width() - 16);
        EXPECT_EQ(about.Label3->text(), u"Веларин"_s);
        EXPECT_EQ(about.Label1->text(), TAboutForm::MakerAddress);
        EXPECT_EQ(about.Image1->pixmap().size(), QSize(230, 128));
        EXPECT_FALSE(about.windowFlags() & (Qt::WindowMinimizeButtonHint | Qt::WindowMaximizeButtonHint));
    }
    SetFileVersionSource({});
}

TEST(AboutForm, EnterEscapeAndBlankCloseOtherKeysDoNot) {
    struct Case {
        const char* name;
        Qt::Key key;
        bool closes;
    } cases[] = {
        {"Enter", Qt::Key_Return, true}, {"keypad Enter", Qt::Key_Enter, true}, {"Esc", Qt::Key_Escape, true},
        {"blank", Qt::Key_Space, true},  {"letter", Qt::Key_A, false},          {"digit", Qt::Key_5, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TAboutForm about;
        about.show();
        // Waits until the window is exposed so the key click reaches a visible, active window.
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&about));
        QTest::keyClick(&about, c.key);
        EXPECT_EQ(about.isVisible(), !c.closes);
    }
}

TEST(AboutForm, AddressClickOpensOnlyTheMakersAddressAndStaysOpen) {
    QList<QUrl> opened;
    SetOpenUrlHandler([&](const QUrl& url) {
        opened.append(url);
        return true;
    });
    TAboutForm about;
    about.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&about));
    EXPECT_EQ(about.Label1->cursor().shape(), Qt::PointingHandCursor);
    QTest::mouseClick(about.Label1, Qt::LeftButton);
    // Reset before the assertions, which may return early, so the handler never outlives opened,
    // which it captures by reference.
    SetOpenUrlHandler({});
    ASSERT_EQ(opened.size(), 1);
    EXPECT_EQ(opened[0], QUrl(TAboutForm::MakerAddress));
    EXPECT_TRUE(opened[0].scheme() == u"https" || opened[0].scheme() == u"http");
    EXPECT_TRUE(about.isVisible());
}

TEST(LogotipForm, BorderlessPictureThatClosesItselfAfterASecond) {
    TLogotipForm logotip;
    EXPECT_TRUE(logotip.windowFlags() & Qt::FramelessWindowHint);
    EXPECT_EQ(logotip.size(), QSize(230, 128));
    EXPECT_EQ(logotip.Image1->pixmap().size(), QSize(230, 128));
    EXPECT_TRUE(logotip.Timer1->isActive()) << "runs from the window's creation";
    EXPECT_EQ(logotip.Timer1->interval(), 1000);
    // The corners of the picture are cut away, its middle is not.
    EXPECT_FALSE(logotip.mask().isEmpty());
    // (0, 0) is a cut-away corner, and (115, 64) is the middle of the 230 × 128 picture.
    EXPECT_FALSE(logotip.mask().contains(QPoint(0, 0)));
    EXPECT_TRUE(logotip.mask().contains(QPoint(115, 64)));

    QElapsedTimer shown;
    shown.start();
    logotip.show();
    EXPECT_TRUE(QTest::qWaitFor([&] { return !logotip.isVisible(); }, HangGuardMs));
    // 900 rather than 1000 ms leaves slack for timer firing.
    EXPECT_GE(shown.elapsed(), 900);
}

TEST(LogotipForm, AnyKeyClosesItAtOnce) {
    // Covers a letter, Escape, a function key and a lone modifier.
    for (const Qt::Key key : {Qt::Key_A, Qt::Key_Escape, Qt::Key_F5, Qt::Key_Shift}) {
        TLogotipForm logotip;
        logotip.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&logotip));
        QTest::keyClick(&logotip, key);
        EXPECT_FALSE(logotip.isVisible()) << key;
    }
}

TEST(LogotipForm, ModalRunEndsOnAKey) {
    TLogotipForm logotip;
    logotip.Timer1->stop(); // only the key may end this run
    bool rescued = false;
    // A zero timer fires once exec's loop is running, when the form is the active modal widget,
    // and sends it Space.
    QTimer::singleShot(0, qApp, [] {
        if (QWidget* modal = QApplication::activeModalWidget())
            QTest::keyClick(modal, Qt::Key_Space);
    });
    // The 10 s fallback closes the form so the test cannot hang. rescued set to true means the key
    // did not end the run.
    QTimer::singleShot(10000, &logotip, [&] {
        rescued = true;
        logotip.close();
    });
    logotip.exec();
    EXPECT_FALSE(rescued);
}
