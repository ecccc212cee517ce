#pragma once
// A copy of a program that is known to be the file that was written, not whatever stood at its name.

#include <QString>

// The image of the running program, also when its file has been replaced or removed since it started.
QString RunningImagePath();

// Copies source into a new file beside target, executable by its owner only, and renames it over
// target (a running program at target keeps its own image). True only when target then is that very
// file: a regular file, not a link, executable. On failure target is not touched, except that an
// earlier file there may already have been replaced.
bool CopyExecutable(const QString& source, const QString& target);
