/*
 * Starts the interactive program: names the application, installs translations, makes the program
 * folder current and picks a start mode from the command tail. It then builds either the main
 * window or the update window, runs the event loop and destroys the window. An invalid mode or a
 * failure while building a window shows an error box and ends with status 0.
 */
#include "app/ProgramEntry.h"

#include <QApplication>
#include <QDir>
#include <memory>

#include "app/StartMode.h"
#include "core/Errors.h"
#include "core/Options.h"
#include "platform/QtTranslation.h"
#include "platform/dialogs/MessageBox.h"
#include "ui/MainForm.h"
#include "update/forms/UpdateForm.h"

// Point at whichever form is alive: set once it is built, and null again after a failed build or
// once the window is destroyed.
TMainForm* MainForm = nullptr;
TUpdateForm* UpdateForm = nullptr;

int WinMain(QApplication& app, const QString& tail) {
    QApplication::setApplicationName(QStringLiteral("ordvikagent"));
    // No display name: the platform would append it to every window title. The application title
    // "Веларин" is the caption of the error box.
    InstallQtTranslation(app);
    QDir::setCurrent(ProgramFolder());

    QString updaterFolder;
    const TStartMode mode = ChooseStartMode(tail, &updaterFolder);
    if (mode == TStartMode::Invalid) {
        ShowErrorBox(BadStartText);
        return 0;
    }
    std::unique_ptr<QWidget> window;
    try {
        if (mode == TStartMode::Normal) {
            auto form = std::make_unique<TMainForm>();
            MainForm = form.get();
            window = std::move(form);
        } else {
            // The updater's folder becomes current before the update form is built.
            QDir::setCurrent(updaterFolder);
            auto form = std::make_unique<TUpdateForm>();
            UpdateForm = form.get();
            window = std::move(form);
        }
    } catch (const EAgentError& e) {
        MainForm = nullptr;
        UpdateForm = nullptr;
        ShowErrorBox(e.Message());
        return 0;
    } catch (...) {
        MainForm = nullptr;
        UpdateForm = nullptr;
        ShowErrorBox(QString());
        return 0;
    }
    window->show();
    app.exec();
    // The window is destroyed before the pointers are cleared, so they stay valid for as long as
    // the form exists.
    window.reset();
    MainForm = nullptr;
    UpdateForm = nullptr;
    return 0;
}
