// The manifest's date texts: a valid UTC instant or EConvertError, nothing else.

#include "FuzzSupport.h"

#include "core/TextUtils.h"
#include "update/HttpDate.h"

// Bytes that are not valid UTF-8 still reach the parser, because QString::fromUtf8 replaces them.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QString text = QString::fromUtf8(FuzzBytes(data, size));
    // EConvertError is the one accepted failure. Any other exception goes uncaught and ends the
    // run, so libFuzzer keeps the input.
    try {
        const QDateTime when = ParseHttpDate(text);
        FuzzCheck(when.isValid() && when.timeSpec() == Qt::UTC, "a parsed date is no valid UTC instant",
                  text);
        FuzzCheck(when.date().year() >= 1 && when.date().year() <= 9999, "a parsed year is out of range",
                  text);
        FuzzCheck(when.time().msec() == 0, "a parsed date has a fraction of a second", text);
    } catch (const EConvertError&) {
    }
    return 0;
}
