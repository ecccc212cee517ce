#pragma once
// Paths inside the private HOME that the test main sets up.

#include <QProcessEnvironment>
#include <QString>

QString TestHome();
QString TestWorkFolder(); // where the agent's WorkFolder rule points in tests
// This process's environment with home as the HOME of a program it starts, the XDG folders and the
// temporary folder inside it.
QProcessEnvironment EnvironmentWithHome(const QString& home);
