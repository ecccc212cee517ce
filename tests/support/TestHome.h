#pragma once
// Paths inside the private HOME that the test main sets up.

#include <QString>

QString TestHome();
QString TestWorkFolder(); // where the agent's WorkFolder rule points in tests
