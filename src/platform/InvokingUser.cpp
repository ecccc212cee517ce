#include "platform/InvokingUser.h"

#include <pwd.h>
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
