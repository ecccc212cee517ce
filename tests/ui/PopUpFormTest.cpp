/*
 * Checks the notification pop-up window: its window flags and focus rules, how AddMessage stacks
 * dated lines and restarts the countdown in Timer1, how it sizes itself to its text and anchors to
 * the top right of the primary screen, its colours, and what hides it. Tests that show the window
 * wait for it to be exposed before grabbing pixels or clicking. The shared PopUpForm pointer is
 * what ReusePopUp hands out and replaces. The last tests check that this pointer follows the
 * pop-up's life: replaced, freed by a button hook, or freed with its owner.
 */
#include <QApplication>
#include <QFontMetrics>
#include <QImage>
#include <QPointer>
#include <QScreen>
#include <QTest>
#include <QTimer>
#include <QToolButton>
#include <gtest/gtest.h>
#include <memory>

#include "HangGuard.h"
#include "core/TextUtils.h"
#include "ui/PopUpForm.h"

using namespace Qt::StringLiterals;

namespace {
// The heading that ShownText puts before the accumulated messages; the tests expect ShownText to
// equal it followed by MessageText.
const QString Header = u"Уведомление Веларина:\n\n"_s;

// Geometry of the primary screen, against which the pop-up's position and its height cap are
// checked.
QRect ScreenRect() {
    return QGuiApplication::primaryScreen()->geometry();
}

// Size of the shown text laid out unwrapped in the pop-up's own font, the base from which the
// expected width and height are derived.
QSize MeasuredText(const TPopUpForm& popUp) {
    return QFontMetrics(popUp.font())
        .boundingRect(QRect(), Qt::AlignLeft | Qt::AlignTop, popUp.ShownText())
        .size();
}

class PopUpFormTest : public ::testing::Test {
protected:
    // Frees any pop-up a test left in the shared pointer and clears the pointer, so the next test
    // starts without one.
    void TearDown() override {
        delete PopUpForm;
        PopUpForm = nullptr;
    }
};

// The offscreen platform activates every window it shows, so the focus rule is checked on what the
// window asks of the window system.
TEST_F(PopUpFormTest, NeverTakesTheFocusAndStartsEmpty) {
    QWidget mainWindow;
    TPopUpForm popUp(&mainWindow);
    EXPECT_TRUE(popUp.isWindow());
    EXPECT_EQ(popUp.parentWidget(), &mainWindow);
    // testFlags is true only when all four flags are set, so a single missing flag fails the
    // check.
    EXPECT_TRUE(popUp.windowFlags().testFlags(Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint |
                                              Qt::WindowDoesNotAcceptFocus));
    EXPECT_TRUE(popUp.testAttribute(Qt::WA_ShowWithoutActivating));
    EXPECT_EQ(popUp.focusPolicy(), Qt::NoFocus);
    EXPECT_EQ(popUp.SpeedButton1->focusPolicy(), Qt::NoFocus);
    EXPECT_EQ(popUp.SpeedButton2->focusPolicy(), Qt::NoFocus);
    EXPECT_FALSE(popUp.ShowUpdateButton);
    EXPECT_FALSE(popUp.ShowReadAllButton);
    // A new pop-up holds no text and no running countdown until AddMessage is called.
    EXPECT_TRUE(popUp.MessageText().isEmpty());
    EXPECT_FALSE(popUp.Timer1->isActive());
    EXPECT_EQ(popUp.font().pixelSize(), 16);
}

TEST_F(PopUpFormTest, AddMessageAccumulatesDatedLinesAndRestartsTheCountdown) {
    TPopUpForm popUp;
    // The time is read before and after the call, so a line stamped across a second boundary still
    // matches one of the two.
    const QString before = DateTimeText();
    popUp.AddMessage(u"Первое"_s, 5000);
    const QString after = DateTimeText();
    const QStringList lines = popUp.MessageText().split(u'\n');
    ASSERT_EQ(lines.size(), 1);
    EXPECT_TRUE(lines[0] == before + u": Первое"_s || lines[0] == after + u": Первое"_s)
        << qPrintable(lines[0]);
    // AddMessage starts Timer1 with the given milliseconds as its interval.
    EXPECT_TRUE(popUp.Timer1->isActive());
    EXPECT_EQ(popUp.Timer1->interval(), 5000);
    EXPECT_EQ(popUp.ShownText(), Header + popUp.MessageText());

    // A second message appends a line below the first and restarts the countdown with the new
    // interval, 7000 in place of 5000.
    popUp.AddMessage(u"Второе"_s, 7000);
    const QStringList two = popUp.MessageText().split(u'\n');
    ASSERT_EQ(two.size(), 2);
    EXPECT_EQ(two[0], lines[0]);
    EXPECT_TRUE(two[1].endsWith(u": Второе"_s));
    EXPECT_TRUE(popUp.Timer1->isActive());
    EXPECT_EQ(popUp.Timer1->interval(), 7000);
}

TEST_F(PopUpFormTest, SitsAtTheTopRightAndFitsItsText) {
    const QRect screen = ScreenRect();
    struct TCase {
        const char* name;
        QString text;
        bool updateButton;
        bool readAllButton;
    };
    const TCase cases[] = {
        {"short line, no button", u"Новых уведомлений: 2"_s, false, false},
        {"read-all button", u"Новых уведомлений: 2"_s, false, true},
        {"update button", u"Обнаружено обновление программы."_s, true, false},
        {"both buttons", u"Обнаружено обновление программы."_s, true, true},
        {"line wider than the design", QString(60, u'Ж'), false, false},
        {"line wider than the screen", QString(200, u'Ж'), false, true},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh pop-up per case, so the button flags of one case never carry into the next.
        TPopUpForm popUp;
        popUp.ShowUpdateButton = c.updateButton;
        popUp.ShowReadAllButton = c.readAllButton;
        popUp.AddMessage(c.text, 5000);
        const QSize text = MeasuredText(popUp);
        const bool buttons = c.updateButton || c.readAllButton;
        // The buttons are as designed, 256 and 96 wide, or as wide as their captions need.
        const int update = qMax(256, popUp.SpeedButton1->sizeHint().width());
        const int readAll = qMax(96, popUp.SpeedButton2->sizeHint().width());
        // Worked number: with both buttons at their designed widths, 256 + 2 + 96 + 1 = 355, the
        // same as the minimum width, so the buttons widen the pop-up only when a caption needs
        // more.
        const int bothButtons = (c.updateButton ? update + 2 : 0) + (c.readAllButton ? readAll + 1 : 0);
        // The width is whichever is largest: 355, the text width plus 8, or the row of buttons.
        EXPECT_EQ(popUp.width(), qMax(qMax(355, text.width() + 8), bothButtons));
        // The height is the text plus 8, plus 29 more when either button is shown, which leaves
        // room for the 25-pixel button row.
        EXPECT_EQ(popUp.height(), text.height() + 8 + (buttons ? 29 : 0));
        // A 3-pixel margin from the top of the screen, and below from its right edge.
        EXPECT_EQ(popUp.y(), screen.y() + 3);
        EXPECT_EQ(popUp.x() + popUp.width(), screen.x() + screen.width() - 3);
        EXPECT_EQ(popUp.SpeedButton1->isVisibleTo(&popUp), c.updateButton);
        EXPECT_EQ(popUp.SpeedButton2->isVisibleTo(&popUp), c.readAllButton);
        // Anchored to the bottom edge: the update button left, the read-all button right.
        EXPECT_EQ(popUp.SpeedButton1->geometry(), QRect(0, popUp.height() - 26, update, 25));
        EXPECT_EQ(popUp.SpeedButton2->geometry(),
                  QRect(popUp.width() - 1 - readAll, popUp.height() - 26, readAll, 25));
        // With both buttons the update button must end before the read-all button starts, so the
        // two never overlap.
        if (c.updateButton && c.readAllButton) {
            EXPECT_LT(popUp.SpeedButton1->geometry().right(), popUp.SpeedButton2->x());
        }
    }
    // The width is not capped: a 200-character line makes the pop-up wider than the screen, and
    // since its right edge stays anchored its left edge moves off screen.
    TPopUpForm wide;
    wide.AddMessage(QString(200, u'Ж'), 0);
    EXPECT_GT(wide.width(), screen.width());
    EXPECT_LT(wide.x(), screen.x());
}

// The captions read as well as the message above them, at every scale, because they are text.
TEST_F(PopUpFormTest, ButtonCaptionsAreTextInThePopUpsFont) {
    TPopUpForm popUp;
    const struct {
        QToolButton* Button;
        QString Caption;
    } buttons[] = {{popUp.SpeedButton1, u"Обновить программу"_s}, {popUp.SpeedButton2, u"Прочитать все"_s}};
    for (const auto& b : buttons) {
        SCOPED_TRACE(b.Caption.toStdString());
        EXPECT_EQ(b.Button->text(), b.Caption);
        EXPECT_EQ(b.Button->toolButtonStyle(), Qt::ToolButtonTextBesideIcon);
        EXPECT_GE(b.Button->font().pixelSize(), popUp.font().pixelSize());
        EXPECT_GE(b.Button->width(), QFontMetrics(b.Button->font()).horizontalAdvance(b.Caption));
        EXPECT_GE(b.Button->width(), b.Button->sizeHint().width());
        EXPECT_FALSE(b.Button->icon().isNull());
    }
}

TEST_F(PopUpFormTest, AScreenLowerThanTheTextCapsTheHeight) {
    TPopUpForm popUp;
    popUp.ShowReadAllButton = true;
    // Eighty lines make the text taller than the screen, which the assertion below requires before
    // the cap is checked.
    for (int i = 0; i < 80; ++i)
        popUp.AddMessage(u"Новых уведомлений: "_s + QString::number(i), 5000);
    ASSERT_GT(MeasuredText(popUp).height(), ScreenRect().height());
    // The height is capped at the screen height less the 3-pixel margins at top and bottom, and
    // the button row stays at the bottom edge.
    EXPECT_EQ(popUp.height(), ScreenRect().height() - 6);
    EXPECT_EQ(popUp.y(), ScreenRect().y() + 3);
    EXPECT_EQ(popUp.SpeedButton2->y(), popUp.height() - 26);
}

TEST_F(PopUpFormTest, YellowWhileCountingDownRedWhenItStays) {
    TPopUpForm popUp;
    popUp.ShowUpdateButton = true;
    popUp.ShowReadAllButton = true;
    // A countdown that no slow run sees end before the picture is taken.
    popUp.AddMessage(u"Обнаружено обновление программы."_s, 600000);
    popUp.AddMessage(u"Новых уведомлений: 2"_s, 600000);
    popUp.ShowNoActivate();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&popUp));
    ASSERT_TRUE(popUp.Timer1->isActive());
    const QImage yellow = popUp.grab().toImage();
    // A point 3 pixels in from the right at half height, inside the border.
    const QPoint inside(popUp.width() - 3, popUp.height() / 2);
    // The outermost pixel ring is blue; the next pixel in shows the background, yellow while
    // Timer1 runs.
    EXPECT_EQ(yellow.pixelColor(0, 0), QColor(Qt::blue));
    EXPECT_EQ(yellow.pixelColor(popUp.width() - 1, popUp.height() - 1), QColor(Qt::blue));
    EXPECT_EQ(yellow.pixelColor(1, 1), QColor(Qt::yellow));
    EXPECT_EQ(yellow.pixelColor(inside), QColor(Qt::yellow));

    TPopUpForm stays;
    stays.ShowReadAllButton = true;
    // A countdown of 0 leaves Timer1 stopped; such a pop-up stays until closed and is drawn red.
    stays.AddMessage(u"Новых уведомлений: 3"_s, 0);
    EXPECT_FALSE(stays.Timer1->isActive());
    stays.ShowNoActivate();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&stays));
    const QImage red = stays.grab().toImage();
    EXPECT_EQ(red.pixelColor(0, 0), QColor(Qt::blue));
    EXPECT_EQ(red.pixelColor(1, 1), QColor(Qt::red));
    EXPECT_EQ(red.pixelColor(stays.width() - 3, stays.height() / 2), QColor(Qt::red));
}

TEST_F(PopUpFormTest, TheEndOfTheCountdownOrAClickHidesIt) {
    TPopUpForm timed;
    // A 30 ms countdown ends well within the hang guard's wait and hides the pop-up on its own.
    timed.AddMessage(u"Новых уведомлений: 1"_s, 30);
    timed.ShowNoActivate();
    EXPECT_TRUE(timed.isVisible());
    QTRY_VERIFY_WITH_TIMEOUT(!timed.isVisible(), HangGuardMs);
    EXPECT_FALSE(timed.Timer1->isActive());

    TPopUpForm clicked;
    clicked.AddMessage(u"Новых уведомлений: 1"_s, 60000);
    clicked.ShowNoActivate();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&clicked));
    // A click on the body hides the pop-up at once and stops the countdown.
    QTest::mouseClick(&clicked, Qt::LeftButton, {}, QPoint(20, 10));
    EXPECT_FALSE(clicked.isVisible());
    EXPECT_FALSE(clicked.Timer1->isActive());
    EXPECT_FALSE(clicked.MessageText().isEmpty()); // hidden, not freed
}

TEST_F(PopUpFormTest, ButtonsCallTheMainWindowThenHide) {
    int updates = 0;
    int readAlls = 0;
    // The hooks are given in order: the update hook first, then the read-all hook.
    TPopUpForm popUp(nullptr, {[&] { ++updates; }, [&] { ++readAlls; }});
    popUp.ShowUpdateButton = true;
    popUp.ShowReadAllButton = true;
    const struct {
        QToolButton* button;
        int updates;
        int readAlls;
    } clicks[] = {{popUp.SpeedButton1, 1, 0}, {popUp.SpeedButton2, 1, 1}};
    for (const auto& click : clicks) {
        SCOPED_TRACE(qPrintable(click.button->objectName()));
        // Each round adds a message and shows the pop-up again, because the previous click hid it.
        popUp.AddMessage(u"Обнаружено обновление программы."_s, 60000);
        popUp.ShowNoActivate();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&popUp));
        QTest::mouseClick(click.button, Qt::LeftButton);
        EXPECT_EQ(updates, click.updates);
        EXPECT_EQ(readAlls, click.readAlls);
        EXPECT_FALSE(popUp.isVisible());
        EXPECT_FALSE(popUp.Timer1->isActive());
    }
}

TEST_F(PopUpFormTest, AButtonWhoseHookFreesThePopUpIsSafe) {
    // The read-all hook deletes the very pop-up whose button is being clicked; the click must
    // return normally and the shared pointer must end up null.
    PopUpForm = new TPopUpForm(nullptr, {nullptr, [] { delete PopUpForm; }});
    PopUpForm->ShowReadAllButton = true;
    PopUpForm->AddMessage(u"Новых уведомлений: 2"_s, 60000);
    PopUpForm->ShowNoActivate();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(PopUpForm));
    QTest::mouseClick(PopUpForm->SpeedButton2, Qt::LeftButton);
    EXPECT_EQ(PopUpForm, nullptr);
}

TEST_F(PopUpFormTest, ReuseKeepsACountingPopUpAndReplacesAStoppedOne) {
    QWidget owner;
    int readAlls = 0;
    const TPopUpHooks hooks{nullptr, [&] { ++readAlls; }};

    // ReusePopUp makes a pop-up under the given owner and stores it in the shared pointer.
    TPopUpForm* first = ReusePopUp(&owner, hooks);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(PopUpForm, first);
    EXPECT_EQ(first->parentWidget(), &owner);
    // Never counted down: replaced.
    const QPointer<TPopUpForm> idle(first);
    TPopUpForm* second = ReusePopUp(&owner, hooks);
    EXPECT_TRUE(idle.isNull());
    EXPECT_EQ(PopUpForm, second);

    second->ShowUpdateButton = true;
    second->AddMessage(u"Обнаружено обновление программы."_s, 60000);
    // While its countdown runs, the same pop-up comes back with its flags and its single line
    // kept.
    EXPECT_EQ(ReusePopUp(&owner, hooks), second);
    EXPECT_TRUE(second->ShowUpdateButton);
    EXPECT_EQ(second->MessageText().count(u'\n'), 0);

    // After FormClick the next call frees this pop-up and returns a fresh one with no text and
    // default buttons.
    second->FormClick();
    const QPointer<TPopUpForm> closed(second);
    TPopUpForm* third = ReusePopUp(&owner, hooks);
    EXPECT_TRUE(closed.isNull());
    EXPECT_FALSE(third->ShowUpdateButton);
    EXPECT_TRUE(third->MessageText().isEmpty());
    third->ShowReadAllButton = true;
    third->AddMessage(u"Новых уведомлений: 1"_s, 60000);
    third->ShowNoActivate();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(third));
    // The replacement still carries the hooks given to ReusePopUp, so its read-all button reaches
    // the counter.
    QTest::mouseClick(third->SpeedButton2, Qt::LeftButton);
    EXPECT_EQ(readAlls, 1);
}

TEST_F(PopUpFormTest, TheOwnerFreesItsPopUp) {
    auto owner = std::make_unique<QWidget>();
    ReusePopUp(owner.get(), {});
    ASSERT_NE(PopUpForm, nullptr);
    // Destroying the owner frees its pop-up, and the shared pointer is expected to be cleared with
    // it.
    owner.reset();
    EXPECT_EQ(PopUpForm, nullptr);
}
} // namespace
