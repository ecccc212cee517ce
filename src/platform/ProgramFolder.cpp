#include "platform/ProgramFolder.h"

#include "platform/FileReplace.h"

#include <QFile>
#include <QList>

#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// Links and folders made by someone else meanwhile that one walk takes before it gives up.
constexpr int MaxHops = 40;

// The parts of a name, without empty ones and ".".
QList<QByteArray> PartsOf(const QByteArray& name) {
    QList<QByteArray> parts;
    for (const QByteArray& part : name.split('/'))
        if (!part.isEmpty() && part != ".")
            parts << part;
    return parts;
}

QByteArray Joined(const QByteArray& folder, const QByteArray& part) {
    return folder.endsWith('/') ? folder + part : folder + '/' + part;
}

bool IsInside(const QByteArray& folder, const QByteArray& path, bool orFolderItself) {
    return (orFolderItself && path == folder) || path.startsWith(Joined(folder, {}));
}

// The folder above path, which has no links, "." or ".." in it.
QByteArray ParentOf(const QByteArray& path) {
    const qsizetype slash = path.lastIndexOf('/');
    return slash <= 0 ? QByteArray("/") : path.left(slash);
}

// The text of the link name in folder; false when name is no link.
bool LinkText(int folder, const QByteArray& name, QByteArray& text) {
    char target[PATH_MAX];
    const ssize_t n = ::readlinkat(folder, name.constData(), target, sizeof target);
    if (n <= 0 || n >= ssize_t(sizeof target))
        return false;
    text = QByteArray(target, n);
    return true;
}

enum class TStep { Reached, Missing, NotFolder, Loop, Outside, Failed };

// The folders of one walk from the program folder, each opened inside the one before it, so that ".."
// goes back to the folder the walk came from.
class TWay {
public:
    TWay(int root, const QByteArray& rootPath) : FRoot(root), FRootPath(rootPath) {}

    int Top() const { return FFolders.empty() ? FRoot : FFolders.back().Get(); }

    // An absolute text leads from the program folder itself when it names a place inside it; the
    // parts it has there.
    bool Rebase(const QByteArray& text, QList<QByteArray>& parts) {
        if (!IsInside(FRootPath, text, true))
            return false;
        FFolders.clear();
        parts = PartsOf(text.mid(FRootPath.size()));
        return true;
    }

    TStep Walk(QList<QByteArray> parts, bool makeFolders) {
        int hops = 0;
        while (!parts.isEmpty()) {
            const QByteArray part = parts.takeFirst();
            if (part == "..") {
                if (FFolders.empty())
                    return TStep::Outside;
                FFolders.pop_back();
                continue;
            }
            TFileDescriptor next(
                ::openat(Top(), part.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (next.Valid()) {
                FFolders.push_back(std::move(next));
                continue;
            }
            if (errno == ENOENT) {
                if (!makeFolders)
                    return TStep::Missing;
                // Every user of the program may read it; nobody but its owner may change it.
                if (::mkdirat(Top(), part.constData(), 0755) != 0 && errno != EEXIST)
                    return TStep::Failed;
                if (++hops > MaxHops)
                    return TStep::Loop;
                parts.prepend(part); // looked at again: made now, or by someone else meanwhile
                continue;
            }
            // Not a folder: a link or a file.
            if (errno != ENOTDIR && errno != ELOOP)
                return TStep::Failed;
            QByteArray text;
            if (!LinkText(Top(), part, text))
                return errno == EINVAL ? TStep::NotFolder : TStep::Failed;
            if (++hops > MaxHops)
                return TStep::Loop;
            QList<QByteArray> linked = PartsOf(text);
            if (text.startsWith('/') && !Rebase(text, linked))
                return TStep::Outside;
            parts = linked + parts;
        }
        return TStep::Reached;
    }

private:
    int FRoot;
    QByteArray FRootPath;
    std::vector<TFileDescriptor> FFolders;
};

// Walks parts from current on by name, following every link as the kernel looks a path up, up to
// the first entry that is missing or no folder; current ends there. Only to tell where a way out of
// the program folder leads: nothing is done at what it reaches.
bool WalkByName(QByteArray& current, QList<QByteArray> parts) {
    int links = 0;
    while (!parts.isEmpty()) {
        const QByteArray part = parts.takeFirst();
        if (part == "..") {
            current = ParentOf(current);
            continue;
        }
        const QByteArray next = Joined(current, part);
        struct stat info {};
        QByteArray text;
        if (::lstat(next.constData(), &info) == 0 && S_ISLNK(info.st_mode) &&
            LinkText(AT_FDCWD, next, text) && ++links <= MaxHops) {
            if (text.startsWith('/'))
                current = "/";
            parts = PartsOf(text) + parts;
            continue;
        }
        current = next;
        if (!S_ISDIR(info.st_mode))
            return false;
    }
    return true;
}

// Where name leads from folder when every link is followed by name: the log's account of a way out.
QString WhereNameLeads(const QByteArray& folder, const QByteArray& name) {
    QList<QByteArray> parts = PartsOf(name);
    const QByteArray last = parts.isEmpty() ? QByteArray() : parts.takeLast();
    QByteArray current = name.startsWith('/') ? QByteArray("/") : folder;
    if (WalkByName(current, parts) && !last.isEmpty())
        WalkByName(current, {last});
    return QFile::decodeName(current);
}

} // namespace

TProgramFolder::TProgramFolder()
    : FFolder(::open(".", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)),
      FPath(QFile::encodeName(OpenedFilePath(FFolder.Get()))) {
    if (FPath.isEmpty())
        FFolder.Reset();
}

TFolderEntry TProgramFolder::Entry(const QString& name, bool makeFolders) const {
    return Reach(name, makeFolders, false);
}

TFolderEntry TProgramFolder::Target(const QString& name) const {
    return Reach(name, false, true);
}

TFolderEntry TProgramFolder::Reach(const QString& name, bool makeFolders, bool followLast) const {
    TFolderEntry entry;
    if (!Valid())
        return entry;
    const QByteArray encoded = QFile::encodeName(name);
    const auto outside = [&] {
        entry.Folder.Reset();
        entry.Outside = true;
        entry.Reached = WhereNameLeads(FPath, encoded);
        return std::move(entry);
    };
    TWay way(FFolder.Get(), FPath);
    QList<QByteArray> parts = PartsOf(encoded);
    if (encoded.startsWith('/') && !way.Rebase(encoded, parts))
        return outside();
    for (int hops = 0;; ++hops) {
        if (parts.isEmpty() || parts.last() == "..")
            return entry;
        entry.Name = parts.takeLast();
        const TStep walked = way.Walk(parts, makeFolders);
        if (walked == TStep::Outside)
            return outside();
        if (walked != TStep::Reached)
            return entry;
        QByteArray text;
        if (!LinkText(way.Top(), entry.Name, text))
            break;
        if (!followLast) {
            // A link at the last part is judged by the entry its lookup reaches, or stops at when it
            // leads nowhere yet.
            entry.Folder.Reset(::fcntl(way.Top(), F_DUPFD_CLOEXEC, 0));
            const TStep followed = way.Walk({entry.Name}, false);
            if (followed == TStep::Outside)
                return outside();
            if (followed == TStep::Loop || followed == TStep::Failed)
                entry.Folder.Reset();
            return entry;
        }
        if (hops >= MaxHops)
            return entry;
        // The link's text goes on from the folder the link is in.
        parts = PartsOf(text);
        if (text.startsWith('/') && !way.Rebase(text, parts))
            return outside();
    }
    entry.Folder.Reset(::fcntl(way.Top(), F_DUPFD_CLOEXEC, 0));
    return entry;
}

bool NameLeavesFolder(const QString& folderPath, const QString& name) {
    const QByteArray encoded = QFile::encodeName(name);
    QList<QByteArray> parts = PartsOf(encoded);
    if (encoded.startsWith('/')) {
        const QByteArray folder = QFile::encodeName(folderPath);
        if (!IsInside(folder, encoded, true))
            return true;
        parts = PartsOf(encoded.mid(folder.size()));
    }
    int depth = 0;
    for (const QByteArray& part : parts)
        if ((depth += part == ".." ? -1 : 1) < 0)
            return true;
    return false;
}

bool RemoveEntry(const TFolderEntry& entry, bool folder) {
    if (!entry.Valid() ||
        ::unlinkat(entry.Folder.Get(), entry.Name.constData(), folder ? AT_REMOVEDIR : 0) != 0)
        return false;
    ::fsync(entry.Folder.Get());
    return true;
}
