// The update manifest as downloaded (CheckManifest) and as saved (ReadManifest): any document ends
// in a result, and no file name that the readers accept leaves the program folder.

#include "FuzzSupport.h"

#include "update/Manifest.h"

#include <QDir>
#include <QFile>

namespace {
QString SavedManifest;

// Backslashes are turned into slashes first, so "..\\x" is judged as "../x". A name starting with
// a slash fails at once. After cleanPath, a name still starting with ".." climbs out:
// "lib/../../x" cleans to "../x" and fails, while "lib/../x" cleans to "x" and passes.
bool InsideProgramFolder(const QString& name) {
    QString path = name;
    path.replace(u'\\', u'/');
    if (path.startsWith(u'/'))
        return false;
    const QString clean = QDir::cleanPath(path);
    return clean != u".." && !clean.startsWith(u"../");
}

// Checks only every stride-th entry starting at first, so pair and triple lists are checked at the
// one position that holds a file name.
void CheckNames(const QStringList& list, qsizetype first, qsizetype stride, const char* what) {
    for (qsizetype i = first; i < list.size(); i += stride)
        FuzzCheck(InsideProgramFolder(list[i]), what, list[i]);
}
} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    const QString home = PrepareFuzzHome();
    // Names resolve against the current folder, which the updater sets to the program folder.
    const QString programFolder = home + QStringLiteral("/program");
    QDir().mkpath(programFolder + QStringLiteral("/lib"));
    QFile present(programFolder + QStringLiteral("/ordvikagent.ini"));
    if (present.open(QIODevice::WriteOnly))
        present.write("[Common]\n");
    present.close();
    // Without this, relative names would resolve against the folder the fuzzer was started in, and
    // the check would not cover the program folder.
    FuzzCheck(QDir::setCurrent(programFolder), "no program folder");
    SavedManifest = home + QStringLiteral("/ordvikagent.xml");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QByteArray xml = FuzzBytes(data, size);
    // Passed as the running check to both readers; it always answers false.
    const auto running = [] { return false; };

    QStringList found;
    CheckManifest(
        found, xml, [](const QString&, int) {}, running);
    // CheckManifest fills found in pairs with the name at even positions, which CheckNames(found,
    // 0, 2) relies on.
    FuzzCheck(found.size() % 2 == 0, "CheckManifest found an odd list");
    CheckNames(found, 0, 2, "CheckManifest accepted a name outside the program folder");

    QFile file(SavedManifest);
    // ReadManifest reads from a file, so each input is written there first. A short write stops
    // the run, since the reader would then see a different document.
    FuzzCheck(file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(xml) == xml.size(),
              "cannot save the manifest");
    file.close();
    QStringList preRun, update, postRun, remove;
    ReadManifest(
        preRun, update, postRun, remove, SavedManifest, [](const QString&) {}, running);
    // preRun, update and postRun hold triples and remove holds pairs. In remove the name sits at
    // odd positions, so its check starts at 1.
    FuzzCheck(preRun.size() % 3 == 0 && update.size() % 3 == 0 && postRun.size() % 3 == 0 &&
                  remove.size() % 2 == 0,
              "ReadManifest left an incomplete item");
    CheckNames(update, 0, 3, "ReadManifest accepted an update outside the program folder");
    CheckNames(remove, 1, 2, "ReadManifest accepted a deletion outside the program folder");
    return 0;
}
