#include "platform/UserFileIdentity.h"

#include <cerrno>
#include <linux/capability.h>
#include <sys/fsuid.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "platform/InvokingUser.h"

namespace {
// setfsuid and setfsgid answer with the value before the call, also when they refuse the change: a
// second call with an id no account has tells what is in force.
constexpr uid_t QueryId = uid_t(-1);

uid_t FsUid() {
    return uid_t(::setfsuid(QueryId));
}

gid_t FsGid() {
    return gid_t(::setfsgid(gid_t(QueryId)));
}

// The C library's setgroups changes every thread of the process; the system call changes this one.
bool SetThreadGroups(const std::vector<gid_t>& groups) {
    return ::syscall(SYS_setgroups, groups.size(), groups.data()) == 0;
}

// Turns CAP_SYS_RESOURCE of this thread's effective set off or on again; true when it was on and is
// off now. Leaving the filesystem uid does not take it, and with it root writes past any quota.
bool SetResourceOverride(bool on) {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2]{};
    if (::syscall(SYS_capget, &header, data) != 0)
        return false;
    constexpr __u32 bit = 1u << CAP_SYS_RESOURCE;
    if (on)
        data[0].effective |= bit & data[0].permitted;
    else if ((data[0].effective & bit) != 0)
        data[0].effective &= ~bit;
    else
        return false;
    return ::syscall(SYS_capset, &header, data) == 0;
}
} // namespace

TUserFileIdentity::TUserFileIdentity() {
    const auto user = InvokingUser();
    if (!user)
        return;
    // Already the user's on this thread: an enclosing object switched, and it switches back.
    if (FsUid() == user->Uid)
        return;
    const auto groups = GroupsOf(*user);
    const int count = ::getgroups(0, nullptr);
    if (!groups || count < 0) {
        FFailed = true;
        return;
    }
    FSavedGroups.resize(size_t(count));
    if (::getgroups(count, FSavedGroups.data()) != count || !SetThreadGroups(*groups)) {
        FFailed = true;
        return;
    }
    FSavedFsGid = FsGid();
    FSwitched = true;
    ::setfsgid(user->Gid);
    ::setfsuid(user->Uid);
    FResourceDropped = SetResourceOverride(false);
    if (FsGid() != user->Gid || FsUid() != user->Uid) {
        FFailed = true;
        Restore();
    }
}

TUserFileIdentity::~TUserFileIdentity() {
    Restore();
}

void TUserFileIdentity::Restore() {
    if (!FSwitched)
        return;
    FSwitched = false;
    const int error = errno; // the caller's failure still tells its reason
    if (FResourceDropped)
        SetResourceOverride(true);
    FResourceDropped = false;
    ::setfsuid(::geteuid());
    ::setfsgid(FSavedFsGid);
    SetThreadGroups(FSavedGroups);
    errno = error;
}
