// The small fixed windows as the window manager frames them: what they ask of it for their title
// bars, what it then allows, and room for their titles.

#include <QApplication>
#include <QDialog>
#include <QFontMetrics>
#include <QStyle>
#include <QTest>
#include <QTimer>
#include <functional>
#include <gtest/gtest.h>

#include "HangGuard.h"
#include "XWindows.h"
#include "platform/dialogs/CertDialogs.h"
#include "ui/AboutForm.h"

using namespace Qt::StringLiterals;

namespace {

struct TFramed {
    QStringList AllowedActions; // the window manager's _NET_WM_ALLOWED_ACTIONS, atom names
    QList<qint64> MotifHints;   // flags, functions, decorations, ... as the window asks
    QList<qint64> SizeHints;    // WM_NORMAL_HINTS: minimum width and height, maximum width and height
    int Width = 0;              // in the program's pixels
    QString ShownTitle;         // _NET_WM_NAME, as the title bar shows it
};

// The minimum and maximum sizes of xprop's WM_NORMAL_HINTS lines.
QList<qint64> MinMaxSizes(const QString& hints) {
    QList<qint64> sizes;
    for (const QString& which : {u"minimum size: "_s, u"maximum size: "_s}) {
        const qsizetype at = hints.indexOf(which);
        if (at < 0)
            return {};
        const QStringList size = hints.mid(at + which.size()).section(u'\n', 0, 0).split(u" by "_s);
        if (size.size() != 2)
            return {};
        sizes << size[0].toLongLong() << size[1].toLongLong();
    }
    return sizes;
}

// Runs open(), which shows a modal window titled title and returns when it closes; meanwhile waits
// until the window manager manages that window, notes what it sees, and closes the window.
TFramed Framed(const QString& title, const std::function<void()>& open) {
    TFramed framed;
    bool seen = false;
    QObject context;
    QTimer::singleShot(0, &context, [&] {
        QDialog* window = nullptr;
        seen = QTest::qWaitFor(
            [&] {
                window = qobject_cast<QDialog*>(QApplication::activeModalWidget());
                if (!window || window->windowTitle() != title || !window->windowHandle())
                    return false;
                const QString id = XWindowId(window->winId());
                const QString allowed = XProperty(id, u"_NET_WM_ALLOWED_ACTIONS"_s);
                if (!allowed.contains(u"_NET_WM_ACTION_CLOSE"_s))
                    return false;
                framed.AllowedActions.clear();
                for (const QString& atom :
                     allowed.mid(allowed.indexOf(u'=') + 1).split(u',', Qt::SkipEmptyParts))
                    framed.AllowedActions.append(atom.trimmed());
                framed.MotifHints = XPropertyNumbers(XProperty(id, u"_MOTIF_WM_HINTS"_s));
                framed.SizeHints = MinMaxSizes(XProperty(id, u"WM_NORMAL_HINTS"_s));
                const QString name = XProperty(id, u"_NET_WM_NAME"_s);
                framed.ShownTitle = name.mid(name.indexOf(u'"') + 1).chopped(1);
                return true;
            },
            HangGuardMs);
        if (window) {
            framed.Width = window->width();
            window->reject();
        }
    });
    open();
    EXPECT_TRUE(seen) << "the window manager did not manage " << title.toStdString();
    return framed;
}

// Motif hints: the flags say whether functions and decorations are given.
constexpr qint64 MotifFunctions = 0x1, MotifDecorations = 0x2;
constexpr qint64 MotifFunctionAll = 0x1, MotifFunctionMinimize = 0x8, MotifFunctionMaximize = 0x10,
                 MotifFunctionClose = 0x20;
constexpr qint64 MotifDecorationAll = 0x1, MotifDecorationMinimize = 0x20, MotifDecorationMaximize = 0x40;

// The fixed-size windows of the program, each opened modally by Open.
struct TSmallWindow {
    const char* Name;
    QString Title;
    std::function<void()> Open;
};
QList<TSmallWindow> SmallWindows() {
    return {
        {"About", u"О программе"_s,
         [] {
             TAboutForm about;
             about.exec();
         }},
        {"PIN", PinWindowTitle(), [] { AskContainerPin(nullptr, TPinRequest{}); }},
    };
}

// A window manager that honours the hints shows the close button alone. openbox draws its own title
// layout for every window and keeps minimising allowed by a rule of its own; it allows neither
// resizing nor maximising a window of fixed size.
TEST(SmallWindows, FixedSizeWindowsAskForTheCloseButtonAlone) {
    const QList<TSmallWindow> windows = SmallWindows();
    for (const auto& w : windows) {
        SCOPED_TRACE(w.Name);
        const TFramed framed = Framed(w.Title, w.Open);
        ASSERT_GE(framed.MotifHints.size(), 3);
        const qint64 flags = framed.MotifHints[0], functions = framed.MotifHints[1],
                     decorations = framed.MotifHints[2];
        ASSERT_TRUE(flags & MotifFunctions);
        EXPECT_EQ(functions & (MotifFunctionAll | MotifFunctionMinimize | MotifFunctionMaximize), 0);
        EXPECT_TRUE(functions & MotifFunctionClose);
        if (flags & MotifDecorations) {
            EXPECT_EQ(decorations & (MotifDecorationAll | MotifDecorationMinimize | MotifDecorationMaximize),
                      0);
        }
        ASSERT_EQ(framed.SizeHints.size(), 4);
        EXPECT_EQ(framed.SizeHints[0], framed.SizeHints[2]) << "fixed width";
        EXPECT_EQ(framed.SizeHints[1], framed.SizeHints[3]) << "fixed height";
        for (const QString& offered : {u"_NET_WM_ACTION_MAXIMIZE_HORZ"_s, u"_NET_WM_ACTION_MAXIMIZE_VERT"_s,
                                       u"_NET_WM_ACTION_RESIZE"_s})
            EXPECT_FALSE(framed.AllowedActions.contains(offered)) << offered.toStdString();
    }
}

// The title as the window system shows it, in a bold face of the desktop's font, beside the icon and
// the four buttons that openbox draws, each as wide as the title bar is high: what a window manager
// needs to show the title whole.
TEST(SmallWindows, SmallWindowsAreWideEnoughForTheirTitles) {
    const QList<TSmallWindow> windows = SmallWindows();
    QFont bold = QApplication::font();
    bold.setBold(true);
    const int titleBar = QApplication::style()->pixelMetric(QStyle::PM_TitleBarHeight);
    for (const auto& w : windows) {
        SCOPED_TRACE(w.Name);
        const TFramed framed = Framed(w.Title, w.Open);
        ASSERT_EQ(framed.ShownTitle, w.Title);
        EXPECT_GE(framed.Width, QFontMetrics(bold).horizontalAdvance(framed.ShownTitle) + 5 * titleBar);
    }
}

} // namespace
