#pragma once
// The program version compiled in from the build, with a replaceable source for tests.

#include <QString>
#include <functional>
#include <optional>

struct TFileVersion {
    int Major = 0, Minor = 0, Release = 0, Build = 0;
};

// The compiled-in version, or nothing when the source reports none.
std::optional<TFileVersion> ReadFileVersion();
// Replaces the version source (tests); an empty function restores the compiled one.
void SetFileVersionSource(std::function<std::optional<TFileVersion>()> source);
// major.minor, or fallback when no version is known.
QString ProgramVersionText(const QString& fallback);
// All four parts joined by ".", or empty when no version is known.
QString FullVersionText();
