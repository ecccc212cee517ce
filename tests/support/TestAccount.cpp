/*
 * Builds what a root test needs to run a program the way pkexec does. It writes a passwd and group
 * pair that nss_wrapper serves through LD_PRELOAD, and a shell script that stands in for pkexec:
 * the script records its arguments, then re-runs them with only a chosen environment. The
 * environment TestAccountEnvironment returns can be handed to WriteStandInPkexec, so the started
 * program sees the test's accounts. TElevatedFor sets PKEXEC_UID for its lifetime, and
 * TWithoutDacOverride drops CAP_DAC_OVERRIDE for its lifetime; each restores what it saved.
 */
#include "TestAccount.h"

#include "TestFiles.h"

#include <QFile>

#include <linux/capability.h>
#include <pwd.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

// A value as one word of a POSIX shell.
QByteArray ShellQuoted(const QString& value) {
    QByteArray bytes = value.toLocal8Bit();
    // Each embedded quote becomes close-quote, escaped quote, reopen, so it's gives 'it'\''s',
    // which the shell reads back as one unexpanded word.
    bytes.replace('\'', "'\\''");
    return '\'' + bytes + '\'';
}

} // namespace

bool TestAccountsAvailable() {
    // An empty configured path means no wrapper, and so does a path whose file is absent.
    return !QStringLiteral(ORDVIK_NSS_WRAPPER).isEmpty() && QFile::exists(QStringLiteral(ORDVIK_NSS_WRAPPER));
}

std::string ElevatedRunUnavailable() {
    // Checked in order, so the first requirement that fails is the one reported; an empty string
    // means all three hold.
    if (::geteuid() != 0)
        return "needs root, as under pkexec";
    if (!TestAccountsAvailable())
        return "nss_wrapper is not installed";
    return ::getpwnam("nobody") ? std::string() : "no user nobody here";
}

QProcessEnvironment TestAccountEnvironment(const QString& folder, const QString& name, uid_t uid, gid_t gid,
                                           const QString& home) {
    const QString passwd = folder + QStringLiteral("/passwd");
    const QString group = folder + QStringLiteral("/group");
    const QByteArray user = name.toLocal8Bit();
    // Fields are name:password:uid:gid:gecos:home:shell; name nobody, uid 65534, gid 65534, home
    // /t/h gives nobody:x:65534:65534:nobody:/t/h:/bin/sh, after a root line so uid 0 still
    // resolves.
    WriteFileBytes(passwd, "root:x:0:0:root:/root:/bin/sh\n" + user + ":x:" + QByteArray::number(uid) + ':' +
                               QByteArray::number(gid) + ':' + user + ':' + home.toLocal8Bit() +
                               ":/bin/sh\n");
    WriteFileBytes(group, "root:x:0:\n" + user + ":x:" + QByteArray::number(gid) + ":\n");
    QProcessEnvironment environment;
    // LD_PRELOAD puts the wrapper in front of the C library's account lookups in the started
    // program; the two file variables tell it what to read.
    environment.insert(QStringLiteral("LD_PRELOAD"), QStringLiteral(ORDVIK_NSS_WRAPPER));
    environment.insert(QStringLiteral("NSS_WRAPPER_PASSWD"), passwd);
    environment.insert(QStringLiteral("NSS_WRAPPER_GROUP"), group);
    // Host names go to the C library, which nss_wrapper would load with RTLD_DEEPBIND, which the
    // sanitizers' runtime refuses.
    environment.insert(QStringLiteral("NSS_WRAPPER_DISABLE_DEEPBIND"), QStringLiteral("1"));
    return environment;
}

bool WriteStandInPkexec(const QString& folder, const QString& report, const QProcessEnvironment& environment,
                        uid_t uid, const QString& rootHome) {
    // The report goes to report.part and is then renamed, so a reader polling for report never
    // sees it half written; env -i drops everything inherited, keeping only the fixed variables,
    // the quoted pairs and the original arguments.
    QByteArray script = "#!/bin/sh\nprintf '%s\\n' \"$@\" > " + ShellQuoted(report) + ".part\nmv " +
                        ShellQuoted(report) + ".part " + ShellQuoted(report) +
                        "\ncd / || exit 1\nexec /usr/bin/env -i PKEXEC_UID=" + QByteArray::number(uid) +
                        " PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=" + ShellQuoted(rootHome);
    for (const QString& key : environment.keys())
        script += ' ' + ShellQuoted(key + u'=' + environment.value(key));
    script += " \"$@\"\n";
    const QString pkexec = folder + QStringLiteral("/pkexec");
    WriteFileBytes(pkexec, script);
    // Owner-only read, write and execute; the result tells whether the mode was set.
    return QFile::setPermissions(pkexec, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
}

// qgetenv gives a null array for an unset variable, which lets the destructor tell unset from set
// but empty.
TElevatedFor::TElevatedFor(uid_t uid) : FSaved(qgetenv("PKEXEC_UID")) {
    qputenv("PKEXEC_UID", QByteArray::number(uid));
}

TElevatedFor::~TElevatedFor() {
    if (FSaved.isNull())
        qunsetenv("PKEXEC_UID");
    else
        qputenv("PKEXEC_UID", FSaved);
}

struct TWithoutDacOverride::TSaved {
    // Version 3 takes two data words, capabilities 0 to 31 and 32 to 63; pid 0 means the calling
    // thread.
    __user_cap_header_struct Header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct Data[2]{};
    bool Reduced = false;
};

TWithoutDacOverride::TWithoutDacOverride() : FSaved(std::make_unique<TSaved>()) {
    // If the sets can't be read, Reduced stays false and the destructor leaves everything alone.
    if (::syscall(SYS_capget, &FSaved->Header, FSaved->Data) != 0)
        return;
    __user_cap_data_struct reduced[2] = {FSaved->Data[0], FSaved->Data[1]};
    // CAP_DAC_OVERRIDE is below 32, so it sits in the first word; only the effective set is
    // cleared, and the permitted set keeps it so the saved sets can be put back.
    reduced[0].effective &= ~(1u << CAP_DAC_OVERRIDE);
    FSaved->Reduced = ::syscall(SYS_capset, &FSaved->Header, reduced) == 0;
}

TWithoutDacOverride::~TWithoutDacOverride() {
    if (FSaved->Reduced)
        ::syscall(SYS_capset, &FSaved->Header, FSaved->Data);
}
