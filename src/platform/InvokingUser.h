#pragma once
// The user for whom this program runs elevated: pkexec names the user who confirmed the start.

#include <QString>
#include <optional>
#include <sys/types.h>
#include <vector>

struct TInvokingUser {
    uid_t Uid = 0;
    gid_t Gid = 0;
    QString Name;
    QString Home;
};

// Set only while the program runs as root for another user (PKEXEC_UID names a user other than root).
std::optional<TInvokingUser> InvokingUser();

// Run as root for a user, the program does not keep the umask of the caller, who could have cleared
// it to get files of root's that everyone may write: it takes 022. Does nothing otherwise. Called
// first thing, before anything is created or loaded.
void SetElevatedFileModeMask();

// The groups the user belongs to, the user's own group first among them; nothing when the account
// database cannot tell.
std::optional<std::vector<gid_t>> GroupsOf(const TInvokingUser& user);
