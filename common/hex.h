// SPDX-License-Identifier: GPL-3.0-or-later
// Hexadecimal digits, shared by every plain C++ target (service, seeder, torrent reader).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

namespace tarnview {

enum class HexCase { Upper, Lower };

// 0..15 for a hex digit of either case, -1 for anything else.
constexpr int HexDigitValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

constexpr char HexDigit(unsigned value, HexCase letters)
{
    return (letters == HexCase::Upper ? "0123456789ABCDEF" : "0123456789abcdef")[value & 0xF];
}

// Two digits per byte, high nibble first.
inline std::string HexEncode(const void *data, std::size_t size, HexCase letters)
{
    const auto *bytes = static_cast<const unsigned char *>(data);
    std::string out;
    out.reserve(size * 2);
    for (std::size_t i = 0; i < size; ++i) {
        out += HexDigit(bytes[i] >> 4, letters);
        out += HexDigit(bytes[i], letters);
    }
    return out;
}

inline std::string HexEncode(std::string_view bytes, HexCase letters)
{
    return HexEncode(bytes.data(), bytes.size(), letters);
}

// The bytes of an even-length hex text, or false when a character is not a hex digit.
inline bool HexDecode(std::string_view text, std::string &out)
{
    if (text.size() % 2 != 0)
        return false;
    std::string bytes;
    bytes.reserve(text.size() / 2);
    for (std::size_t i = 0; i < text.size(); i += 2) {
        const int high = HexDigitValue(text[i]);
        const int low = HexDigitValue(text[i + 1]);
        if (high < 0 || low < 0)
            return false;
        bytes += static_cast<char>(high * 16 + low);
    }
    out = std::move(bytes);
    return true;
}

} // namespace tarnview
