#pragma once
// Per-user protection of the passwords kept in the settings file.

#include <QString>
#include <QStringView>
#include <array>
#include <optional>

// AES-256-GCM under a random per-user key. The key lives in the desktop's Secret Service when one
// answers in time, otherwise in a file that only the user can read. An object looks the key up once,
// on first use, and wipes it when destroyed.
class TDataProtection {
public:
    enum class TKeyStore { None, SecretService, File };

    // Starts every protected value; no older stored form (plain text, hexadecimal digits) has it.
    static constexpr QStringView ProtectedMarker = u"ODP1:";
    // Longest wait for each exchange with the Secret Service.
    static constexpr int SecretServiceTimeoutMs = 2000;

    TDataProtection() = default;
    ~TDataProtection();
    TDataProtection(const TDataProtection&) = delete;
    TDataProtection& operator=(const TDataProtection&) = delete;

    static bool IsProtected(const QString& stored) { return stored.startsWith(ProtectedMarker); }
    // "Ordvik/key" in UserDataFolder(): $XDG_DATA_HOME/Ordvik/key, or ~/.local/share/Ordvik/key (by
    // the account's home while the program runs elevated for a user); empty when none can be named.
    static QString KeyFilePath();

    // The protected form of plain; an empty text stays empty. No value when no key can be had.
    std::optional<QString> Protect(const QString& plain);
    // The text inside a protected value; no value when it cannot be turned back (a key of another
    // user, a damaged value, no key at all). Never creates a key.
    std::optional<QString> Unprotect(const QString& stored);
    // Why the last call gave no value, for the log; it never holds a secret.
    const QString& LastError() const { return FLastError; }
    // Where the key was found or put; None until a key was had.
    TKeyStore KeyStore() const { return FKeyStore; }

private:
    bool HaveKey(bool create);

    std::array<unsigned char, 32> FKey{};
    TKeyStore FKeyStore = TKeyStore::None;
    bool FSecretServiceTried = false;
    bool FSecretServiceAnswers = false;
    QString FLastError;
};
