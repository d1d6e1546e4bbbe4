// SPDX-License-Identifier: GPL-3.0-or-later
#include "history/scrambler.h"

#include <QByteArray>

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
// far the most common, so its alphabet is worked out once.
Alphabet alphabetFor(const QString &key)
{
    static const QString fixedKey = QString::fromUtf16(ScramblerKey);
    static const Alphabet fixedAlphabet = makeAlphabet(fixedKey);
    if (key == fixedKey)
        return fixedAlphabet;
    return makeAlphabet(key);
}

int placeOf(const Alphabet &a, QChar c)
{
    const char16_t u = c.unicode();
    return u < 128 ? a.place[u] : 0;
}

} // namespace

std::array<std::uint8_t, 10> LoadMask()
{
    return MaskTable;
}

QString WorkingAlphabet(const QString &key)
{
    return alphabetFor(key).chars;
}

QString ScrambleName(const QString &name, const QString &key)
{
    const std::array<std::uint8_t, 10> mask = LoadMask();
    const QByteArray bytes = name.toUtf8();
    if (bytes.isEmpty())
        return {};
    const Alphabet a = alphabetFor(key);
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
    const std::array<std::uint8_t, 10> mask = LoadMask();
    if (text.isEmpty() || text.size() % 2 != 0)
        return {};
    const Alphabet a = alphabetFor(key);
    const int radix = int(a.chars.size());

    QByteArray bytes;
    bytes.resize(text.size() / 2);
    for (qsizetype p = 0, j = 0; p < text.size(); p += 2, ++j) {
        const int low = placeOf(a, text.at(p));
        const int high = placeOf(a, text.at(p + 1));
        const int v = radix * (high - 1) + (low - 1);
        if (v < 0 || v > 255)
            return {};
        bytes[j] = char(std::uint8_t(v) ^ mask[size_t(j % 10)]);
    }
    return QString::fromUtf8(bytes);
}

} // namespace tarnview
