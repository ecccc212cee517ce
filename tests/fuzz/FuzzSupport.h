#pragma once
// What every fuzz target shares: a private HOME for the files the code under test writes, and a
// check that ends the run with a message, so libFuzzer keeps the input that broke it.

#include <QByteArray>
#include <QString>
#include <cstddef>
#include <cstdint>

// A private HOME with XDG_CONFIG_HOME, XDG_DATA_HOME and TMPDIR inside it, removed at exit. Returns
// its path; call it from LLVMFuzzerInitialize, before anything reads those variables.
QString PrepareFuzzHome();

// Prints the message and aborts when condition is false.
void FuzzCheck(bool condition, const char* message, const QString& detail = QString());

inline QByteArray FuzzBytes(const uint8_t* data, size_t size) {
    return QByteArray(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
}
