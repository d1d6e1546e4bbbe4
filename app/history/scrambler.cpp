// SPDX-License-Identifier: GPL-3.0-or-later
#include "history/scrambler.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QVarLengthArray>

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

// Works on UTF-16 units or on single bytes alike.
template <typename Char>
QString unscramble(const Char *text, qsizetype size, const QString &key)
{
    const std::array<std::uint8_t, 10> mask = LoadMask();
    if (size == 0 || size % 2 != 0)
        return {};
    Alphabet scratch;
    const Alphabet &a = alphabetFor(key, scratch);
    const int radix = int(a.chars.size());

    // Names are short: their bytes stay on the stack (the history list
    // unscrambles every record at each refill).
    QVarLengthArray<char, 512> bytes(size / 2);
    char *out = bytes.data();
    size_t m = 0;
    for (const Char *p = text, *end = text + size; p != end; p += 2) {
        const unsigned low = unsigned(p[0]);
        const unsigned high = unsigned(p[1]);
        const int lowPlace = low < 128 ? a.place[low] : 0;
        const int highPlace = high < 128 ? a.place[high] : 0;
        const int v = radix * (highPlace - 1) + (lowPlace - 1);
        if (v < 0 || v > 255)
            return {};
        *out++ = char(std::uint8_t(v) ^ mask[m]);
        m = m == 9 ? 0 : m + 1;
    }
    return QString::fromUtf8(bytes.constData(), bytes.size());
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
    return unscramble(reinterpret_cast<const char16_t *>(text.constData()), text.size(), key);
}

QString UnscrambleName(QByteArrayView text, const QString &key)
{
    return unscramble(reinterpret_cast<const unsigned char *>(text.data()), text.size(), key);
}

} // namespace tarnview
