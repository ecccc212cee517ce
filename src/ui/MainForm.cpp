#include "ui/MainForm.h"

#include <QApplication>

#include "app/Options.h"
#include "app/Version.h"
#include "core/Log.h"
#include "platform/TermSignal.h"

TMainForm::TMainForm(QWidget* parent) : QMainWindow(parent) {
    SetupWorkFolder(ProgramOptions);
    ProgramOptions.ProgramVersion = ProgramVersionText(QStringLiteral(" 1.0"));
    setWindowTitle(QStringLiteral("Веларин версии ") + ProgramOptions.ProgramVersion);
    resize(384, 562);
    FTermWatcher = new TTermSignalWatcher([this] { close(); }, this);
    LogMessage(QStringLiteral("Программа запущена."));
}

TMainForm::~TMainForm() = default;
