// Text helpers for outside input: strict UTF-8 and visible control characters.
#pragma once

#include <QByteArray>
#include <QString>
#include <cstdint>

namespace vantle {

// True when the bytes are well-formed UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF).
bool isValidUtf8(const QByteArray& bytes);
// Control characters as visible escapes (\n, \t, \x1b …), so outside text written
// to a line-based log cannot start a line of its own.
QString escapeControls(const QString& text);

// A byte count as the screen and the log give it: "1023B", "1.5KB", "12.0MB".
QString fmtBytes(std::int64_t bytes);

}  // namespace vantle
