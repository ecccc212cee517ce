/*
 * Tests TDataProtection, which turns secret strings into marked, unreadable text and back using a
 * 32-byte key. The key is kept either in a Secret Service on the session bus or in a file under
 * the XDG data folder. The base fixture points the data folder at a temporary directory and clears
 * the bus variables, so the key goes to a file. SecretServiceTest runs a private dbus-daemon with
 * gnome-keyring-daemon and points the process at it. The cases cover round trips, the key file's
 * place and permissions, rejection of damaged values and foreign keys, reading without creating a
 * key, and falls back to the file.
 */
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QThread>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include "platform/DataProtection.h"

#pragma push_macro("signals")
#undef signals
#include <gio/gio.h>
#pragma pop_macro("signals")

namespace {
// Returns only the permission bits, e.g. 0600, or -1 when stat fails, so a missing path never
// matches an expected mode.
int Mode(const QString& path) {
    struct stat st {};
    return ::stat(QFile::encodeName(path).constData(), &st) == 0 ? int(st.st_mode & 0777) : -1;
}

// The ASSERT leaves only this helper, not the calling test; the count of bytes written is not
// checked.
void WriteBytes(const QString& path, const QByteArray& bytes) {
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(bytes);
}

// Every case gets its own key folder and no session bus unless it starts one.
class DataProtectionTest : public ::testing::Test {
protected:
    // These environment changes are process-wide. Running them in each SetUp keeps one test's bus
    // or data folder from reaching the next.
    void SetUp() override {
        ASSERT_TRUE(FData.isValid());
        qputenv("XDG_DATA_HOME", QFile::encodeName(FData.path()));
        qunsetenv("DBUS_SESSION_BUS_ADDRESS");
        qunsetenv("XDG_RUNTIME_DIR");
    }
    // Builds the expected path on its own, so that the test can compare it with KeyFilePath.
    QString KeyFile() const { return FData.path() + QStringLiteral("/Ordvik/key"); }

    QTemporaryDir FData;
};

TEST_F(DataProtectionTest, FileStoreRoundTrip) {
    // Non-ASCII letters and quote, equals and semicolon characters check that the text survives
    // the round trip unchanged.
    const QString secret = QStringLiteral("Пароль 1234 \"'=;");
    QString stored;
    {
        TDataProtection protection;
        const auto first = protection.Protect(secret);
        ASSERT_TRUE(first.has_value()) << protection.LastError().toStdString();
        stored = *first;
        EXPECT_EQ(protection.KeyStore(), TDataProtection::TKeyStore::File);
        EXPECT_TRUE(TDataProtection::IsProtected(stored));
        EXPECT_FALSE(stored.contains(QStringLiteral("1234")));
        // a fresh nonce every time
        EXPECT_NE(*protection.Protect(secret), stored);
    }
    // The key must be exactly 32 bytes, readable only by its owner, in an owner-only folder, with
    // no other file beside it.
    EXPECT_EQ(TDataProtection::KeyFilePath(), KeyFile());
    EXPECT_EQ(QFileInfo(KeyFile()).size(), 32);
    EXPECT_EQ(Mode(KeyFile()), 0600);
    EXPECT_EQ(Mode(QFileInfo(KeyFile()).absolutePath()), 0700);
    EXPECT_EQ(QDir(QFileInfo(KeyFile()).absolutePath()).entryList(QDir::Files).size(),
              1); // no temporary left

    // A new object with no shared state must read the key back from the file and decrypt the
    // stored text. An empty input protects to an empty string.
    TDataProtection later;
    const auto plain = later.Unprotect(stored);
    ASSERT_TRUE(plain.has_value()) << later.LastError().toStdString();
    EXPECT_EQ(*plain, secret);
    EXPECT_EQ(*later.Protect(QString()), QString());
}

// With XDG_DATA_HOME unset, the key path falls back to HOME/.local/share.
TEST_F(DataProtectionTest, HomeFallbackWithoutXdgDataHome) {
    qunsetenv("XDG_DATA_HOME");
    EXPECT_EQ(TDataProtection::KeyFilePath(),
              qEnvironmentVariable("HOME") + QStringLiteral("/.local/share/Ordvik/key"));
}

TEST_F(DataProtectionTest, DamagedValuesAndForeignKeyGiveNothing) {
    TDataProtection protection;
    const QString stored = *protection.Protect(QStringLiteral("secret"));
    const QString body = stored.mid(TDataProtection::ProtectedMarker.size());
    QString flipped = stored;
    // Swaps the character between A and B, so the value always changes whatever character was
    // there.
    flipped[flipped.size() - 5] = flipped[flipped.size() - 5] == u'A' ? u'B' : u'A';
    const struct {
        const char* name;
        QString value;
    } cases[] = {
        {"flipped character", flipped},
        {"cut short", stored.left(stored.size() - 8)},
        {"not base64", TDataProtection::ProtectedMarker.toString() + QStringLiteral("%%%")},
        {"marker only", TDataProtection::ProtectedMarker.toString()},
        {"no marker", body},
        {"empty", QString()},
    };
    // Each damaged value must give no plaintext and a non-empty error, and the error must never
    // echo the protected text.
    for (const auto& c : cases) {
        TDataProtection reader;
        const auto plain = reader.Unprotect(c.value);
        EXPECT_FALSE(plain.has_value()) << c.name;
        EXPECT_FALSE(reader.LastError().isEmpty()) << c.name;
        EXPECT_FALSE(reader.LastError().contains(QStringLiteral("secret"))) << c.name;
    }

    // Another user's key: same stored text, different key.
    QByteArray other(32, '\x5A');
    WriteBytes(KeyFile(), other);
    TDataProtection foreign;
    EXPECT_FALSE(foreign.Unprotect(stored).has_value());
}

// Reading with no key present must fail without writing a key file and must leave the store at
// None.
TEST_F(DataProtectionTest, UnprotectNeverCreatesAKey) {
    TDataProtection protection;
    EXPECT_FALSE(
        protection.Unprotect(TDataProtection::ProtectedMarker.toString() + QString(40, u'A')).has_value());
    EXPECT_FALSE(QFile::exists(KeyFile()));
    EXPECT_EQ(protection.KeyStore(), TDataProtection::TKeyStore::None);
}

// A 5-byte key file is not a valid key. Protect replaces it with a 32-byte one, and a new object
// can decrypt with that key.
TEST_F(DataProtectionTest, DamagedKeyFileIsReplaced) {
    QDir().mkpath(QFileInfo(KeyFile()).absolutePath());
    WriteBytes(KeyFile(), "short");
    TDataProtection protection;
    const auto stored = protection.Protect(QStringLiteral("x"));
    ASSERT_TRUE(stored.has_value()) << protection.LastError().toStdString();
    EXPECT_EQ(QFileInfo(KeyFile()).size(), 32);
    EXPECT_EQ(*TDataProtection().Unprotect(*stored), QStringLiteral("x"));
}

TEST_F(DataProtectionTest, NoPlaceForTheKeyFails) {
    // The key folder's parent is a regular file, and no Secret Service runs.
    WriteBytes(FData.path() + QStringLiteral("/file"), "x");
    // The data folder is a regular file, so no key folder can be made beneath it.
    qputenv("XDG_DATA_HOME", QFile::encodeName(FData.path() + QStringLiteral("/file")));
    TDataProtection protection;
    EXPECT_FALSE(protection.Protect(QStringLiteral("secret")).has_value());
    EXPECT_FALSE(protection.LastError().isEmpty());
}

TEST_F(DataProtectionTest, DeadSessionBusFallsBackToFile) {
    // A socket path inside the temporary folder that nothing listens on.
    qputenv("DBUS_SESSION_BUS_ADDRESS",
            QFile::encodeName(QStringLiteral("unix:path=") + FData.path() + QStringLiteral("/no-bus")));
    TDataProtection protection;
    ASSERT_TRUE(protection.Protect(QStringLiteral("secret")).has_value())
        << protection.LastError().toStdString();
    EXPECT_EQ(protection.KeyStore(), TDataProtection::TKeyStore::File);
    EXPECT_TRUE(QFile::exists(KeyFile()));
}

// A private session bus (no service activation) with gnome-keyring's Secret Service on it.
class SecretServiceTest : public DataProtectionTest {
protected:
    // Skips when the keyring daemon is missing. The runtime folder is made owner-only, and the bus
    // listens on a socket inside it.
    void SetUp() override {
        DataProtectionTest::SetUp();
        if (QStandardPaths::findExecutable(QStringLiteral("gnome-keyring-daemon")).isEmpty())
            GTEST_SKIP() << "gnome-keyring-daemon is not installed";
        ASSERT_TRUE(FRun.isValid());
        ::chmod(QFile::encodeName(FRun.path()).constData(), 0700);
        const QString config = FRun.path() + QStringLiteral("/bus.conf");
        WriteBytes(config,
                   QStringLiteral(
                       "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\""
                       " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">"
                       "<busconfig><type>session</type><listen>unix:path=%1/bus</listen><auth>EXTERNAL</auth>"
                       "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
                       "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>")
                       .arg(FRun.path())
                       .toUtf8());
        FBus.start(QStringLiteral("dbus-daemon"),
                   {QStringLiteral("--config-file=") + config, QStringLiteral("--nofork"),
                    QStringLiteral("--print-address=1")});
        ASSERT_TRUE(FBus.waitForStarted(10000));
        QByteArray address;
        // Reads the bus's standard output for up to about 10 s, in steps of 100 ms, until the
        // address line is complete.
        for (int i = 0; i < 100 && !address.contains('\n'); ++i) {
            FBus.waitForReadyRead(100);
            address += FBus.readAllStandardOutput();
        }
        FAddress = address.trimmed();
        ASSERT_FALSE(FAddress.isEmpty());

        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), QString::fromUtf8(FAddress));
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), FRun.path());
        // A separate data folder keeps the keyring's own files out of the folder where the test
        // looks for a key file.
        env.insert(QStringLiteral("XDG_DATA_HOME"), FRun.path() + QStringLiteral("/keyring-data"));
        FKeyring.setProcessEnvironment(env);
        FKeyring.start(QStringLiteral("gnome-keyring-daemon"),
                       {QStringLiteral("--foreground"), QStringLiteral("--unlock"),
                        QStringLiteral("--components=secrets")});
        ASSERT_TRUE(FKeyring.waitForStarted(10000));
        FKeyring.write("x"); // the login keyring's password, read up to the end of input
        FKeyring.waitForBytesWritten(10000);
        // Closing the channel ends the keyring's input, so it stops reading the password.
        FKeyring.closeWriteChannel();
        ASSERT_TRUE(WaitForSecretService())
            << "the keyring did not appear on the private bus: "
            << FKeyring.readAllStandardError().toStdString() << FBus.readAllStandardError().toStdString();
        // The process switches to the private bus only once the secrets service owns its name
        // there.
        qputenv("DBUS_SESSION_BUS_ADDRESS", FAddress);
    }
    // Continues each process in case the test left it stopped, then kills it and waits up to 10 s.
    void TearDown() override {
        qunsetenv("DBUS_SESSION_BUS_ADDRESS");
        for (QProcess* p : {&FKeyring, &FBus}) {
            if (p->state() != QProcess::NotRunning) {
                ::kill(pid_t(p->processId()), SIGCONT);
                p->kill();
                p->waitForFinished(10000);
            }
        }
    }
    // Opens its own GDBus connection to the private bus and polls NameHasOwner for the secrets
    // name every 50 ms. It stops when the name is owned, when the keyring exits, or after 20 s; a
    // failed call counts as not owned.
    bool WaitForSecretService() {
        GError* error = nullptr;
        GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
            FAddress.constData(),
            GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                 G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &error);
        if (!bus) {
            ADD_FAILURE() << error->message;
            g_error_free(error);
            return false;
        }
        bool owned = false;
        QElapsedTimer waited;
        waited.start();
        while (!owned && FKeyring.state() == QProcess::Running && waited.elapsed() < 20000) {
            GVariant* reply = g_dbus_connection_call_sync(
                bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
                g_variant_new("(s)", "org.freedesktop.secrets"), G_VARIANT_TYPE("(b)"),
                G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
            if (reply) {
                gboolean has = FALSE;
                g_variant_get(reply, "(b)", &has);
                g_variant_unref(reply);
                owned = has;
            }
            if (!owned)
                QThread::msleep(50);
        }
        g_object_unref(bus);
        return owned;
    }

    QTemporaryDir FRun;
    QProcess FBus;
    QProcess FKeyring;
    QByteArray FAddress;
};

// One case, because a process keeps its first session bus connection for good.
TEST_F(SecretServiceTest, KeyLivesInTheKeyringAndAStuckKeyringIsNotWaitedFor) {
    // First, with the keyring running: the key must go there, and no key file may appear.
    QString stored;
    {
        TDataProtection protection;
        const auto first = protection.Protect(QStringLiteral("ПИН 0000"));
        ASSERT_TRUE(first.has_value()) << protection.LastError().toStdString();
        stored = *first;
        EXPECT_EQ(protection.KeyStore(), TDataProtection::TKeyStore::SecretService);
    }
    EXPECT_FALSE(QFile::exists(KeyFile()));
    {
        TDataProtection later;
        const auto plain = later.Unprotect(stored);
        ASSERT_TRUE(plain.has_value()) << later.LastError().toStdString();
        EXPECT_EQ(*plain, QStringLiteral("ПИН 0000"));
        EXPECT_EQ(later.KeyStore(), TDataProtection::TKeyStore::SecretService);
    }

    // A keyring that takes the call and never answers.
    ASSERT_EQ(::kill(pid_t(FKeyring.processId()), SIGSTOP), 0);
    // With the keyring stopped, Protect must fall back to the file, and only after about
    // SecretServiceTimeoutMs has passed, allowing 100 ms of slack.
    QElapsedTimer clock;
    clock.start();
    TDataProtection protection;
    const auto again = protection.Protect(QStringLiteral("secret"));
    ASSERT_TRUE(again.has_value()) << protection.LastError().toStdString();
    EXPECT_EQ(protection.KeyStore(), TDataProtection::TKeyStore::File);
    EXPECT_TRUE(QFile::exists(KeyFile()));
    EXPECT_GE(clock.elapsed(), TDataProtection::SecretServiceTimeoutMs - 100);
    // Bounded by the time-out and the grace after the cancel, far below what a hang would take.
    EXPECT_LT(clock.elapsed(), 30000);
}
} // namespace
