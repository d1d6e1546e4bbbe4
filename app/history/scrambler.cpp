// SPDX-License-Identifier: GPL-3.0-or-later
#include "history/scrambler.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QVarLengthArray>

#include <algorithm>

namespace tarnview {
namespace {

// A working alphabet with a reverse look-up: place (from 1) of each character,
// 0 for characters that are not in it.
struct Alphabet {
    QString chars;
    std::array<int, 128> place{};
};

QString runKeySchedule(const QString &key)
{
    QString w = QString::fromLatin1(BaseAlphabet);
    for (const QChar keyChar : key) {
        const int moves = keyChar.unicode();
        for (int i = 1; i <= moves; ++i) {
            const int n = (i - 1) % 62; // 0-based: places 1..62 over and over
            const QChar c = w.at(n);
            w.remove(c, Qt::CaseSensitive);
            w.append(c);
        }
    }
    // Unscrambling looks each character up by its first place, so a doubled
    // character would break the round trip: keep its first place only.
    QString distinct;
    distinct.reserve(w.size());
    for (const QChar c : w) {
        if (!distinct.contains(c))
            distinct.append(c);
    }
    return distinct;
}

Alphabet makeAlphabet(const QString &key)
{
    Alphabet a;
    a.chars = runKeySchedule(key);
    for (qsizetype i = 0; i < a.chars.size(); ++i) {
        const char16_t u = a.chars.at(i).unicode();
        if (u < 128 && a.place[u] == 0)
            a.place[u] = int(i) + 1;
    }
    return a;
}

// The schedule is a pure function of the key; the program's own key is by
// far the most common, so its alphabet is worked out once. Other keys are
// worked out into `scratch`.
const Alphabet &alphabetFor(const QString &key, Alphabet &scratch)
{
    static const QString fixedKey = QString::fromUtf16(ScramblerKey);
    static const Alphabet fixedAlphabet = makeAlphabet(fixedKey);
    if (key == fixedKey)
        return fixedAlphabet;
    scratch = makeAlphabet(key);
    return scratch;
}

} // namespace

std::array<std::uint8_t, 10> LoadMask()
{
    return MaskTable;
}

QString WorkingAlphabet(const QString &key)
{
    Alphabet scratch;
    return alphabetFor(key, scratch).chars;
}

QString ScrambleName(const QString &name, const QString &key)
{
    const std::array<std::uint8_t, 10> mask = LoadMask();
    const QByteArray bytes = name.toUtf8();
    if (bytes.isEmpty())
        return {};
    Alphabet scratch;
    const Alphabet &a = alphabetFor(key, scratch);
    const int radix = int(a.chars.size());
    if (radix * radix < 256)
        return {};

    QString out;
    out.resize(bytes.size() * 2);
    QChar *dst = out.data();
    for (qsizetype j = 0; j < bytes.size(); ++j) {
        const int x = std::uint8_t(bytes.at(j)) ^ mask[size_t(j % 10)];
        *dst++ = a.chars.at(x % radix);
        *dst++ = a.chars.at(x / radix);
    }
    return out;
}

QString UnscrambleName(const QString &text, const QString &key)
{
    return NameUnscrambler(key).name(text);
}

NameUnscrambler::NameUnscrambler(const QString &key)
    : m_mask(LoadMask())
{
    Alphabet scratch;
    const Alphabet &a = alphabetFor(key, scratch);
    const int radix = int(a.chars.size());
    for (size_t c = 0; c < m_low.size(); ++c) {
        const int place = c < a.place.size() ? a.place[c] : 0; // index 128: any other character
        m_low[c] = place - 1;
        m_high[c] = radix * (place - 1);
    }
}

template <typename Char>
NameUnscrambler::Decoded NameUnscrambler::decode(const Char *text, qsizetype size, char *out) const
{
    // One pass without branches on the data: the checks are gathered and
    // looked at once at the end.
    unsigned seen = 0;    // every character code, or-ed
    unsigned values = 0;  // every pair value, or-ed: above 255 when one was outside 0..255
    size_t m = 0;
    for (const Char *p = text, *end = text + size; p != end; p += 2) {
        const unsigned low = unsigned(p[0]);
        const unsigned high = unsigned(p[1]);
        seen |= low | high;
        const int v = m_high[std::min(high, 128u)] + m_low[std::min(low, 128u)];
        values |= unsigned(v);
        *out++ = char(std::uint8_t(v) ^ m_mask[m]);
        m = m == 9 ? 0 : m + 1;
    }
    return {values <= 255, seen < 0x80};
}

bool NameUnscrambler::appendUtf8(QByteArrayView stored, QByteArray &out) const
{
    const qsizetype size = stored.size();
    const auto *bytes = reinterpret_cast<const unsigned char *>(stored.data());
    if (size != 0 && size % 2 == 0) {
        const qsizetype start = out.size();
        out.resize(start + size / 2);
        const Decoded result = decode(bytes, size, out.data() + start);
        if (result.inRange && result.asciiOnly)
            return true;
        out.truncate(start);
        if (result.asciiOnly)
            return false;
    }
    // Pairs are made of characters: a stored text with characters past ASCII
    // (never written by this program) goes the way of the text form, where
    // each such character counts once.
    if (std::none_of(bytes, bytes + size, [](unsigned char b) { return b >= 0x80; }))
        return false;
    const QByteArray utf8 = name(QString::fromUtf8(stored)).toUtf8();
    out.append(utf8);
    return !utf8.isEmpty();
}

QString NameUnscrambler::name(QStringView stored) const
{
    const qsizetype size = stored.size();
    if (size == 0 || size % 2 != 0)
        return {};
    // Names are short: their bytes stay on the stack.
    QVarLengthArray<char, 512> bytes(size / 2);
    if (!decode(stored.utf16(), size, bytes.data()).inRange)
        return {};
    return QString::fromUtf8(bytes.constData(), bytes.size());
}

} // namespace tarnview
