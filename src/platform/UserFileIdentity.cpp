#include "platform/UserFileIdentity.h"

#include <cerrno>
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
    ::setfsuid(::geteuid());
    ::setfsgid(FSavedFsGid);
    SetThreadGroups(FSavedGroups);
    errno = error;
}
