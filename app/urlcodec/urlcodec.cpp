// SPDX-License-Identifier: GPL-3.0-or-later
#include "urlcodec/urlcodec.h"

namespace tarnview {
namespace {

// Escapes and unescapes link text, working on single UTF-16 code units throughout. UrlEscape runs
// Utf8Percent first and then escapes that ASCII result again, so the percent signs of the first
// stage become "%25". UrlUnescape does not reverse this: it makes one pass, turns each escape into
// one code unit without joining UTF-8 bytes, and leaves "+" alone.
constexpr char16_t kHexUpper[] = u"0123456789ABCDEF";

void appendPercentByte(QString &out, unsigned byte)
{
    out += u'%';
    out += QChar(kHexUpper[(byte >> 4) & 0xF]);
    out += QChar(kHexUpper[byte & 0xF]);
}

int hexValue(QChar c)
{
    const char16_t u = c.unicode();
    if (u >= u'0' && u <= u'9')
        return u - u'0';
    if (u >= u'a' && u <= u'f')
        return u - u'a' + 10;
    if (u >= u'A' && u <= u'F')
        return u - u'A' + 10;
    return -1;
}

// Reads the hex number made of the `count` characters at `from`; -1 when
// there are none or one of them is no hexadecimal digit.
qint32 readHex(const QString &text, qsizetype from, qsizetype count)
{
    // The caller must keep from + count within the text. At most four digits are asked for, so the
    // value stays within 0xFFFF and -1 is never a valid result.
    if (count <= 0)
        return -1;
    qint32 value = 0;
    for (qsizetype i = from; i < from + count; ++i) {
        const int digit = hexValue(text.at(i));
        if (digit < 0)
            return -1;
        value = value * 16 + digit;
    }
    return value;
}

// The byte of a "%XX" escape of two hexadecimal digits at `at`, or -1.
int escapedByte(const QString &text, qsizetype at)
{
    if (at + 2 >= text.size() || text.at(at) != u'%')
        return -1;
    const int high = hexValue(text.at(at + 1));
    const int low = hexValue(text.at(at + 2));
    return high < 0 || low < 0 ? -1 : high * 16 + low;
}

// The one well-formed UTF-8 sequence (no overlong form, no surrogate,
// nothing above U+10FFFF, not cut short) written as "%XX" escapes at `at`:
// its character is appended to `out` and the number of text characters it
// took is returned; 0 when no such sequence starts there.
qsizetype decodeEscapedSequence(const QString &text, qsizetype at, QString &out)
{
    const int lead = escapedByte(text, at);
    int length = 0;
    char32_t code = 0;
    char32_t least = 0;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2, code = char32_t(lead & 0x1F), least = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3, code = char32_t(lead & 0x0F), least = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4, code = char32_t(lead & 0x07), least = 0x10000;
    } else {
        return 0; // ASCII, a continuation byte or a byte that never starts UTF-8
    }
    for (int k = 1; k < length; ++k) {
        const int next = escapedByte(text, at + 3 * k);
        if (next < 0 || (next & 0xC0) != 0x80)
            return 0;
        code = (code << 6) | char32_t(next & 0x3F);
    }
    if (code < least || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF))
        return 0;
    out += QString::fromUcs4(&code, 1);
    return 3 * length;
}

} // namespace

QString DecodeUtf8Escapes(const QString &text)
{
    QString out;
    out.reserve(text.size());
    qsizetype i = 0;
    while (i < text.size()) {
        if (const qsizetype taken = decodeEscapedSequence(text, i, out)) {
            i += taken;
            continue;
        }
        out += text.at(i);
        ++i;
    }
    return out;
}

QString Utf8Percent(QString text)
{
    if (text.isEmpty())
        return text;
    QString out;
    out.reserve(text.size());
    for (const QChar ch : std::as_const(text)) {
        const unsigned c = ch.unicode();
        if (c < 0x80) {
            out += ch;
        } else if (c < 0x800) {
            // U+00E9 gives 0xC3 and 0xA9, written "%C3%A9".
            appendPercentByte(out, (c >> 6) | 0xC0);
            appendPercentByte(out, (c & 0x3F) | 0x80);
        } else {
            // U+20AC gives 0xE2, 0x82 and 0xAC. A surrogate also lands here and yields three bytes
            // of its own.
            appendPercentByte(out, (c >> 12) | 0xE0);
            appendPercentByte(out, ((c >> 6) & 0x3F) | 0x80);
            appendPercentByte(out, (c & 0x3F) | 0x80);
        }
    }
    return out;
}

QString UrlEscape(QString text)
{
    const QString ascii = Utf8Percent(std::move(text));
    QString out;
    // Three characters per input character is the upper bound, since each one becomes itself, "+"
    // or "%XX".
    out.reserve(ascii.size() * 3);
    for (const QChar ch : ascii) {
        const char16_t c = ch.unicode();
        if ((c >= u'0' && c <= u'9') || (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z'))
            out += ch;
        else if (c == u' ')
            out += u'+';
        else
            appendPercentByte(out, c);  // below 0x80 after the first stage
    }
    return out;
}

QString UrlUnescape(QString text)
{
    QString out;
    out.reserve(text.size());
    const qsizetype n = text.size();
    qsizetype i = 0;
    while (i < n) {
        const QChar ch = text.at(i);
        if (ch != u'%') {
            out += ch;
            ++i;
            continue;
        }
        if (i + 1 < n && text.at(i + 1) == u'u') {
            // Clamped to what is left of the text; a bare "%u" at the end gives 0, which readHex
            // refuses.
            const qsizetype count = qMin<qsizetype>(4, n - (i + 2));
            const qint32 code = readHex(text, i + 2, count);
            if (code >= 0) {
                out += CharOfCode(code);
                // May step past the end after a shortened escape, as in a final "%u41", which
                // simply ends the loop.
                i += 6;
                continue;
            }
        } else {
            const qsizetype count = qMin<qsizetype>(2, n - (i + 1));
            const qint32 code = readHex(text, i + 1, count);
            if (code >= 0) {
                out += QChar(char16_t(code));
                i += 3;
                continue;
            }
        }
        // Malformed: keep the "%" and go on with the characters after it.
        out += ch;
        // Only the "%" is consumed, so "%%41" becomes "%A": the second "%" still starts an escape.
        ++i;
    }
    return out;
}

QString CharOfCode(qint32 code)
{
    if (code < 0 || code > 0xFFFF)
        return {};
    return QString(QChar(char16_t(code)));
}

} // namespace tarnview
