/*
 * Reads and writes the program's settings file through TIniFile in either of two layouts of
 * section and key names: the current one, recognised by its "Common" section, or an older one
 * whose names differ and which has no certificate keys. LoadSettings picks the layout from the
 * file and fills TOptions and TWindowPlacement. SaveSettings always writes the current layout in
 * one update and then erases the older sections. Passwords pass through TDataProtection. One that
 * cannot be turned back travels as its stored text in a Kept field from the load to the next save,
 * so the save does not wipe it. The early readers and ReadProxySettings open the file on their own
 * for a few values, before or without a full load.
 */
#include "core/Settings.h"

#include <algorithm>
#include <openssl/crypto.h>

#include "core/IniFile.h"
#include "core/Log.h"
#include "platform/DataProtection.h"

namespace {
// Section and key names of one layout of the file.
struct TLayout {
    // Field order matters: CurrentLayout and OlderLayout fill this struct by position, so a field
    // added here needs its name at the same place in both.
    QString Common, Options, Proxy;
    QString WinStatus, WinX, WinY, WinWidth, WinHeight, AutoConfig;
    QString Logo, CheckUpdate, QuitWithoutConfirmation, Log, ClearHistoryAtStart, ClearHistoryAtSynch,
        NotNotifyAgain, Days, HelpFile, UrlVersion, UrlServer, TimeoutNotify, TimeoutUpdate, TimeoutPopup;
    QString CertID, CertPass; // empty in the older layout, which has no certificate keys
    QString ProxyAddr, ProxyPort, ProxyUser, ProxyPass;
};

// The names the file is written with; SaveSettings writes only these.
TLayout CurrentLayout() {
    return {QStringLiteral("Common"),
            QStringLiteral("Options"),
            QStringLiteral("Proxy"),
            QStringLiteral("WinStatus"),
            QStringLiteral("WinX"),
            QStringLiteral("WinY"),
            QStringLiteral("WinWidth"),
            QStringLiteral("WinHeight"),
            QStringLiteral("AutoConfig"),
            QStringLiteral("Logo"),
            QStringLiteral("CheckUpdate"),
            QStringLiteral("QuitWithoutConfirmation"),
            QStringLiteral("Log"),
            QStringLiteral("ClearHistoryAtStart"),
            QStringLiteral("ClearHistoryAtSynch"),
            QStringLiteral("NotNotifyAgain"),
            QStringLiteral("Days"),
            QStringLiteral("HelpFile"),
            QStringLiteral("UrlVersion"),
            QStringLiteral("UrlServer"),
            QStringLiteral("TimeoutNotify"),
            QStringLiteral("TimeoutUpdate"),
            QStringLiteral("TimeoutPopup"),
            QStringLiteral("CertID"),
            QStringLiteral("CertPass"),
            QStringLiteral("ProxyAddr"),
            QStringLiteral("ProxyPort"),
            QStringLiteral("ProxyUser"),
            QStringLiteral("ProxyPass")};
}

// Names of the older layout, kept so such a file is still read and its sections can be found and
// erased; the two empty strings fill the certificate fields.
TLayout OlderLayout() {
    return {QStringLiteral("Общие параметры"),
            QStringLiteral("Настройки"),
            QStringLiteral("Содинение"),
            QStringLiteral("Статус главного окна"),
            QStringLiteral("Позиция по X главного окна"),
            QStringLiteral("Позиция по Y главного окна"),
            QStringLiteral("Ширина главного окна"),
            QStringLiteral("Высота главного окна"),
            QStringLiteral("Автоконфигурация"),
            QStringLiteral("Показывать логотип при старте программы"),
            QStringLiteral("Проверка обновлений программы"),
            QStringLiteral("Выход из программы без подтверждения"),
            QStringLiteral("Лог работы программы"),
            QStringLiteral("Очищать историю уведомлений при запуске программы"),
            QStringLiteral("Очищать историю уведомлений после синхронизации с сервером"),
            QStringLiteral("Не уведомлять повторно"),
            QStringLiteral("Количество дней"),
            QStringLiteral("Файл справки"),
            QStringLiteral("Адрес расположение версий программы"),
            QStringLiteral("Адрес сервера уведомлений"),
            QStringLiteral("Интервал опроса сервера уведомлений"),
            QStringLiteral("Интервал проверки обновлений"),
            QStringLiteral("Время отображения всплывающих уведомлений"),
            QString(),
            QString(),
            QStringLiteral("Адрес прокси сервера"),
            QStringLiteral("Порт прокси сервера"),
            QStringLiteral("Пользователь прокси сервера"),
            QStringLiteral("Пароль прокси сервера")};
}

// A password as stored: the protected form, or the form an earlier version left (plain text, or for
// the PIN the scrambled digits). A protected form that cannot be turned back reads as empty and goes
// to kept, so that the save does not wipe it.
QString StoredPassword(const TIniFile& ini, const QString& section, const QString& key,
                       TDataProtection& protection, bool olderFormScrambled, QString& kept) {
    // Cleared first, so kept holds text only when this read found a protected form it could not
    // turn back.
    kept.clear();
    const QString stored = ini.ReadString(section, key, QString());
    if (stored.isEmpty())
        return {};
    // Anything not recognised as protected is an earlier form: for CertPass (olderFormScrambled
    // true) it goes through UnscramblePin, while the proxy password is taken as it stands.
    if (!TDataProtection::IsProtected(stored))
        return olderFormScrambled ? UnscramblePin(stored) : stored;
    if (auto plain = protection.Unprotect(stored))
        return *plain;
    LogMessage(QStringLiteral("Сохранённый пароль %1 не восстановлен: %2. Пароль считается пустым, в файле "
                              "настроек он остаётся прежним.")
                   .arg(key, protection.LastError()));
    // Handed back through kept (CertPassKept or ProxyPassKept); WritePassword writes it back
    // unchanged when the password is still empty at the save.
    kept = stored;
    return {};
}

// An empty password with a kept stored text writes that text back. A password that cannot be
// protected is not written, so the file keeps what it had; where only the older section held it
// (about to be erased), its stored text moves to the new key as it was.
void WritePassword(TIniFile& ini, const QString& section, const QString& key, const QString& plain,
                   const QString& kept, TDataProtection& protection, const QString& olderSection,
                   const QString& olderKey) {
    // The password was not recovered at load and is still empty, so its stored text goes back as
    // it was; a newly typed password makes plain non-empty and is protected below instead.
    if (plain.isEmpty() && !kept.isEmpty()) {
        ini.WriteString(section, key, kept);
        return;
    }
    if (const auto stored = protection.Protect(plain)) {
        ini.WriteString(section, key, *stored);
        return;
    }
    const QString why = protection.LastError();
    // With no older key, as for CertPass, which the older layout lacks, there is nothing to move.
    const QString older = olderKey.isEmpty() ? QString() : ini.ReadString(olderSection, olderKey, QString());
    // Only when the current key is still empty: a stored text it already holds stays. The older
    // text is copied here because SaveSettings erases the older section after this call.
    if (ini.ReadString(section, key, QString()).isEmpty() && !older.isEmpty()) {
        ini.WriteString(section, key, older);
        LogMessage(QStringLiteral("Пароль %1 не защищён: %2. Он перенесён из раздела %3 в прежнем виде.")
                       .arg(key, why, olderSection));
        return;
    }
    // Nothing is written, so the key keeps whatever the file already had for it.
    LogMessage(QStringLiteral("Пароль %1 не сохранён: %2.").arg(key, why));
}

// Shared by LoadSettings and ReadProxySettings, so both read the four proxy fields the same way;
// StoredPassword sets ProxyPassKept.
void ReadProxy(const TIniFile& ini, const TLayout& l, TOptions& options, TDataProtection& protection) {
    options.ProxyAddr = ini.ReadString(l.Proxy, l.ProxyAddr, QString());
    options.ProxyPort = ini.ReadInteger(l.Proxy, l.ProxyPort, OptionDefaults::ProxyPort);
    options.ProxyUser = ini.ReadString(l.Proxy, l.ProxyUser, QString());
    options.ProxyPass = StoredPassword(ini, l.Proxy, l.ProxyPass, protection, false, options.ProxyPassKept);
}

// Tells the layouts apart by the "Options" section, not by "Common" as LoadSettings does; a
// missing key gives true.
bool ReadEarlyFlag(const QString& settingsFile, const QString& key, const QString& olderKey) {
    const TIniFile ini(settingsFile);
    if (ini.SectionExists(QStringLiteral("Options")))
        return ini.ReadBool(QStringLiteral("Options"), key, true);
    return ini.ReadBool(QStringLiteral("Настройки"), olderKey, true);
}

// The value of one hexadecimal digit in either case, or -1 for any other character; UnscramblePin
// turns a pair containing a -1 into 0.
int HexDigit(QChar c) {
    const char16_t u = c.unicode();
    if (u >= u'0' && u <= u'9')
        return u - u'0';
    if (u >= u'a' && u <= u'f')
        return u - u'a' + 10;
    if (u >= u'A' && u <= u'F')
        return u - u'A' + 10;
    return -1;
}
} // namespace

QString SettingsFilePath() {
    return WorkFile(ExeFileNameWithExt(QStringLiteral(".ini")));
}

void LoadSettings(const QString& settingsFile, TOptions& options, TWindowPlacement& placement) {
    const TIniFile ini(settingsFile);
    if (!ini.ReadRefusal().isEmpty())
        LogMessage(ini.ReadRefusal());
    // The file counts as current when it has a "Common" section; otherwise every key is looked up
    // under its older name.
    const bool current = ini.SectionExists(QStringLiteral("Common"));
    const TLayout l = current ? CurrentLayout() : OlderLayout();

    // Each default is the value placement already holds, so a missing key leaves the window's
    // current bounds.
    placement.Left = ini.ReadInteger(l.Common, l.WinX, placement.Left);
    placement.Top = ini.ReadInteger(l.Common, l.WinY, placement.Top);
    placement.Width = ini.ReadInteger(l.Common, l.WinWidth, placement.Width);
    placement.Height = ini.ReadInteger(l.Common, l.WinHeight, placement.Height);
    const int state = ini.ReadInteger(l.Common, l.WinStatus, WindowStateNormal);
    // Only 0, 1 and 2 are kept; for example, a stored 5 or -1 becomes WindowStateNormal.
    placement.State = state >= WindowStateNormal && state <= WindowStateMaximized ? state : WindowStateNormal;

    options.AutoConfig = ini.ReadInteger(l.Common, l.AutoConfig, OptionDefaults::AutoConfig);
    options.Logo = ini.ReadBool(l.Options, l.Logo, OptionDefaults::Logo);
    options.CheckUpdate = ini.ReadBool(l.Options, l.CheckUpdate, OptionDefaults::CheckUpdate);
    options.QuitWithoutConfirmation =
        ini.ReadBool(l.Options, l.QuitWithoutConfirmation, OptionDefaults::QuitWithoutConfirmation);
    options.Log = ini.ReadBool(l.Options, l.Log, OptionDefaults::Log);
    options.ClearHistoryAtStart =
        ini.ReadBool(l.Options, l.ClearHistoryAtStart, OptionDefaults::ClearHistoryAtStart);
    options.ClearHistoryAtSynch =
        ini.ReadBool(l.Options, l.ClearHistoryAtSynch, OptionDefaults::ClearHistoryAtSynch);
    options.NotNotifyAgain = ini.ReadBool(l.Options, l.NotNotifyAgain, OptionDefaults::NotNotifyAgain);
    options.Days = ini.ReadInteger(l.Options, l.Days, OptionDefaults::Days);
    options.HelpFile = ini.ReadString(l.Options, l.HelpFile, ExeFileNameWithExt(QStringLiteral(".doc")));
    options.UrlVersion = ini.ReadString(l.Options, l.UrlVersion, QString());
    options.UrlServer = ini.ReadString(l.Options, l.UrlServer, QString());
    // Raised to the minimum, so a stored 0 becomes OptionDefaults::TimeoutNotifyMin; there is no
    // upper bound, and TimeoutPopup below gets no floor at all.
    options.TimeoutNotify =
        std::max(ini.ReadInteger(l.Options, l.TimeoutNotify, OptionDefaults::TimeoutNotify),
                 OptionDefaults::TimeoutNotifyMin);
    options.TimeoutUpdate =
        std::max(ini.ReadInteger(l.Options, l.TimeoutUpdate, OptionDefaults::TimeoutUpdate),
                 OptionDefaults::TimeoutUpdateMin);
    options.TimeoutPopup = ini.ReadInteger(l.Options, l.TimeoutPopup, OptionDefaults::TimeoutPopup);

    TDataProtection protection;
    if (current) {
        options.CertID = ini.ReadString(l.Options, l.CertID, QString());
        options.CertPass = StoredPassword(ini, l.Options, l.CertPass, protection, true, options.CertPassKept);
    } else {
        options.CertID.clear();
        options.CertPass.clear();
        options.CertPassKept.clear();
    }
    ReadProxy(ini, l, options, protection);
}

void SaveSettings(const QString& settingsFile, const TOptions& options, const TWindowPlacement& placement) {
    TIniFile ini(settingsFile);
    // Always the current layout; older is needed only to find the older proxy password key and the
    // sections to erase.
    const TLayout l = CurrentLayout();
    const TLayout older = OlderLayout();
    TDataProtection protection;
    // One write of the whole file: a crash or a full disk never leaves it half old and half new.
    ini.BeginUpdate();

    ini.WriteInteger(l.Common, l.WinStatus, placement.State);
    // While maximised the bounds are not written, so the maximised size does not replace the
    // stored bounds.
    if (placement.State != WindowStateMaximized) {
        ini.WriteInteger(l.Common, l.WinX, placement.Left);
        ini.WriteInteger(l.Common, l.WinY, placement.Top);
        ini.WriteInteger(l.Common, l.WinWidth, placement.Width);
        ini.WriteInteger(l.Common, l.WinHeight, placement.Height);
    }
    ini.WriteInteger(l.Common, l.AutoConfig, options.AutoConfig);

    ini.WriteBool(l.Options, l.Logo, options.Logo);
    ini.WriteBool(l.Options, l.CheckUpdate, options.CheckUpdate);
    ini.WriteBool(l.Options, l.QuitWithoutConfirmation, options.QuitWithoutConfirmation);
    ini.WriteBool(l.Options, l.Log, options.Log);
    ini.WriteBool(l.Options, l.ClearHistoryAtStart, options.ClearHistoryAtStart);
    ini.WriteBool(l.Options, l.ClearHistoryAtSynch, options.ClearHistoryAtSynch);
    ini.WriteBool(l.Options, l.NotNotifyAgain, options.NotNotifyAgain);
    ini.WriteInteger(l.Options, l.Days, options.Days);
    ini.WriteString(l.Options, l.HelpFile, options.HelpFile);
    ini.WriteString(l.Options, l.UrlVersion, options.UrlVersion);
    ini.WriteString(l.Options, l.UrlServer, options.UrlServer);
    ini.WriteInteger(l.Options, l.TimeoutNotify, options.TimeoutNotify);
    ini.WriteInteger(l.Options, l.TimeoutUpdate, options.TimeoutUpdate);
    ini.WriteInteger(l.Options, l.TimeoutPopup, options.TimeoutPopup);
    ini.WriteString(l.Options, l.CertID, options.CertID);
    // The passwords come before the erase below, because WritePassword may read a proxy password
    // that only the older section holds.
    WritePassword(ini, l.Options, l.CertPass, options.CertPass, options.CertPassKept, protection,
                  older.Options, older.CertPass);

    ini.WriteString(l.Proxy, l.ProxyAddr, options.ProxyAddr);
    ini.WriteInteger(l.Proxy, l.ProxyPort, options.ProxyPort);
    ini.WriteString(l.Proxy, l.ProxyUser, options.ProxyUser);
    WritePassword(ini, l.Proxy, l.ProxyPass, options.ProxyPass, options.ProxyPassKept, protection,
                  older.Proxy, older.ProxyPass);

    // Erased last, after every value that could be taken from them has been read.
    for (const QString& section : {older.Common, older.Options, older.Proxy}) {
        if (ini.SectionExists(section))
            ini.EraseSection(section);
    }
    // Nothing reaches the disk before this call, which writes the whole update at once.
    ini.UpdateFile();
}

QString TrayToggleCaption(int windowState) {
    return windowState == WindowStateMinimized ? QStringLiteral("Развернуть") : QStringLiteral("Свернуть");
}

bool ReadEarlyLog(const QString& settingsFile) {
    return ReadEarlyFlag(settingsFile, QStringLiteral("Log"), QStringLiteral("Лог работы программы"));
}

bool ReadEarlyLogo(const QString& settingsFile) {
    return ReadEarlyFlag(settingsFile, QStringLiteral("Logo"),
                         QStringLiteral("Показывать логотип при старте программы"));
}

QString ReadProxySettings(const QString& settingsFile, TOptions& options) {
    const TIniFile ini(settingsFile);
    // Detects the layout by the "Proxy" section, a different test from the "Common" of
    // LoadSettings and the "Options" of ReadEarlyFlag.
    const bool current = ini.SectionExists(QStringLiteral("Proxy"));
    TDataProtection protection;
    ReadProxy(ini, current ? CurrentLayout() : OlderLayout(), options, protection);
    // The refusal is returned to the caller rather than logged, unlike in LoadSettings.
    return ini.ReadRefusal();
}

// Each pair of hex characters becomes one byte: XORed with PinScrambleMask, then reduced by its
// index modulo 256. A lone last character is ignored, and a pair with a non-hex character counts
// as 0. For example, "6D5D" gives byte 0 = 0x6D^0x5C−0 = 0x31 and byte 1 = 0x5D^0x5C−1 = 0x00.
QString UnscramblePin(const QString& text) {
    const qsizetype n = text.size() / 2;
    QByteArray bytes(n, '\0');
    for (qsizetype i = 0; i < n; ++i) {
        const int high = HexDigit(text[2 * i]);
        const int low = HexDigit(text[2 * i + 1]);
        const int value = high < 0 || low < 0 ? 0 : high * 16 + low;
        // The & 0xFF wraps a negative difference: a value XORing to 0x00 at index 1 gives 0xFF.
        bytes[i] = char(((value ^ PinScrambleMask) - int(i)) & 0xFF);
    }
    QString pin;
    // Bytes pair up low byte first into UTF-16 units, a lone last byte getting a zero high half,
    // and the first zero unit ends the PIN; in the example, 0x31 and 0x00 give the unit 0x0031,
    // "1".
    for (qsizetype j = 0; j < n; j += 2) {
        const auto low = static_cast<unsigned char>(bytes[j]);
        const unsigned high = j + 1 < n ? static_cast<unsigned char>(bytes[j + 1]) : 0;
        const char16_t unit = char16_t(low | (high << 8));
        if (unit == 0)
            break;
        pin += QChar(unit);
    }
    // The decoded bytes are wiped before the buffer is freed; the returned QString still holds the
    // PIN.
    OPENSSL_cleanse(bytes.data(), bytes.size());
    return pin;
}
