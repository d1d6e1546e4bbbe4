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

} // namespace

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
