#pragma once
// The elevated updater as pkexec starts it, for tests that run as root: a stand-in pkexec that runs
// the program it is given directly with a clean environment and PKEXEC_UID, and an account database
// of the test's own (through nss_wrapper) in which the invoking user's home is a folder of the test.

#include <QByteArray>
#include <QProcessEnvironment>
#include <QString>
#include <memory>
#include <string>
#include <sys/types.h>

// Whether nss_wrapper is there; tests that need it skip without it.
bool TestAccountsAvailable();
// Why a test cannot run the program here as pkexec does, as root for the user nobody with the test's
// account database: not root, no nss_wrapper, or no such user; empty when it can.
std::string ElevatedRunUnavailable();

// Writes passwd and group files into folder in which root is root and user (name, uid, gid) has the
// home given, and returns the variables that make a started program read them.
QProcessEnvironment TestAccountEnvironment(const QString& folder, const QString& name, uid_t uid, gid_t gid,
                                           const QString& home);

// Writes an executable "pkexec" into folder (which then goes first in PATH) that records its
// arguments, one a line, in report and then runs them as pkexec would: the first one as the program,
// with nothing of the caller's environment but what environment holds, PKEXEC_UID=uid, a safe PATH,
// rootHome as HOME, in the root folder. Fails the running test when it cannot be written.
bool WriteStandInPkexec(const QString& folder, const QString& report, const QProcessEnvironment& environment,
                        uid_t uid, const QString& rootHome);

// The program as pkexec runs it for the user uid, while the object lives: PKEXEC_UID names that user
// (the test itself must run as root for it to count).
class TElevatedFor {
public:
    explicit TElevatedFor(uid_t uid);
    ~TElevatedFor();
    TElevatedFor(const TElevatedFor&) = delete;
    TElevatedFor& operator=(const TElevatedFor&) = delete;

private:
    QByteArray FSaved;
};

// Root as the user is, on the calling thread while the object lives: without the capability to write
// where the permissions say no, so that a folder of root's without write permission stays closed.
class TWithoutDacOverride {
public:
    TWithoutDacOverride();
    ~TWithoutDacOverride();
    TWithoutDacOverride(const TWithoutDacOverride&) = delete;
    TWithoutDacOverride& operator=(const TWithoutDacOverride&) = delete;

private:
    struct TSaved;
    std::unique_ptr<TSaved> FSaved;
};
