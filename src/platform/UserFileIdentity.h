#pragma once
// While the program runs as root for a user, the calling thread reaches files with that user's rights
// alone: its filesystem uid and gid and its groups become the user's while the object lives, so the
// kernel refuses root whatever a name in the user's folders leads to, and it gives up root's right to
// write past the user's disk quota and into the blocks a file system keeps for root (so what it writes
// there counts as the user's writing). Only the calling thread changes;
// other threads keep root's rights, but a thread started meanwhile starts with the user's. Without a
// user to run for, the object does nothing.

#include <sys/types.h>
#include <vector>

class TUserFileIdentity {
public:
    TUserFileIdentity();
    ~TUserFileIdentity(); // keeps errno
    TUserFileIdentity(const TUserFileIdentity&) = delete;
    TUserFileIdentity& operator=(const TUserFileIdentity&) = delete;

    // False when the switch was needed and did not take: the user's files must not be touched then.
    bool Held() const { return !FFailed; }

private:
    void Restore();

    bool FSwitched = false;
    bool FFailed = false;
    bool FResourceDropped = false;
    gid_t FSavedFsGid = 0;
    std::vector<gid_t> FSavedGroups;
};
