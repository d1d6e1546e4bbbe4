// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QString>
#include <QtGlobal>

namespace tarnview {

// Escapes a link for the `url` query value of the player page: every
// non-ASCII code unit becomes UTF-8 percent escapes (Utf8Percent), then every
// byte other than an ASCII letter or digit is percent-escaped once more
// (space becomes "+"). "é" comes out as "%25C3%25A9", "/" as "%2F".
QString UrlEscape(QString text);

// First stage of UrlEscape: each UTF-16 code unit from U+0080 up is written as
// its two or three UTF-8 bytes in "%XX" form (upper-case hex); code units
// below U+0080 stay as they are. Surrogates are encoded one by one.
QString Utf8Percent(QString text);

// Decodes "%XX" (one code unit U+0000..U+00FF) and "%uXXXX" (one code unit
// U+0000..U+FFFF) escapes. "+" stays "+". Near the end of the text the number
// is read from as many characters as remain ("%4" at the end is U+0004).
// A malformed escape (the characters read are not all hexadecimal digits, or
// there are none) is copied unchanged and the scan continues after its "%".
QString UrlUnescape(QString text);

// Links as web browsers copy them write a non-ASCII name as the percent
// escapes of its UTF-8 bytes ("%E5%85%A8" for "全"). Every well-formed UTF-8
// sequence written as "%XX" escapes (either case of hex digits) becomes the
// character it encodes; everything else stays as it is for UrlUnescape:
// escapes of ASCII bytes, and bytes that form no UTF-8 (a Latin-1 "%E9").
QString DecodeUtf8Escapes(const QString &text);

// The one-character text whose UTF-16 code unit is `code` (0..65535); an
// empty text for any other code.
QString CharOfCode(qint32 code);

} // namespace tarnview
