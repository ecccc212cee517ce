#include "ui/TrayState.h"

#include <QApplication>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QWidget>

#include "core/Log.h"
#include "core/Options.h"
#include "core/SqlStatement.h"

namespace {
constexpr int AnimationFrames = 8;
const QString PlainHint = QStringLiteral("Веларин");
} // namespace

TTrayState::TTrayState(QWidget* owner, sqlite3* db, QSystemTrayIcon* trayIcon, TTrayStateHooks hooks)
    : QObject(owner), FOwner(owner), FDb(db), FTrayIcon(trayIcon), FHooks(std::move(hooks)),
      FAnimateTimer(new QTimer(this)),
      FSound([](const QString& text) { LogMessage(QStringLiteral("Звук не воспроизведён: ") + text); },
             FHooks.SoundOutcome) {
    for (int i = 0; i < AnimationFrames; ++i)
        FIcons.append(QIcon(QStringLiteral(":/images/tray%1.png").arg(i)));
    FAnimateTimer->setObjectName(QStringLiteral("TrayAnimateTimer"));
    FAnimateTimer->setInterval(AnimateInterval);
    connect(FAnimateTimer, &QTimer::timeout, this, &TTrayState::NextIcon);
}

TTrayState::~TTrayState() = default;

int TTrayState::UnreadCount(sqlite3* db) {
    if (!db)
        return 0;
    TSqlStatement count(db, QStringLiteral("SELECT COUNT(*) FROM MSGLIST WHERE (DTREAD IS NULL)"));
    if (!count.Prepared() || count.Step() != SQLITE_ROW)
        return 0;
    return static_cast<qint32>(count.ColumnInt64(0));
}

void TTrayState::UpdateTrayState(bool notify) {
    const int unread = UnreadCount(FDb);
    const int rows = FHooks.RowCount ? FHooks.RowCount() : 0;
    if (FHooks.SetCountText)
        FHooks.SetCountText(QString::number(unread) + u'/' + QString::number(rows));

    if (unread <= 0) {
        if (Animating()) {
            LogMessage(QStringLiteral("Выключение уведомления в трее."));
            StopAnimation();
        }
        return;
    }

    LogMessage(QStringLiteral("Запуск уведомления в трее."));
    if (FTrayIcon)
        FTrayIcon->setToolTip(QStringLiteral("Веларин\nновых уведомлений: ") + QString::number(unread));
    StartAnimation();
    if (!notify)
        return;

    LogMessage(QStringLiteral("Звуковое сообщение о новых уведомлениях."));
    PlaySound();
    const bool active = FHooks.MainWindowActive ? FHooks.MainWindowActive()
                                                : FOwner && FOwner->isActiveWindow() && FOwner->isVisible();
    if (active)
        return;
    LogMessage(QStringLiteral("Вывод всплывающих уведомлений."));
    ShowPopUp(QStringLiteral("Новых уведомлений: ") + QString::number(unread), false);
}

void TTrayState::ShowUpdateInfo(const QString& message) {
    LogMessage(QStringLiteral("Звуковое сообщение об обнаруженных обновлениях."));
    PlaySound();
    LogMessage(QStringLiteral("Всплывающее сообщение об обнаруженных обновлениях."));
    ShowPopUp(message, true);
}

void TTrayState::ShowPopUp(const QString& message, bool updateButton) {
    TPopUpForm* popUp = ReusePopUp(FOwner, FHooks.PopUp);
    // A reused pop-up keeps the flag set for an earlier announcement.
    if (updateButton)
        popUp->ShowUpdateButton = true;
    else
        popUp->ShowReadAllButton = true;
    popUp->AddMessage(message, ProgramOptions.TimeoutPopup);
    popUp->ShowNoActivate();
}

void TTrayState::PlaySound() {
    FSound.PlaySoundFile(ExePathWithExt(QStringLiteral(".wav")));
}

bool TTrayState::Animating() const {
    return FAnimateTimer->isActive();
}

void TTrayState::StartAnimation() {
    FIconIndex = 0;
    if (FTrayIcon)
        FTrayIcon->setIcon(FIcons.at(FIconIndex));
    FAnimateTimer->start();
}

void TTrayState::StopAnimation() {
    FAnimateTimer->stop();
    FIconIndex = 0;
    if (FTrayIcon) {
        FTrayIcon->setIcon(QApplication::windowIcon());
        FTrayIcon->setToolTip(PlainHint);
    }
}

void TTrayState::NextIcon() {
    FIconIndex = (FIconIndex + 1) % FIcons.size();
    if (FTrayIcon)
        FTrayIcon->setIcon(FIcons.at(FIconIndex));
}
