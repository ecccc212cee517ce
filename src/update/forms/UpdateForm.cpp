#include "update/forms/UpdateForm.h"

#include "app/Options.h"
#include "app/Version.h"

TUpdateForm::TUpdateForm(QWidget* parent) : QWidget(parent) {
    SetupWorkFolder(ProgramOptions);
    ProgramOptions.ProgramVersion = ProgramVersionText(QStringLiteral("1.0"));
    setWindowTitle(QStringLiteral("Веларин"));
}
