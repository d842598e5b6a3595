/*
 * Maps a status code to its text and kind by a linear search of a table built from
 * QV_STATUS_TABLE. A code not in the table gives kUnknownText as an error.
 */
#include "qvAPI.h"

namespace {

constexpr int32_t kKindSuccess = 0;
constexpr int32_t kKindWarning = 0x4000;
constexpr int32_t kKindError = 0x8000;

constexpr const char* kUnknownText = "Unknown Error Code";

struct StatusText {
    QV_STATUS code;
    const char* text;
};

#define QV_STATUS_TEXT(name, code, text) {code, text},
constexpr StatusText kStatusTexts[] = {QV_STATUS_TABLE(QV_STATUS_TEXT)};
#undef QV_STATUS_TEXT

}  // namespace

extern "C" QV_STATUS qvAPIGetError(QV_STATUS code, const char** text, int32_t* kind) {
    const char* found = kUnknownText;
    int32_t foundKind = kKindError;
    for (const StatusText& entry : kStatusTexts) {
        if (entry.code != code) continue;
        found = entry.text;
        // The kind comes from the code: zero is success, a code with bit 0x8000 set is an error,
        // and any other listed code is a warning. The loop does not stop at a match, so with a
        // duplicate code the last entry wins.
        foundKind = code == QV_NO_ERROR ? kKindSuccess : (code & kKindError) ? kKindError : kKindWarning;
    }
    if (text != nullptr) *text = found;
    if (kind != nullptr) *kind = foundKind;
    return QV_NO_ERROR;
}
