// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QByteArrayView>
#include <QString>
#include <array>
#include <cstdint>

namespace tarnview {

// History names are stored scrambled: every byte of the name's UTF-8 form is
// mixed with a fixed mask and written as two characters of a keyed working
// alphabet (low digit first, radix = length of that alphabet).

// The key every caller passes.
inline constexpr char16_t ScramblerKey[] = u"rQmTzeKvB";

// Printable ASCII (33..126, no space) in an order of its own: 89 characters,
// '-' stands twice (first place and place 41), so 88 distinct characters.
inline constexpr char BaseAlphabet[] =
    "-@ium46FM[|PTX5}N^0hI;w~b=(x?KU)G2vq!jgr-yd:ZY]QOp{&f3$s+Wa1_HS*D,e8BEc9CL%l7#RoAznVJ/k.t";

// The ten fixed mask bytes; byte j of a name is mixed with entry j mod 10.
inline constexpr std::array<std::uint8_t, 10> MaskTable{0x5A, 0xC3, 0x17, 0x8E, 0x21, 0xF4, 0x6B, 0x09, 0xB2, 0x3D};

// The mask a conversion works with: the ten fixed bytes of MaskTable. Each
// conversion takes its own copy at its start, so conversions share no
// writable state and may run on any thread.
std::array<std::uint8_t, 10> LoadMask();

// The working alphabet for `key` (the key schedule). For ScramblerKey it has
// 88 distinct characters. A character left doubled by the schedule (only the
// empty key leaves the doubled base character unmoved) keeps its first place
// only, so that every key round-trips.
QString WorkingAlphabet(const QString &key);

// The scrambled form of `name`; empty for an empty name or on error.
QString ScrambleName(const QString &name, const QString &key);

// The name back from its scrambled form; empty for an empty, odd-length or
// malformed text (a pair whose value lies outside 0..255). Bytes that are not
// valid UTF-8 (a wrong key) decode to replacement characters.
QString UnscrambleName(const QString &text, const QString &key);

// Unscrambles many stored names with one key: the working alphabet and its
// digit tables are worked out once, and each name is decoded in one pass
// over its bytes straight into the caller's buffer (the history list reads
// every record at each refill).
class NameUnscrambler
{
public:
    explicit NameUnscrambler(const QString &key);

    // Appends the UTF-8 form of the name stored as `stored` (UTF-8) to `out`.
    // An empty or malformed text appends nothing; the result tells whether
    // anything was appended.
    bool appendUtf8(QByteArrayView stored, QByteArray &out) const;
    // The name stored as `stored`, as UnscrambleName gives it.
    QString name(QStringView stored) const;

private:
    struct Decoded {
        bool inRange;  // every pair gave a value in 0..255
        bool asciiOnly; // no character was past ASCII
    };
    // Decodes `size` characters into `size / 2` bytes at `out`; `size` is
    // even and not 0. Characters past ASCII count as not in the alphabet.
    template <typename Char>
    Decoded decode(const Char *text, qsizetype size, char *out) const;

    // Per ASCII character, and at index 128 for every other one: its
    // low-digit value (place - 1) and its high-digit value
    // (radix * (place - 1)), place 0 standing for characters that are not in
    // the working alphabet.
    std::array<int, 129> m_low{};
    std::array<int, 129> m_high{};
    std::array<std::uint8_t, 10> m_mask{};
};

} // namespace tarnview
