/*
 * When the process runs as root with a nonzero numeric PKEXEC_UID, looks up that user's account
 * entry. The mode mask and the group list build on that entry, and the mask drops group and other
 * write bits only for such a user.
 */
#include "platform/InvokingUser.h"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

std::optional<TInvokingUser> InvokingUser() {
    if (::geteuid() != 0)
        return std::nullopt;
    bool ok = false;
    const uint uid = qEnvironmentVariable("PKEXEC_UID").toUInt(&ok);
    if (!ok || uid == 0)
        return std::nullopt;
    passwd entry{};
    passwd* found = nullptr;
    std::vector<char> buffer(16384);
    if (::getpwuid_r(uid_t(uid), &entry, buffer.data(), buffer.size(), &found) != 0 || !found)
        return std::nullopt;
    return TInvokingUser{found->pw_uid, found->pw_gid, QString::fromLocal8Bit(found->pw_name),
                         QString::fromLocal8Bit(found->pw_dir)};
}

void SetElevatedFileModeMask() {
    if (InvokingUser())
        ::umask(S_IWGRP | S_IWOTH);
}

std::optional<std::vector<gid_t>> GroupsOf(const TInvokingUser& user) {
    const QByteArray name = user.Name.toLocal8Bit();
    std::vector<gid_t> groups;
    int count = 32;
    for (;;) {
        groups.resize(size_t(count));
        const int previous = count;
        if (::getgrouplist(name.constData(), user.Gid, groups.data(), &count) >= 0) {
            groups.resize(size_t(count));
            return groups;
        }
        // On a short buffer getgrouplist fails and sets count to the size it needs; a count that
        // did not grow means a larger buffer cannot help, so the loop stops instead of spinning.
        if (count <= previous)
            return std::nullopt;
    }
}
