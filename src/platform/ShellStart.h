#pragma once
// The shell's two ways of starting a program with its parameters: "open" with the user's own rights,
// "runas" with administrative rights once the user has confirmed them (through pkexec). Every
// argument reaches the program as one argv element; no shell reads them.

#include <QString>
#include <QStringList>
#include <functional>

inline const QString ShellVerbOpen = QStringLiteral("open");
inline const QString ShellVerbRunAs = QStringLiteral("runas");

struct TShellStartRequest {
    QString Verb;          // ShellVerbOpen or ShellVerbRunAs
    QString File;          // absolute path of the program
    QStringList Arguments; // each one argv element
    QString WorkingFolder;
};

// Starts the program detached and does not wait for it. "runas" has pkexec run the program itself,
// by its path without links, and only a program that ProgramOnlyRootCanChange accepts: what runs as
// root must be no file the user could change meanwhile. pkexec gives it root's clean environment and
// drops the working folder; the elevated program finds the user's folders by the account that
// PKEXEC_UID names (InvokingUser). "open" in a program that pkexec runs for a user starts the program
// as that user again, in the user's session: with pkexec's environment (the display it kept), the
// user's HOME, USER and LOGNAME, and the user's runtime folder /run/user/UID and the session bus there
// when they are the user's. True when the program (for "runas": pkexec) has been started; an unknown verb
// starts nothing.
bool ShellStart(const TShellStartRequest& request);

// The program's path without links when only root can change it: a regular executable file of
// root's that nobody else may write, in folders of root's that nobody else may write into (or that
// let nobody rename root's entries); empty otherwise.
QString ProgramOnlyRootCanChange(const QString& path);

// "open" of a program from the file open at imageFd, so that what runs is exactly the bytes that
// were checked through that descriptor, whatever stands at request.File by now (request.File is only
// the program's argv[0]). Detached, with the user's own rights as for ShellStart; true once the
// program runs.
bool ShellStartImage(int imageFd, const TShellStartRequest& request);

// Test seam: while set, every start (of both kinds) is handed to the handler instead, and its answer
// returned.
void SetShellStartHandler(std::function<bool(const TShellStartRequest&)> handler);

// Test seam: the folder that holds each user's runtime folder by uid instead of /run/user; empty
// restores it.
void SetUserRuntimeFolders(const QString& folder);
