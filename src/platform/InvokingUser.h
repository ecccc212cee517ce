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

// The groups the user belongs to, the user's own group first among them; nothing when the account
// database cannot tell.
std::optional<std::vector<gid_t>> GroupsOf(const TInvokingUser& user);
