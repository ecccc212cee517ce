/*
 * Supplies the build's version numbers, unless a source installed through SetFileVersionSource
 * takes their place. The two text functions format whatever ReadFileVersion yields.
 */
#include "core/Version.h"

#include "core/VersionInfo.h"

namespace {
std::function<std::optional<TFileVersion>()>& Source() {
    // A function-local static, so it is built on first use and stays empty until it is set.
    static std::function<std::optional<TFileVersion>()> source;
    return source;
}
} // namespace

std::optional<TFileVersion> ReadFileVersion() {
    if (Source())
        return Source()();
    // The tweak number fills the Build field.
    return TFileVersion{ORDVIK_VERSION_MAJOR, ORDVIK_VERSION_MINOR, ORDVIK_VERSION_PATCH,
                        ORDVIK_VERSION_TWEAK};
}

void SetFileVersionSource(std::function<std::optional<TFileVersion>()> source) {
    Source() = std::move(source);
}

QString ProgramVersionText(const QString& fallback) {
    auto v = ReadFileVersion();
    if (!v)
        return fallback;
    return QString::number(v->Major) + u'.' + QString::number(v->Minor);
}

QString FullVersionText() {
    auto v = ReadFileVersion();
    if (!v)
        return {};
    return QStringLiteral("%1.%2.%3.%4").arg(v->Major).arg(v->Minor).arg(v->Release).arg(v->Build);
}
