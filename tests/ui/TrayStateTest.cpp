/*
 * Checks TTrayState, which on each poll counts the unread rows in MSGLIST, writes the unread/total
 * count, switches the tray between the program icon and an eight-frame animation and, when asked
 * to notify, plays a sound and shows or extends the shared pop-up. Each test runs against a
 * freshly made database and an empty log, with hooks that record the count text, the sound
 * outcomes and the button clicks, and that let the test decide whether the main window counts as
 * active. The tray state is owned by the main window, so resetting that window in TearDown frees
 * it and any pop-up. Most tests compare the log lines one call wrote, with their prefix stripped.
 */
#include <QApplication>
#include <QFile>
#include <QFileInfo>
#include <QPointer>
#include <QSystemTrayIcon>
#include <QTest>
#include <QTimer>
#include <QToolButton>
#include <chrono>
#include <gtest/gtest.h>
#include <memory>
#include <mutex>

#include "HangGuard.h"
#include "core/Database.h"
#include "core/Log.h"
#include "core/Options.h"
#include "core/SqlStatement.h"
#include "platform/Sound.h"
#include "ui/PopUpForm.h"
#include "ui/TrayState.h"

using namespace Qt::StringLiterals;

namespace {
// Log lines expected for starting and stopping the animation, for the sound and the pop-up on
// unread notifications, and for the sound and the pop-up on an update.
const QString TrayOn = u"Запуск уведомления в трее."_s;
const QString TrayOff = u"Выключение уведомления в трее."_s;
const QString SoundLine = u"Звуковое сообщение о новых уведомлениях."_s;
const QString PopUpLine = u"Вывод всплывающих уведомлений."_s;
const QString UpdateSoundLine = u"Звуковое сообщение об обнаруженных обновлениях."_s;
const QString UpdatePopUpLine = u"Всплывающее сообщение об обнаруженных обновлениях."_s;
const QString UpdateMessage = u"Обнаружено обновление программы."_s;

class TrayStateTest : public ::testing::Test {
protected:
    void SetUp() override {
        SetupWorkFolder(ProgramOptions);
        ProgramOptions.Log = true;
        ProgramOptions.TimeoutPopup = OptionDefaults::TimeoutPopup;
        // The old log and database files are removed so every test starts from an empty table and
        // an empty log.
        QFile::remove(LogFilePath());
        QFile::remove(DatabaseFilePath());
        const TDatabaseOpenResult open = OpenDatabase(DatabaseFilePath());
        ASSERT_EQ(open.Result, SQLITE_OK);
        Db = open.Db;
        // CheckDatabase returns an empty string when the schema is in place.
        ASSERT_EQ(CheckDatabase(Db), QString());
        QApplication::setWindowIcon(QIcon(u":/images/program.png"_s));
        // The tray starts with the window icon, against which the tests see whether the animation
        // has taken over.
        Tray = std::make_unique<QSystemTrayIcon>(QApplication::windowIcon());
        Tray->setToolTip(u"Веларин"_s);
        MainWindow = std::make_unique<QWidget>();
        TTrayStateHooks hooks;
        hooks.SetCountText = [this](const QString& text) { Panel1 = text; };
        // Counts every row, read or not, because the condition 1 holds for each.
        hooks.RowCount = [this] { return Count(u"1"_s); };
        hooks.MainWindowActive = [this] { return Active; };
        hooks.PopUp.RequestUpdate = [this] { ++Updates; };
        hooks.PopUp.ReadAllButtonClick = [this] { ++ReadAlls; };
        // The player reports on its own thread, so the list is guarded by SoundLock.
        hooks.SoundOutcome = [this](const QString& file, TSoundOutcome outcome) {
            std::lock_guard guard(SoundLock);
            Sounds.append({file, outcome});
        };
        State = new TTrayState(MainWindow.get(), Db, Tray.get(), std::move(hooks));
        QFile::remove(LogFilePath()); // the schema lines
    }
    void TearDown() override {
        MainWindow.reset(); // frees the tray state and the pop-up
        EXPECT_EQ(PopUpForm, nullptr);
        Tray.reset();
        CloseDatabase(Db);
        ProgramOptions.Log = false;
    }

    // Rows HID 1..total, the first `unread` of them unread.
    void AddRows(int total, int unread) {
        // Unread means DTREAD is NULL; the other rows get a fixed read time, and every insert must
        // succeed.
        for (int hid = 1; hid <= total; ++hid)
            ASSERT_EQ(
                ExecSql(Db, u"INSERT INTO MSGLIST (HID, MSGBODY, DTRECV, DTREAD) VALUES (%1, 'Уведомление', "
                            u"'2024-05-01 10:00:00', %2)"_s.arg(hid)
                                .arg(hid <= unread ? u"NULL"_s : u"'2024-05-01 11:00:00'"_s)),
                SQLITE_OK);
    }
    int Count(const QString& where) {
        TSqlStatement count(Db, u"SELECT COUNT(*) FROM MSGLIST WHERE "_s + where);
        // Gives -1 when the statement yields no row.
        return count.Step() == SQLITE_ROW ? int(count.ColumnInt64(0)) : -1;
    }

    QStringList LogTexts() const {
        QFile file(LogFilePath());
        QStringList texts;
        if (!file.open(QIODevice::ReadOnly))
            return texts;
        for (const QString& line : QString::fromUtf8(file.readAll()).split(u'\n', Qt::SkipEmptyParts)) {
            // Each log line is a prefix followed by three spaces; only the text after them is
            // kept, and a line without them is kept whole. A missing log file gives an empty list.
            const qsizetype at = line.indexOf(u"   "_s);
            texts.append(at < 0 ? line : line.mid(at + 3));
        }
        return texts;
    }
    void ClearLog() { QFile::remove(LogFilePath()); }

    // The icon's cache key tells which picture the tray shows without comparing pixels.
    qint64 TrayIconKey() const { return Tray->icon().cacheKey(); }

    using TSoundTold = std::pair<QString, TSoundOutcome>;
    // Returns a copy taken under the lock, so the caller can read it while the player thread
    // appends.
    QList<TSoundTold> SoundsTold() {
        std::lock_guard guard(SoundLock);
        return Sounds;
    }

    sqlite3* Db = nullptr;
    std::unique_ptr<QSystemTrayIcon> Tray;
    std::unique_ptr<QWidget> MainWindow;
    TTrayState* State = nullptr;
    QString Panel1;
    bool Active = false;
    int Updates = 0;
    int ReadAlls = 0;
    std::mutex SoundLock;
    QList<TSoundTold> Sounds; // what the player made of each sound, told on its thread
};

TEST_F(TrayStateTest, NoUnreadNotificationAtStartUpLeavesTheTrayAlone) {
    AddRows(3, 0);
    const qint64 appIcon = TrayIconKey();
    // With no unread row the count text is still written as unread/total, but the icon, tooltip,
    // pop-up and log stay untouched.
    State->UpdateTrayState(false);
    EXPECT_EQ(Panel1, u"0/3"_s);
    EXPECT_EQ(Tray->toolTip(), u"Веларин"_s);
    EXPECT_EQ(TrayIconKey(), appIcon);
    EXPECT_FALSE(State->Animating());
    EXPECT_EQ(PopUpForm, nullptr);
    EXPECT_EQ(LogTexts(), QStringList());
}

TEST_F(TrayStateTest, UnreadNotificationsWithTheWindowHiddenSoundAndPopUp) {
    AddRows(5, 2);
    // Two unread of five, notify on, main window inactive: the animation starts at frame 0, a
    // sound plays and a pop-up appears, logged in that order.
    State->UpdateTrayState(true);
    EXPECT_EQ(LogTexts(), (QStringList{TrayOn, SoundLine, PopUpLine}));
    EXPECT_EQ(Panel1, u"2/5"_s);
    EXPECT_EQ(Tray->toolTip(), u"Веларин\nновых уведомлений: 2"_s);
    EXPECT_TRUE(State->Animating());
    EXPECT_EQ(State->IconIndex(), 0);
    EXPECT_EQ(TrayIconKey(), State->AnimationIcons().at(0).cacheKey());

    ASSERT_NE(PopUpForm, nullptr);
    EXPECT_EQ(PopUpForm->parentWidget(), MainWindow.get());
    EXPECT_TRUE(PopUpForm->isVisible());
    EXPECT_TRUE(PopUpForm->Timer1->isActive());
    // The countdown takes ProgramOptions.TimeoutPopup, set to its default in SetUp.
    EXPECT_EQ(PopUpForm->Timer1->interval(), 5000);
    const QStringList lines = PopUpForm->MessageText().split(u'\n');
    ASSERT_EQ(lines.size(), 1);
    EXPECT_TRUE(lines[0].endsWith(u": Новых уведомлений: 2"_s)) << qPrintable(lines[0]);
    // An unread-count announcement offers the read-all button and not the update button.
    EXPECT_TRUE(PopUpForm->ShowReadAllButton);
    EXPECT_FALSE(PopUpForm->ShowUpdateButton);
    EXPECT_TRUE(PopUpForm->SpeedButton2->isVisible());
    EXPECT_FALSE(PopUpForm->SpeedButton1->isVisible());
    EXPECT_GE(PopUpForm->width(), 355);

    // Clicking read-all calls the fixture's hook and hides the pop-up.
    QTest::mouseClick(PopUpForm->SpeedButton2, Qt::LeftButton);
    EXPECT_EQ(ReadAlls, 1);
    EXPECT_FALSE(PopUpForm->isVisible());
}

TEST_F(TrayStateTest, WithoutNotifyOnlyTheTrayFollows) {
    AddRows(2, 1);
    // Without notify only the tray changes: no sound, no pop-up and one log line.
    State->UpdateTrayState(false);
    EXPECT_EQ(LogTexts(), QStringList{TrayOn});
    EXPECT_EQ(Panel1, u"1/2"_s);
    EXPECT_EQ(Tray->toolTip(), u"Веларин\nновых уведомлений: 1"_s);
    EXPECT_TRUE(State->Animating());
    EXPECT_EQ(PopUpForm, nullptr);
}

TEST_F(TrayStateTest, TheActiveVisibleWindowGetsTheSoundButNoPopUp) {
    AddRows(3, 2);
    // The active main window still hears the sound but gets no pop-up.
    Active = true;
    State->UpdateTrayState(true);
    EXPECT_EQ(LogTexts(), (QStringList{TrayOn, SoundLine}));
    EXPECT_EQ(PopUpForm, nullptr);
    EXPECT_TRUE(State->Animating());
}

TEST_F(TrayStateTest, WithoutAHookTheOwnersOwnStateDecides) {
    AddRows(3, 2);
    QWidget mainWindow;
    QSystemTrayIcon tray;
    // Empty hooks: with no active-window hook the tray state goes by the main window's own state.
    TTrayState state(&mainWindow, Db, &tray, {});
    mainWindow.show();
    mainWindow.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&mainWindow));
    state.UpdateTrayState(true);
    EXPECT_EQ(PopUpForm, nullptr);

    // Once hidden, the window no longer counts as active and the pop-up appears under it.
    mainWindow.hide();
    state.UpdateTrayState(true);
    ASSERT_NE(PopUpForm, nullptr);
    EXPECT_EQ(PopUpForm->parentWidget(), &mainWindow);
    delete PopUpForm;
}

TEST_F(TrayStateTest, APollWithinTheTimeOutAddsALineAndOneAfterItClosedMakesANewPopUp) {
    AddRows(4, 2);
    State->UpdateTrayState(true);
    const QPointer<TPopUpForm> first(PopUpForm);
    ASSERT_FALSE(first.isNull());
    // Marking row 3 unread raises the count to 3 while the pop-up is still counting down.
    ASSERT_EQ(ExecSql(Db, u"UPDATE MSGLIST SET DTREAD = NULL WHERE HID = 3"_s), SQLITE_OK);
    State->UpdateTrayState(true);
    // The counting pop-up is reused: a second dated line is added and the countdown restarts.
    EXPECT_EQ(PopUpForm, first.data());
    const QStringList lines = PopUpForm->MessageText().split(u'\n');
    ASSERT_EQ(lines.size(), 2);
    EXPECT_TRUE(lines[0].endsWith(u"Новых уведомлений: 2"_s));
    EXPECT_TRUE(lines[1].endsWith(u"Новых уведомлений: 3"_s));
    EXPECT_TRUE(PopUpForm->Timer1->isActive());

    // The countdown ends by itself.
    ProgramOptions.TimeoutPopup = 20;
    // Re-announcing with a 20 ms timeout restarts the same pop-up's countdown, which soon hides
    // it.
    State->UpdateTrayState(true);
    QTRY_VERIFY_WITH_TIMEOUT(!first->isVisible(), HangGuardMs);
    EXPECT_FALSE(first->Timer1->isActive());
    ProgramOptions.TimeoutPopup = 5000;
    // The next poll finds the pop-up stopped, frees it and shows a new one holding only the latest
    // line.
    State->UpdateTrayState(true);
    EXPECT_TRUE(first.isNull());
    ASSERT_NE(PopUpForm, nullptr);
    EXPECT_EQ(PopUpForm->MessageText().count(u'\n'), 0);
    EXPECT_TRUE(PopUpForm->isVisible());
}

TEST_F(TrayStateTest, APopUpThatStaysIsReplacedByTheNextAnnouncement) {
    AddRows(1, 1);
    // A timeout of 0 gives a pop-up with no countdown, which stays visible.
    ProgramOptions.TimeoutPopup = 0;
    State->UpdateTrayState(true);
    const QPointer<TPopUpForm> first(PopUpForm);
    ASSERT_FALSE(first.isNull());
    EXPECT_FALSE(first->Timer1->isActive());
    EXPECT_TRUE(first->isVisible());
    // Not counting down, it is replaced by the next announcement instead of gaining a line.
    State->UpdateTrayState(true);
    EXPECT_TRUE(first.isNull());
    ASSERT_NE(PopUpForm, nullptr);
    EXPECT_EQ(PopUpForm->MessageText().count(u'\n'), 0);
}

// Both announcements play the executable's path with ".wav"; without that file nothing plays and
// nothing is reported beyond the announcement's own line.
TEST_F(TrayStateTest, TheSoundIsTheExecutablesWavAndAMissingOneIsSkipped) {
    const QFileInfo exe(QCoreApplication::applicationFilePath());
    // Worked example: an executable tests.exe in folder D gives D/tests.wav, since
    // completeBaseName drops only the last suffix.
    const QString expected = exe.absolutePath() + u'/' + exe.completeBaseName() + u".wav"_s;
    ASSERT_FALSE(QFile::exists(expected)) << "the case needs the file to be missing";
    AddRows(1, 1);
    State->UpdateTrayState(true);
    // Outcomes arrive from the player thread, so each announcement is awaited before the next is
    // made.
    ASSERT_TRUE(QTest::qWaitFor([&] { return SoundsTold().size() >= 1; }, HangGuardMs));
    State->ShowUpdateInfo(UpdateMessage);
    ASSERT_TRUE(QTest::qWaitFor([&] { return SoundsTold().size() >= 2; }, HangGuardMs));
    // A short extra wait lets any unexpected third report arrive before the exact list is
    // compared.
    QTest::qWait(100);
    EXPECT_EQ(SoundsTold(),
              (QList<TSoundTold>{{expected, TSoundOutcome::Skipped}, {expected, TSoundOutcome::Skipped}}));
    const QStringList log = LogTexts();
    EXPECT_TRUE(log.contains(SoundLine));
    EXPECT_TRUE(log.contains(UpdateSoundLine));
    for (const QString& line : log)
        EXPECT_FALSE(line.startsWith(u"Звук не воспроизведён"_s)) << line.toStdString();
}

TEST_F(TrayStateTest, AnUpdatePopUpStillCountingDownGetsBothButtons) {
    AddRows(3, 2);
    Active = true; // the update is announced to the active window as well
    // An update announcement plays its sound and shows a pop-up with only the update button,
    // logged in that order.
    State->ShowUpdateInfo(UpdateMessage);
    EXPECT_EQ(LogTexts(), (QStringList{UpdateSoundLine, UpdatePopUpLine}));
    ASSERT_NE(PopUpForm, nullptr);
    const QPointer<TPopUpForm> popUp(PopUpForm);
    EXPECT_TRUE(popUp->isVisible());
    EXPECT_TRUE(popUp->ShowUpdateButton);
    EXPECT_FALSE(popUp->ShowReadAllButton);
    EXPECT_TRUE(popUp->MessageText().endsWith(u": "_s + UpdateMessage));
    // Kept to show that the later line and second button make the same pop-up taller.
    const int oneLineHeight = popUp->height();

    Active = false;
    // A poll while the update pop-up still counts down reuses it, adding the read-all button and a
    // second line.
    State->UpdateTrayState(true);
    EXPECT_EQ(PopUpForm, popUp.data());
    EXPECT_TRUE(popUp->ShowUpdateButton);
    EXPECT_TRUE(popUp->ShowReadAllButton);
    EXPECT_TRUE(popUp->SpeedButton1->isVisible());
    EXPECT_TRUE(popUp->SpeedButton2->isVisible());
    EXPECT_EQ(popUp->MessageText().count(u'\n'), 1);
    EXPECT_GT(popUp->height(), oneLineHeight);

    // The update button calls the RequestUpdate hook and hides the pop-up.
    QTest::mouseClick(popUp->SpeedButton1, Qt::LeftButton);
    EXPECT_EQ(Updates, 1);
    EXPECT_FALSE(popUp->isVisible());

    // After the countdown a new pop-up is made, without the read-all button.
    State->ShowUpdateInfo(UpdateMessage);
    EXPECT_TRUE(popUp.isNull());
    ASSERT_NE(PopUpForm, nullptr);
    EXPECT_TRUE(PopUpForm->ShowUpdateButton);
    EXPECT_FALSE(PopUpForm->ShowReadAllButton);
}

TEST_F(TrayStateTest, ReadingTheLastUnreadRowStopsTheAnimation) {
    AddRows(3, 1);
    State->UpdateTrayState(false);
    ASSERT_TRUE(State->Animating());
    ASSERT_EQ(ExecSql(Db, u"UPDATE MSGLIST SET DTREAD = '2024-05-02 09:00:00' WHERE HID = 1"_s), SQLITE_OK);
    // The log is cleared so only the lines of the next call are compared.
    ClearLog();
    // Reading the last unread row logs the stop and puts back the window icon, the plain tooltip
    // and frame 0.
    State->UpdateTrayState(false);
    EXPECT_EQ(LogTexts(), QStringList{TrayOff});
    EXPECT_FALSE(State->Animating());
    EXPECT_EQ(State->IconIndex(), 0);
    EXPECT_EQ(TrayIconKey(), QApplication::windowIcon().cacheKey());
    EXPECT_EQ(Tray->toolTip(), u"Веларин"_s);
    EXPECT_EQ(Panel1, u"0/3"_s);

    ClearLog();
    // With nothing unread, notify brings no sound, no pop-up and no log line.
    State->UpdateTrayState(true);
    EXPECT_EQ(LogTexts(), QStringList());
    EXPECT_EQ(PopUpForm, nullptr);
}

TEST_F(TrayStateTest, AFailedCountQueryCountsNoUnreadNotification) {
    AddRows(2, 2);
    State->UpdateTrayState(false);
    ASSERT_TRUE(State->Animating());
    // Dropping the table makes the count query fail, which counts as no unread rows: the animation
    // stops and no pop-up appears.
    ASSERT_EQ(ExecSql(Db, u"DROP TABLE MSGLIST"_s), SQLITE_OK);
    State->UpdateTrayState(true);
    EXPECT_FALSE(State->Animating());
    EXPECT_EQ(Tray->toolTip(), u"Веларин"_s);
    EXPECT_EQ(PopUpForm, nullptr);
    // UnreadCount with no database also gives 0.
    EXPECT_EQ(TTrayState::UnreadCount(nullptr), 0);
}

TEST_F(TrayStateTest, TheAnimationCyclesItsEightPicturesAndRestartsFromTheFirst) {
    // Eight frames, each giving a 16 by 16 pixmap.
    ASSERT_EQ(State->AnimationIcons().size(), 8);
    for (const QIcon& icon : State->AnimationIcons())
        EXPECT_EQ(icon.pixmap(16, 16).size(), QSize(16, 16));
    AddRows(1, 1);
    State->UpdateTrayState(false);
    // Waits until the animation's timer has advanced at least two frames, then checks that the
    // tray shows the current frame.
    QTRY_VERIFY_WITH_TIMEOUT(State->IconIndex() >= 2, HangGuardMs);
    EXPECT_EQ(TrayIconKey(), State->AnimationIcons().at(State->IconIndex()).cacheKey());
    // A further poll with unread rows restarts the animation from frame 0 and keeps it running.
    State->UpdateTrayState(false);
    EXPECT_EQ(State->IconIndex(), 0);
    EXPECT_EQ(TrayIconKey(), State->AnimationIcons().at(0).cacheKey());
    EXPECT_TRUE(State->Animating());
}

} // namespace
