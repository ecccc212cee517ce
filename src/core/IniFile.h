#pragma once
// Reader and writer of INI files with the behaviour of the Windows profile-string functions.

#include <QString>
#include <QStringList>

#include "core/Errors.h"

// A write to the file failed; the message names the file.
class EIniFileException : public EAgentError {
public:
    using EAgentError::EAgentError;
};

// Section and key names compare without regard to case; the first matching section and key win.
// Every write goes to disk at once, or, between BeginUpdate and UpdateFile, all of them in one go; either
// way it keeps the file's encoding, line endings and other lines: the whole file is written anew, only
// its owner may read it (0600), and it takes the old one's place only once every byte is on disk, so a
// failed write (a full disk) leaves the old file whole.
// Encodings: a byte-order mark says UTF-16LE or UTF-8; a first line "; -*- coding: windows-1251 -*-"
// says Windows-1251; other text is UTF-8 when it is valid UTF-8, else Windows-1251. A Windows-1251 file is
// written with that first line, so that it reads back the same however its text changed; when a value
// does not fit the code page, it becomes UTF-8 without the line.
class TIniFile {
public:
    explicit TIniFile(const QString& fileName);

    const QString& FileName() const { return FFileName; }

    // True when the section holds at least one key.
    bool SectionExists(const QString& section) const;
    // The value without surrounding blanks and one pair of enclosing quotes, at most 2047 characters.
    QString ReadString(const QString& section, const QString& key, const QString& defaultValue) const;
    // [blanks][sign] decimal, or hexadecimal after "$", "x" or "0x"; anything else gives defaultValue.
    int ReadInteger(const QString& section, const QString& key, int defaultValue) const;
    // Read as an integer: non-zero is true; a text that is no number gives defaultValue.
    bool ReadBool(const QString& section, const QString& key, bool defaultValue) const;

    // The writes throw EIniFileException when the file cannot be written.
    void WriteString(const QString& section, const QString& key, const QString& value);
    void WriteInteger(const QString& section, const QString& key, int value);
    void WriteBool(const QString& section, const QString& key, bool value);
    // Removes the section line and every line up to the next section.
    void EraseSection(const QString& section);

    // From here on the writes change the file's text in memory only (reads see them) ...
    void BeginUpdate();
    // ... until this writes the file once with all of them. When that fails it throws, the file keeps
    // what it held before BeginUpdate and so do the reads.
    void UpdateFile();
    // Why the file was not read, as a line for the log: a FIFO, a device or a folder at its name, or
    // while elevated a link or a file of someone else. Empty when it was read or is simply missing.
    const QString& ReadRefusal() const { return FReadRefusal; }

    enum class TEncoding { Utf8, Utf8Bom, Utf16LeBom, Windows1251 };
    TEncoding Encoding() const { return FEncoding; }

private:
    struct TLine {
        QString Text;
        QString Eol; // the line's own terminator, empty for a last line without one
    };
    // Index of the first section line matching section, or -1.
    qsizetype FindSection(const QString& section) const;
    // Index of the line after the section's last line.
    qsizetype SectionEnd(qsizetype header) const;
    // Index of the first key line matching key inside the section, or -1.
    qsizetype FindKey(qsizetype header, const QString& key) const;
    void Load();
    void Save(); // throws EIniFileException
    // Saves the changed text, or only marks it for UpdateFile; a failed save brings back before.
    void Changed(const QList<TLine>& before);
    [[noreturn]] void ThrowWriteError() const;

    QString FFileName;
    QList<TLine> FLines;
    TEncoding FEncoding = TEncoding::Utf8;
    QString FEol = QStringLiteral("\n");
    bool FUnreadable = false; // present but could not be read: never overwrite it
    bool FUpdating = false;   // between BeginUpdate and UpdateFile
    bool FPending = false;    // a write is waiting for UpdateFile
    QList<TLine> FUpdateStart; // the text as the file holds it while updating
    QString FReadRefusal;
};
